// CGI/1.1 programs (RFC 3875). The program runs as a child process whose
// standard input and output are one end of a socket pair; the other end is a
// connection of the manager ("CGI connection") linked to the HTTP connection
// through its user_data, so the program's output arrives as ordinary events
// and is forwarded to the client without blocking the poll thread.
//
// Limits: a program gets mg_cgi_timeout_seconds of wall-clock time, then its
// whole process group is killed; output before a complete header block is
// capped at MG_MAX_HTTP_REQUEST_SIZE bytes. Output is not throttled against a
// slow client.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal.h"

double mg_cgi_timeout_seconds = MG_CGI_TIMEOUT_SECONDS;

// Server variables copied into the program's environment when set.
static const char *const kInheritedVars[] = {"PATH",    "TMP",       "TEMP",           "TMPDIR",
                                             "PERLLIB", "VLWEB_CGI", "LD_LIBRARY_PATH"};

// The program's process id travels with the CGI connection (priv_2), because
// the HTTP connection, and with it its record, may be gone first.
static pid_t mg_cgi_pid(struct mg_connection *cgi_nc) {
  return (pid_t)(intptr_t)cgi_nc->priv_2;
}

// Ends the program and its children, and reaps it. Killing a program that
// has already closed its output is harmless; waiting after SIGKILL is brief.
static void mg_cgi_reap(struct mg_connection *cgi_nc) {
  pid_t pid = mg_cgi_pid(cgi_nc);
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
  }
  cgi_nc->priv_2 = NULL;
}

static void mg_cgi_unlink(struct mg_connection *nc) {
  struct mg_http_proto_data *pd = mg_http_get_proto_data(nc);
  if (pd == NULL) return;
  pd->cgi.cgi_nc = NULL;
  pd->cgi_pid = 0;
  pd->cgi_deadline = 0;
}

// Checks the program's header block [buf, buf + len) and writes the status
// line. 0 when a line is not "Name: value" or Status is not a 3-digit code.
static int mg_cgi_send_status_line(struct mg_connection *nc, const char *buf, size_t len) {
  struct mg_str status = mg_mk_str_n(NULL, 0);
  int has_location = 0;
  const char *p = buf, *end = buf + len;
  while (p < end) {
    const char *eol = (const char *)memchr(p, '\n', (size_t)(end - p));
    if (eol == NULL) eol = end;
    const char *line_end = eol > p && eol[-1] == '\r' ? eol - 1 : eol;
    if (line_end > p) {
      const char *colon = (const char *)memchr(p, ':', (size_t)(line_end - p));
      if (colon == NULL || colon == p) return 0;
      struct mg_str name = mg_mk_str_n(p, (size_t)(colon - p));
      const char *v = colon + 1;
      while (v < line_end && *v == ' ') v++;
      const char *ve = line_end;
      while (ve > v && ve[-1] == ' ') ve--;
      if (mg_vcasecmp(&name, "Location") == 0) has_location = 1;
      if (mg_vcasecmp(&name, "Status") == 0) status = mg_mk_str_n(v, (size_t)(ve - v));
    }
    p = eol + 1;
  }
  if (has_location) {
    mg_printf(nc, "%s", "HTTP/1.1 302 Moved\r\n");
  } else if (status.p != NULL) {
    int code = 0;
    for (size_t i = 0; i < 3; i++) {
      if (i >= status.len || status.p[i] < '0' || status.p[i] > '9') return 0;
      code = code * 10 + (status.p[i] - '0');
    }
    if (code < 100 || code > 599 || (status.len > 3 && status.p[3] != ' ')) return 0;
    mg_printf(nc, "HTTP/1.1 %.*s\r\n", (int)status.len, status.p);
  } else {
    mg_printf(nc, "%s", "HTTP/1.1 200 OK\r\n");
  }
  return 1;
}

static void mg_cgi_ev_handler(struct mg_connection *cgi_nc, int ev, void *ev_data) {
  struct mg_connection *nc = (struct mg_connection *)cgi_nc->user_data;
  (void)ev_data;
  switch (ev) {
    case MG_EV_RECV: {
      struct mbuf *io = &cgi_nc->recv_mbuf;
      if (nc == NULL) {
        mbuf_remove(io, io->len);
        break;
      }
      if (nc->flags & MG_F_USER_1) {
        int hlen = mg_http_get_request_len(io->buf, (int)io->len);
        if (hlen == 0 && io->len < MG_MAX_HTTP_REQUEST_SIZE) break;  // more to come
        if (hlen <= 0 || !mg_cgi_send_status_line(nc, io->buf, (size_t)hlen)) {
          mg_http_send_error(nc, 500, "Bad headers");
          nc->flags &= ~MG_F_USER_1;
          mg_cgi_unlink(nc);
          cgi_nc->user_data = NULL;
          cgi_nc->flags |= MG_F_CLOSE_IMMEDIATELY;
          mbuf_remove(io, io->len);
          break;
        }
        nc->flags &= ~MG_F_USER_1;
      }
      // From here on everything, the program's header lines included, goes
      // to the client as it is.
      mg_send(nc, io->buf, (int)io->len);
      mbuf_remove(io, io->len);
      break;
    }
    case MG_EV_SEND:
    case MG_EV_POLL:
      // Once the request body is all written, end the program's input so
      // that a program reading to end-of-file (not just CONTENT_LENGTH
      // bytes, RFC 3875 section 4.2) does not wait for its time limit.
      if (cgi_nc->send_mbuf.len == 0 && !(cgi_nc->flags & MG_F_USER_2)) {
        shutdown(cgi_nc->sock, SHUT_WR);
        cgi_nc->flags |= MG_F_USER_2;
      }
      break;
    case MG_EV_TIMER:
      // Out of time: kill it; the client gets what was produced so far.
      LOG(LL_ERROR,
          ("CGI program %d killed after %.0f s", (int)mg_cgi_pid(cgi_nc), mg_cgi_timeout_seconds));
      mg_cgi_reap(cgi_nc);
      cgi_nc->flags |= MG_F_CLOSE_IMMEDIATELY;
      break;
    case MG_EV_CLOSE:
      mg_cgi_reap(cgi_nc);
      if (nc != NULL) {
        if (nc->flags & MG_F_USER_1) {
          // The program ended (or was ended) before a header block.
          nc->flags &= ~MG_F_USER_1;
          mg_http_send_error(nc, 500, "CGI failure");
        }
        nc->flags |= MG_F_SEND_AND_CLOSE;
        struct mg_http_proto_data *pd = mg_http_get_proto_data(nc);
        if (pd != NULL) pd->response_closes = 1;  // the output ended with the close
        mg_cgi_unlink(nc);
        cgi_nc->user_data = NULL;
      }
      break;
    default:
      break;
  }
}

static void mg_cgi_add_env(std::vector<std::string> *env, const char *name, const char *value) {
  env->push_back(std::string(name) + "=" + value);
}

static void mg_cgi_add_env(std::vector<std::string> *env, const char *name, struct mg_str value) {
  env->push_back(std::string(name) + "=" + std::string(value.p, value.len));
}

static void mg_cgi_build_env(std::vector<std::string> *env, struct mg_connection *nc,
                             const char *prog, const struct mg_str *path_info,
                             const struct http_message *hm, const struct mg_serve_http_opts *opts) {
  char addr[64];
  mg_cgi_add_env(env, "GATEWAY_INTERFACE", "CGI/1.1");
  mg_cgi_add_env(env, "SERVER_PROTOCOL", "HTTP/1.1");
  mg_cgi_add_env(env, "REDIRECT_STATUS", "200");  // interpreters that insist on it
  mg_cgi_add_env(env, "HTTPS", "off");
  mg_conn_addr_to_str(nc, addr, sizeof(addr), MG_SOCK_STRINGIFY_IP);
  mg_cgi_add_env(env, "SERVER_NAME", addr);
  mg_cgi_add_env(env, "SERVER_ROOT", opts->document_root);
  mg_cgi_add_env(env, "DOCUMENT_ROOT", opts->document_root);
  mg_cgi_add_env(env, "SERVER_SOFTWARE", MG_SERVER_NAME);
  mg_cgi_add_env(env, "REQUEST_METHOD", hm->method);
  std::string request_uri(hm->uri.p, hm->uri.len);
  if (hm->query_string.len > 0) {
    request_uri += "?" + std::string(hm->query_string.p, hm->query_string.len);
  }
  mg_cgi_add_env(env, "REQUEST_URI", request_uri.c_str());
  mg_conn_addr_to_str(nc, addr, sizeof(addr), MG_SOCK_STRINGIFY_IP | MG_SOCK_STRINGIFY_REMOTE);
  mg_cgi_add_env(env, "REMOTE_ADDR", addr);
  mg_conn_addr_to_str(nc, addr, sizeof(addr), MG_SOCK_STRINGIFY_PORT);
  mg_cgi_add_env(env, "SERVER_PORT", addr);
  size_t script_len = hm->uri.len >= path_info->len ? hm->uri.len - path_info->len : 0;
  mg_cgi_add_env(env, "SCRIPT_NAME", mg_mk_str_n(hm->uri.p, script_len));
  mg_cgi_add_env(env, "SCRIPT_FILENAME", prog);
  mg_cgi_add_env(env, "PATH_INFO", *path_info);
  if (path_info->len > 0) {
    // RFC 3875 section 4.1.6: the path info mapped onto the document root.
    mg_cgi_add_env(
        env, "PATH_TRANSLATED",
        (std::string(opts->document_root) + std::string(path_info->p, path_info->len)).c_str());
  }
  struct http_message *m = (struct http_message *)hm;
  struct mg_str *h;
  if ((h = mg_get_http_header(m, "Content-Type")) != NULL) mg_cgi_add_env(env, "CONTENT_TYPE", *h);
  mg_cgi_add_env(env, "QUERY_STRING", hm->query_string);
  if ((h = mg_get_http_header(m, "Content-Length")) != NULL) {
    mg_cgi_add_env(env, "CONTENT_LENGTH", *h);
  }
  for (const char *name : kInheritedVars) {
    const char *v = getenv(name);
    if (v != NULL) mg_cgi_add_env(env, name, v);
  }
  for (int i = 0; i < MG_MAX_HTTP_HEADERS && hm->header_names[i].len > 0; i++) {
    const struct mg_str name = hm->header_names[i];
    // A "Proxy" header would become HTTP_PROXY, which many HTTP clients in a
    // CGI program take as their proxy setting: drop it.
    if (mg_vcasecmp(&name, "Proxy") == 0) continue;
    std::string var = "HTTP_";
    for (size_t k = 0; k < name.len; k++) {
      unsigned char ch = (unsigned char)name.p[k];
      if (ch >= 'a' && ch <= 'z') ch = (unsigned char)(ch - 'a' + 'A');
      // Anything but letters and digits ("-", and "=" that would split the
      // variable) becomes "_".
      int ok = (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      var.push_back(ok ? (char)ch : '_');
    }
    var += "=" + std::string(hm->header_values[i].p, hm->header_values[i].len);
    env->push_back(var);
  }
}

// In the child: never returns. Only calls that are safe after fork in a
// threaded process, apart from formatting the failure text.
static void mg_cgi_exec(int sock, const char *dir, const char *prog, const char *interp,
                        char *const envp[]) {
  setpgid(0, 0);  // so that a time-out can kill the program's own children too
  if (dup2(sock, 0) < 0 || dup2(sock, 1) < 0) _exit(1);
  if (sock > 1) close(sock);
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);  // the server ignores it; the program should not
  // Nothing of the server (listener, clients, log files) leaks into the program.
  if (close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 1024; fd++) close(fd);
  }
  int chdir_err = chdir(dir) != 0 ? errno : 0;
  if (chdir_err == 0) {
    if (interp != NULL) {
      execle(interp, interp, prog, (char *)NULL, envp);
    } else {
      std::string self = std::string("./") + prog;
      execle(self.c_str(), self.c_str(), (char *)NULL, envp);
    }
  }
  int err = chdir_err != 0 ? chdir_err : errno;
  char msg[MG_MAX_PATH + 200];
  int n = snprintf(msg, sizeof(msg), "Status: 500\r\n\r\n500 Server Error: %s%s%s: %s",
                   interp != NULL ? interp : "", interp != NULL ? " " : "", prog, strerror(err));
  if (n > 0) {
    ssize_t w = write(1, msg, (size_t)n < sizeof(msg) ? (size_t)n : sizeof(msg) - 1);
    (void)w;
  }
  _exit(1);
}

void mg_handle_cgi(struct mg_connection *nc, const char *prog, const struct mg_str *path_info,
                   const struct http_message *hm, const struct mg_serve_http_opts *opts) {
  struct mg_http_proto_data *pd = mg_http_get_proto_data(nc);
  if (pd == NULL || pd->cgi.cgi_nc != NULL) {
    mg_http_send_error(nc, 500, "CGI failure");
    return;
  }

  std::vector<std::string> env;
  mg_cgi_build_env(&env, nc, prog, path_info, hm, opts);
  std::vector<char *> envp;
  for (std::string &v : env) envp.push_back(&v[0]);
  envp.push_back(NULL);

  std::string dir = prog, name = prog;
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
    name = std::string(prog + slash + 1);
  } else {
    dir = ".";
  }

  int sp[2];
  if (!mg_socketpair(sp, SOCK_STREAM)) {
    mg_http_send_error(nc, 500, "CGI failure");
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(sp[0]);
    close(sp[1]);
    mg_http_send_error(nc, 500, "CGI failure");
    return;
  }
  if (pid == 0) {
    close(sp[0]);
    mg_cgi_exec(sp[1], dir.c_str(), name.c_str(), opts->cgi_interpreter, envp.data());
  }
  close(sp[1]);
  setpgid(pid, pid);  // also here, so a kill right after fork reaches the group

  struct mg_add_sock_opts so;
  memset(&so, 0, sizeof(so));
  so.user_data = nc;
  struct mg_connection *cgi_nc = mg_add_sock_opt(nc->mgr, sp[0], mg_cgi_ev_handler, so);
  if (cgi_nc == NULL) {
    close(sp[0]);
    kill(-pid, SIGKILL);
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
    mg_http_send_error(nc, 500, "CGI failure");
    return;
  }
  cgi_nc->priv_2 = (void *)(intptr_t)pid;
  pd->cgi.cgi_nc = cgi_nc;
  pd->cgi_pid = pid;
  pd->cgi_deadline = mg_time() + mg_cgi_timeout_seconds;
  mg_set_timer(cgi_nc, pd->cgi_deadline);
  nc->flags |= MG_F_USER_1;  // the program's header block has not been seen

  // The request body is already buffered whole; hand it over and leave the
  // HTTP connection's receive buffer empty.
  const char *rb = nc->recv_mbuf.buf, *re = rb + nc->recv_mbuf.len;
  if (hm->body.len > 0 && hm->body.p >= rb && hm->body.p <= re) {
    size_t avail = (size_t)(re - hm->body.p);
    size_t n = hm->body.len < avail ? hm->body.len : avail;
    mg_send(cgi_nc, hm->body.p, (int)n);
  }
  mbuf_remove(&nc->recv_mbuf, nc->recv_mbuf.len);
}
