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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

/* ---- The program's environment (RFC 3875 section 4.1) ----------------- */

// "NAME=value" texts one after the other, each ended by a NUL, and where
// each begins. A value may hold a NUL of its own, which then ends the
// variable early, never starts another one. Appending may move the bytes:
// pointers to them are taken only once all is written.
struct mg_cgi_env {
  struct mbuf text;    // the texts
  struct mbuf starts;  // size_t offsets into text, one per variable
  int failed;          // an append ran out of memory
};

static void mg_cgi_env_put(struct mg_cgi_env *env, const char *p, size_t n) {
  if (mbuf_append(&env->text, p, n) != n) env->failed = 1;
}

// Starts a variable: "NAME=value" is put next, then mg_cgi_env_end.
static void mg_cgi_env_begin(struct mg_cgi_env *env) {
  size_t at = env->text.len;
  if (mbuf_append(&env->starts, &at, sizeof(at)) != sizeof(at)) env->failed = 1;
}

static void mg_cgi_env_end(struct mg_cgi_env *env) {
  mg_cgi_env_put(env, "", 1);
}

static void mg_cgi_env_add(struct mg_cgi_env *env, const char *name, struct mg_str value) {
  mg_cgi_env_begin(env);
  mg_cgi_env_put(env, name, strlen(name));
  mg_cgi_env_put(env, "=", 1);
  mg_cgi_env_put(env, value.p, value.len);
  mg_cgi_env_end(env);
}

static void mg_cgi_env_add_s(struct mg_cgi_env *env, const char *name, const char *value) {
  mg_cgi_env_add(env, name, mg_mk_str(value));
}

// REQUEST_URI: the URI as mapped, with "?" and the query when there is one.
static void mg_cgi_env_add_request_uri(struct mg_cgi_env *env, const struct http_message *hm) {
  mg_cgi_env_begin(env);
  mg_cgi_env_put(env, "REQUEST_URI=", 12);
  mg_cgi_env_put(env, hm->uri.p, hm->uri.len);
  if (hm->query_string.len > 0) {
    mg_cgi_env_put(env, "?", 1);
    mg_cgi_env_put(env, hm->query_string.p, hm->query_string.len);
  }
  mg_cgi_env_end(env);
}

// HTTP_<NAME> for each request header, the name in capitals.
static void mg_cgi_env_add_headers(struct mg_cgi_env *env, const struct http_message *hm) {
  for (int i = 0; i < MG_MAX_HTTP_HEADERS && hm->header_names[i].len > 0; i++) {
    const struct mg_str name = hm->header_names[i];
    // A "Proxy" header would become HTTP_PROXY, which many HTTP clients in a
    // CGI program take as their proxy setting: drop it.
    if (mg_vcasecmp(&name, "Proxy") == 0) continue;
    mg_cgi_env_begin(env);
    mg_cgi_env_put(env, "HTTP_", 5);
    for (size_t k = 0; k < name.len; k++) {
      unsigned char ch = (unsigned char)name.p[k];
      if (ch >= 'a' && ch <= 'z') ch = (unsigned char)(ch - 'a' + 'A');
      // Anything but letters and digits ("-", and "=" that would split the
      // variable) becomes "_".
      int ok = (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      char c = ok ? (char)ch : '_';
      mg_cgi_env_put(env, &c, 1);
    }
    mg_cgi_env_put(env, "=", 1);
    mg_cgi_env_put(env, hm->header_values[i].p, hm->header_values[i].len);
    mg_cgi_env_end(env);
  }
}

static void mg_cgi_build_env(struct mg_cgi_env *env, struct mg_connection *nc, const char *prog,
                             const struct mg_str *path_info, const struct http_message *hm,
                             const struct mg_serve_http_opts *opts) {
  char addr[64];
  mg_cgi_env_add_s(env, "GATEWAY_INTERFACE", "CGI/1.1");
  mg_cgi_env_add_s(env, "SERVER_PROTOCOL", "HTTP/1.1");
  mg_cgi_env_add_s(env, "REDIRECT_STATUS", "200");  // interpreters that insist on it
  mg_cgi_env_add_s(env, "HTTPS", "off");
  mg_conn_addr_to_str(nc, addr, sizeof(addr), MG_SOCK_STRINGIFY_IP);
  mg_cgi_env_add_s(env, "SERVER_NAME", addr);
  mg_cgi_env_add_s(env, "SERVER_ROOT", opts->document_root);
  mg_cgi_env_add_s(env, "DOCUMENT_ROOT", opts->document_root);
  mg_cgi_env_add_s(env, "SERVER_SOFTWARE", MG_SERVER_NAME);
  mg_cgi_env_add(env, "REQUEST_METHOD", hm->method);
  mg_cgi_env_add_request_uri(env, hm);
  mg_conn_addr_to_str(nc, addr, sizeof(addr), MG_SOCK_STRINGIFY_IP | MG_SOCK_STRINGIFY_REMOTE);
  mg_cgi_env_add_s(env, "REMOTE_ADDR", addr);
  mg_conn_addr_to_str(nc, addr, sizeof(addr), MG_SOCK_STRINGIFY_PORT);
  mg_cgi_env_add_s(env, "SERVER_PORT", addr);
  size_t script_len = hm->uri.len >= path_info->len ? hm->uri.len - path_info->len : 0;
  mg_cgi_env_add(env, "SCRIPT_NAME", mg_mk_str_n(hm->uri.p, script_len));
  mg_cgi_env_add_s(env, "SCRIPT_FILENAME", prog);
  mg_cgi_env_add(env, "PATH_INFO", *path_info);
  if (path_info->len > 0) {
    // RFC 3875 section 4.1.6: the path info mapped onto the document root.
    mg_cgi_env_begin(env);
    mg_cgi_env_put(env, "PATH_TRANSLATED=", 16);
    mg_cgi_env_put(env, opts->document_root, strlen(opts->document_root));
    mg_cgi_env_put(env, path_info->p, path_info->len);
    mg_cgi_env_end(env);
  }
  struct http_message *m = (struct http_message *)hm;
  struct mg_str *h;
  if ((h = mg_get_http_header(m, "Content-Type")) != NULL) mg_cgi_env_add(env, "CONTENT_TYPE", *h);
  mg_cgi_env_add(env, "QUERY_STRING", hm->query_string);
  if ((h = mg_get_http_header(m, "Content-Length")) != NULL) {
    mg_cgi_env_add(env, "CONTENT_LENGTH", *h);
  }
  for (size_t i = 0; i < sizeof(kInheritedVars) / sizeof(kInheritedVars[0]); i++) {
    const char *v = getenv(kInheritedVars[i]);
    if (v != NULL) mg_cgi_env_add_s(env, kInheritedVars[i], v);
  }
  mg_cgi_env_add_headers(env, hm);
}

// The NULL-ended table of the environment's texts, pointing into env->text
// (heap; the caller frees it, not the texts). NULL when out of memory.
static char **mg_cgi_env_vars(struct mg_cgi_env *env) {
  if (env->failed) return NULL;
  size_t count = env->starts.len / sizeof(size_t);
  char **vars = (char **)malloc((count + 1) * sizeof(char *));
  if (vars == NULL) return NULL;
  for (size_t i = 0; i < count; i++) {
    size_t at;
    memcpy(&at, env->starts.buf + i * sizeof(at), sizeof(at));
    vars[i] = env->text.buf + at;
  }
  vars[count] = NULL;
  return vars;
}

/* ---- Starting the program ---------------------------------------------- */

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

// Splits `prog` into its folder (into `dir`, MG_MAX_PATH bytes) and its name
// (pointing into prog). 0 when the folder or the name is MG_MAX_PATH bytes or
// longer: too long for the file system as well.
static int mg_cgi_split_prog(const char *prog, char *dir, const char **name) {
  const char *slash = strrchr(prog, '/');
  *name = slash != NULL ? slash + 1 : prog;
  if (strlen(*name) >= MG_MAX_PATH) return 0;
  if (slash == NULL) {
    snprintf(dir, MG_MAX_PATH, "%s", ".");
    return 1;
  }
  size_t n = slash == prog ? 1 : (size_t)(slash - prog);  // "/x" runs in "/"
  if (n >= MG_MAX_PATH) return 0;
  memcpy(dir, prog, n);
  dir[n] = '\0';
  return 1;
}

// The answer of a program that could not be started (no such folder, not
// executable...): a 500 naming the reason, written to `sock` as the
// program's own output would be.
static void mg_cgi_write_start_failure(int sock, const char *interp, const char *name, int err) {
  char msg[MG_MAX_PATH + 200];
  int n = snprintf(msg, sizeof(msg), "Status: 500\r\n\r\n500 Server Error: %s%s%s: %s",
                   interp != NULL ? interp : "", interp != NULL ? " " : "", name, strerror(err));
  if (n > 0) {
    ssize_t w = write(sock, msg, (size_t)n < sizeof(msg) ? (size_t)n : sizeof(msg) - 1);
    (void)w;
  }
}

// Starts `prog` for hm on `sock` (which stays the caller's). Returns its pid,
// or -1 when it could not be started, its failure answer then written to sock.
static pid_t mg_cgi_start(int sock, struct mg_connection *nc, const char *prog,
                          const struct mg_str *path_info, const struct http_message *hm,
                          const struct mg_serve_http_opts *opts) {
  struct mg_cgi_env env;
  memset(&env, 0, sizeof(env));
  mg_cgi_build_env(&env, nc, prog, path_info, hm, opts);
  char **envp = mg_cgi_env_vars(&env);

  char dir[MG_MAX_PATH], self[MG_MAX_PATH + 2];
  const char *name;
  int split = mg_cgi_split_prog(prog, dir, &name);
  // argv: the interpreter with the program's name, or "./name" (relative to
  // dir, the program's folder, which the child changes to).
  const char *interp = opts->cgi_interpreter;
  snprintf(self, sizeof(self), "./%s", name);
  char *argv[3] = {interp != NULL ? (char *)interp : self, interp != NULL ? (char *)name : NULL,
                   NULL};

  int err = envp == NULL ? ENOMEM : !split ? ENAMETOOLONG : 0;
  pid_t pid = err == 0 ? mg_cgi_spawn(sock, dir, argv[0], argv, envp, &err) : -1;
  if (pid < 0) mg_cgi_write_start_failure(sock, interp, name, err);
  free(envp);
  mbuf_free(&env.text);
  mbuf_free(&env.starts);
  return pid;
}

void mg_handle_cgi(struct mg_connection *nc, const char *prog, const struct mg_str *path_info,
                   const struct http_message *hm, const struct mg_serve_http_opts *opts) {
  struct mg_http_proto_data *pd = mg_http_get_proto_data(nc);
  if (pd == NULL || pd->cgi.cgi_nc != NULL) {
    mg_http_send_error(nc, 500, "CGI failure");
    return;
  }

  int sp[2];
  if (!mg_socketpair(sp, SOCK_STREAM)) {
    mg_http_send_error(nc, 500, "CGI failure");
    return;
  }
  pid_t pid = mg_cgi_start(sp[1], nc, prog, path_info, hm, opts);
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
