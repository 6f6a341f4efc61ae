// A real manager that serves one folder with mg_serve_http, for the
// integration tests that drive it with curl.
//
//   static_test_server ROOT [--extra-headers H] [--cgi-interpreter P]
//                      [--cgi-timeout SECONDS] [--listing yes|no] [--ip-acl ACL]
//                      [--hidden PATTERN] [--trace-send] [--no-new-after-fork]
//                      [--realpath-check]
//
// Binds 127.0.0.1 on an ephemeral port and prints "listening on
// 127.0.0.1:PORT". SSI "call" directives are answered into the page as
// "[call ARG]" and "[ctx ARG in FILE]". With --trace-send every socket write
// is reported as "sent N" so tests can see how a response is written. With
// --no-new-after-fork a child made by fork(2) that allocates with operator
// new before it has run exec ends at once with status 99 instead: in the
// multi-threaded service such a child can wait for ever on an allocator lock
// held by another thread at the fork. With --realpath-check paths are checked
// by real paths only, as where the kernel lacks openat2.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>

#include "internal.h"
#include "uri.h"

static volatile sig_atomic_t g_stop = 0;
static struct mg_serve_http_opts g_opts;
static int g_trace_send = 0;
static volatile sig_atomic_t g_in_forked_child = 0;

static void MarkForkedChild() {
  g_in_forked_child = 1;
}

void *operator new(size_t n) {
  if (g_in_forked_child) {
    static const char kMsg[] = "operator new between fork and exec\n";
    ssize_t w = write(2, kMsg, sizeof(kMsg) - 1);
    (void)w;
    _exit(99);
  }
  void *p = malloc(n != 0 ? n : 1);
  if (p == NULL) throw std::bad_alloc();
  return p;
}

void operator delete(void *p) noexcept {
  free(p);
}

void operator delete(void *p, size_t) noexcept {
  free(p);
}

static void OnSignal(int) {
  g_stop = 1;
}

static void Handler(struct mg_connection *nc, int ev, void *ev_data) {
  switch (ev) {
    case MG_EV_HTTP_REQUEST:
      mg_serve_http(nc, (struct http_message *)ev_data, g_opts);
      break;
    case MG_EV_SSI_CALL:
      mg_printf(nc, "[call %s]", (const char *)ev_data);
      break;
    case MG_EV_SSI_CALL_CTX: {
      const struct mg_ssi_call_ctx *ctx = (const struct mg_ssi_call_ctx *)ev_data;
      std::string file(ctx->file.p, ctx->file.len);
      size_t slash = file.rfind('/');
      if (slash != std::string::npos) file = file.substr(slash + 1);
      mg_printf(nc, "[ctx %.*s in %s %.*s]", (int)ctx->arg.len, ctx->arg.p, file.c_str(),
                (int)ctx->req->method.len, ctx->req->method.p);
      break;
    }
    case MG_EV_SEND:
      if (g_trace_send) {
        printf("sent %d\n", *(int *)ev_data);
        fflush(stdout);
      }
      break;
    default:
      break;
  }
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s ROOT [options]\n", argv[0]);
    return 2;
  }
  memset(&g_opts, 0, sizeof(g_opts));
  g_opts.document_root = argv[1];
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
    if (a == "--trace-send") {
      g_trace_send = 1;
      continue;
    }
    if (a == "--no-new-after-fork") {
      // Child handlers run in children of fork(2) only, never in those of
      // posix_spawn, which run nothing of ours before exec.
      pthread_atfork(NULL, NULL, MarkForkedChild);
      continue;
    }
    if (a == "--realpath-check") {
      mg_static_force_realpath = 1;
      continue;
    }
    if (v == NULL) {
      fprintf(stderr, "%s needs a value\n", a.c_str());
      return 2;
    }
    i++;
    if (a == "--extra-headers") {
      g_opts.extra_headers = v;
    } else if (a == "--cgi-interpreter") {
      g_opts.cgi_interpreter = v;
    } else if (a == "--cgi-timeout") {
      mg_cgi_timeout_seconds = atof(v);
    } else if (a == "--listing") {
      g_opts.enable_directory_listing = v;
    } else if (a == "--ip-acl") {
      g_opts.ip_acl = v;
    } else if (a == "--hidden") {
      g_opts.hidden_file_pattern = v;
    } else {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  struct mg_mgr mgr;
  mg_mgr_init(&mgr, NULL);
  struct mg_connection *lc = mg_bind(&mgr, "127.0.0.1:0", Handler);
  if (lc == NULL) {
    fprintf(stderr, "cannot bind\n");
    return 1;
  }
  mg_set_protocol_http_websocket(lc);
  struct sockaddr_in sa;
  socklen_t len = sizeof(sa);
  if (getsockname(lc->sock, (struct sockaddr *)&sa, &len) != 0) {
    perror("getsockname");
    return 1;
  }
  printf("listening on 127.0.0.1:%d\n", ntohs(sa.sin_port));
  fflush(stdout);
  while (!g_stop) mg_mgr_poll(&mgr, 100);
  mg_mgr_free(&mgr);
  return 0;
}
