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
#include <spawn.h>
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

// Starts the program with its standard input and output on `sock`, in
// `dir`, as the leader of a process group of its own (so that a time-out can
// kill the program's own children too), with SIGCHLD and SIGPIPE back at
// their defaults (the server ignores SIGPIPE; the program should not) and no
// other descriptor of the server (listener, clients, log files). Returns the
// pid, or -1 with *err set.
//
// posix_spawn rather than fork and exec: everything is prepared here, in the
// parent, and the child does nothing but the file actions and the exec. A
// forked child of this multi-threaded process may call only async-signal-safe
// functions; anything that allocates could wait for ever on a lock that
// another thread (the service's logger, say) held at the fork.
static pid_t mg_cgi_spawn(int sock, const char *dir, const char *path, char *const argv[],
                          char *const envp[], int *err) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  sigset_t defaults;
  pid_t pid = -1;
  *err = posix_spawn_file_actions_init(&fa);
  if (*err != 0) return -1;
  *err = posix_spawnattr_init(&attr);
  if (*err != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGPIPE);
  if ((*err = posix_spawn_file_actions_adddup2(&fa, sock, 0)) == 0 &&
      (*err = posix_spawn_file_actions_adddup2(&fa, sock, 1)) == 0 &&
      (*err = posix_spawn_file_actions_addclosefrom_np(&fa, 3)) == 0 &&
      (*err = posix_spawn_file_actions_addchdir_np(&fa, dir)) == 0 &&
      (*err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF)) ==
          0 &&
      (*err = posix_spawnattr_setpgroup(&attr, 0)) == 0 &&
      (*err = posix_spawnattr_setsigdefault(&attr, &defaults)) == 0) {
    *err = posix_spawn(&pid, path, &fa, &attr, argv, envp);
    if (*err != 0) pid = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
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

  // argv: the interpreter with the program's name, or "./name" (relative to
  // dir, the program's folder, which the child changes to).
  std::string self = "./" + name;
  const char *interp = opts->cgi_interpreter;
  std::vector<char *> argv;
  if (interp != NULL) {
    argv.push_back((char *)interp);
    argv.push_back(&name[0]);
  } else {
    argv.push_back(&self[0]);
  }
  argv.push_back(NULL);

  int sp[2];
  if (!mg_socketpair(sp, SOCK_STREAM)) {
    mg_http_send_error(nc, 500, "CGI failure");
    return;
  }
  int err = 0;
  pid_t pid = mg_cgi_spawn(sp[1], dir.c_str(), argv[0], argv.data(), envp.data(), &err);
  if (pid < 0) {
    // The program could not be started (no such folder, not executable...):
    // its answer is a 500 naming the reason, given as its own output would be.
    char msg[MG_MAX_PATH + 200];
    int n = snprintf(msg, sizeof(msg), "Status: 500\r\n\r\n500 Server Error: %s%s%s: %s",
                     interp != NULL ? interp : "", interp != NULL ? " " : "", name.c_str(),
                     strerror(err));
    if (n > 0) {
      ssize_t w = write(sp[1], msg, (size_t)n < sizeof(msg) ? (size_t)n : sizeof(msg) - 1);
      (void)w;
    }
  }
  close(sp[1]);
  if (pid > 0) setpgid(pid, pid);  // may fail once the program has run exec: harmless

  struct mg_add_sock_opts so;
  memset(&so, 0, sizeof(so));
  so.user_data = nc;
  struct mg_connection *cgi_nc = mg_add_sock_opt(nc->mgr, sp[0], mg_cgi_ev_handler, so);
  if (cgi_nc == NULL) {
    close(sp[0]);
    if (pid > 0) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
      }
    }
    mg_http_send_error(nc, 500, "CGI failure");
    return;
  }
  cgi_nc->priv_2 = (void *)(intptr_t)(pid > 0 ? pid : 0);
  pd->cgi.cgi_nc = cgi_nc;
  mg_set_timer(cgi_nc, mg_time() + mg_cgi_timeout_seconds);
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
