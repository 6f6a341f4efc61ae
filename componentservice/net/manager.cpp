// The event manager and its connections: creation, the list, event delivery,
// queued output, timers, binding and the two-phase close.
//
// Connections are only ever freed by mg_close_conn, which the poll loop calls
// in its final pass and mg_mgr_free calls on shutdown; handlers mark a
// connection for closing through its flags instead.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "conn.h"

// mg_printf formats into this much stack before it falls back to the heap.
#define MG_PRINTF_STACK_SIZE 100
// Longest host name mg_bind_opt accepts, with its NUL.
#define MG_MAX_HOST_LEN 200
// Names that are not dotted addresses are looked up here only; real
// resolution is not part of this layer.
static const char kHostsFile[] = "/etc/hosts";

/* ---- Diagnostics and small helpers ------------------------------------- */

double mg_time(void) {
  struct timeval tv;
  if (gettimeofday(&tv, NULL) != 0) return 0;
  return (double)tv.tv_sec + (double)tv.tv_usec / 1000000.0;
}

double mg_pass_time(const struct mg_mgr *mgr) {
  return mgr->pass_time > 0 ? mgr->pass_time : mg_time();
}

time_t mg_pass_seconds(const struct mg_mgr *mgr) {
  return (time_t)mg_pass_time(mgr);
}

void mg_set_non_blocking_mode(int sock) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags != -1) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

void mg_set_close_on_exec(int fd) {
  int flags = fcntl(fd, F_GETFD, 0);
  if (flags != -1) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int mg_is_error(int n) {
  int err = errno;
  return n < 0 && err != EINTR && err != EAGAIN && err != EWOULDBLOCK && err != EINPROGRESS;
}

/* ---- Manager ----------------------------------------------------------- */

void mg_mgr_init(struct mg_mgr *mgr, void *user_data) {
  struct mg_mgr_init_opts opts;
  memset(&opts, 0, sizeof(opts));
  mg_mgr_init_opt(mgr, user_data, opts);
}

void mg_mgr_init_opt(struct mg_mgr *mgr, void *user_data, struct mg_mgr_init_opts opts) {
  memset(mgr, 0, sizeof(*mgr));
  mgr->ctl[0] = mgr->ctl[1] = -1;
  mgr->user_data = user_data;

  // Writing to a socket the peer has closed must fail with EPIPE, not end
  // the process.
  signal(SIGPIPE, SIG_IGN);

  const struct mg_iface_vtable **list = opts.ifaces;
  int count = opts.num_ifaces;
  if (count <= 0 || list == NULL) {
    list = mg_ifaces;
    count = mg_num_ifaces;
  }
  mgr->ifaces = (struct mg_iface **)calloc((size_t)count, sizeof(*mgr->ifaces));
  if (mgr->ifaces == NULL) {
    LOG(LL_ERROR, ("out of memory for %d interfaces", count));
    return;
  }
  for (int i = 0; i < count; i++) {
    struct mg_iface *iface = (struct mg_iface *)calloc(1, sizeof(*iface));
    if (iface == NULL) {
      LOG(LL_ERROR, ("out of memory for interface %d", i));
      break;
    }
    iface->mgr = mgr;
    iface->data = NULL;
    iface->vtable = (i == 0 && opts.main_iface != NULL) ? opts.main_iface : list[i];
    mgr->ifaces[i] = iface;
    mgr->num_ifaces = i + 1;
    iface->vtable->init(iface);
  }
}

void mg_mgr_set_limits(struct mg_mgr *mgr, const struct mg_limits *limits) {
  mgr->limits = *limits;
  // Negative or NaN time limits mean none.
  if (!(mgr->limits.header_timeout > 0)) mgr->limits.header_timeout = 0;
  if (!(mgr->limits.body_timeout > 0)) mgr->limits.body_timeout = 0;
  if (!(mgr->limits.idle_timeout > 0)) mgr->limits.idle_timeout = 0;
}

void mg_mgr_free(struct mg_mgr *mgr) {
  if (mgr == NULL) return;

  mg_mgr_poll(mgr, 0);

  for (int i = 0; i < 2; i++) {
    if (mgr->ctl[i] != -1) close(mgr->ctl[i]);
    mgr->ctl[i] = -1;
  }

  struct mg_connection *conn, *tmp;
  for (conn = mgr->active_connections; conn != NULL; conn = tmp) {
    tmp = conn->next;
    mg_close_conn(conn);
  }

  for (int i = 0; i < mgr->num_ifaces; i++) {
    mgr->ifaces[i]->vtable->free(mgr->ifaces[i]);
    free(mgr->ifaces[i]);
  }
  free(mgr->ifaces);
  mgr->ifaces = NULL;
  mgr->num_ifaces = 0;
}

time_t mg_mgr_poll(struct mg_mgr *mgr, int timeout_ms) {
  time_t now = 0;
  if (mgr->num_ifaces == 0) {
    LOG(LL_ERROR, ("cannot poll: no interfaces"));
    return 0;
  }
  for (int i = 0; i < mgr->num_ifaces; i++) {
    now = mgr->ifaces[i]->vtable->poll(mgr->ifaces[i], timeout_ms);
  }
  return now;
}

struct mg_connection *mg_next(struct mg_mgr *mgr, struct mg_connection *c) {
  return c == NULL ? mgr->active_connections : c->next;
}

/* ---- Connection list --------------------------------------------------- */

void mg_add_conn(struct mg_mgr *mgr, struct mg_connection *c) {
  DBG(("%p %p", (void *)mgr, (void *)c));
  c->mgr = mgr;
  c->next = mgr->active_connections;
  mgr->active_connections = c;
  c->prev = NULL;
  if (c->next != NULL) c->next->prev = c;
  if (c->sock != -1) c->iface->vtable->add_conn(c);
}

void mg_remove_conn(struct mg_connection *conn) {
  if (conn->prev == NULL) conn->mgr->active_connections = conn->next;
  if (conn->prev != NULL) conn->prev->next = conn->next;
  if (conn->next != NULL) conn->next->prev = conn->prev;
  conn->prev = conn->next = NULL;
  conn->iface->vtable->remove_conn(conn);
}

struct mg_connection *mg_create_connection(struct mg_mgr *mgr, mg_event_handler_t callback,
                                           struct mg_add_sock_opts opts) {
  struct mg_connection *conn = (struct mg_connection *)calloc(1, sizeof(*conn));
  if (conn == NULL) {
    if (opts.error_string != NULL) *opts.error_string = "failed to create connection";
    return NULL;
  }
  conn->sock = -1;
  conn->handler = callback;
  conn->mgr = mgr;
  conn->last_io_time = mg_pass_seconds(mgr);
  conn->iface = opts.iface != NULL ? opts.iface : mgr->num_ifaces > 0 ? mgr->ifaces[0] : NULL;
  conn->flags = opts.flags & MG_F_CREATION_MASK;
  conn->user_data = opts.user_data;
  conn->recv_mbuf_limit = ~(size_t)0;
  if (conn->iface == NULL || !conn->iface->vtable->create_conn(conn)) {
    if (opts.error_string != NULL) *opts.error_string = "failed to init connection";
    free(conn);
    return NULL;
  }
  return conn;
}

void mg_destroy_conn(struct mg_connection *conn) {
  // Also without a socket: the interface frees its record of the connection.
  if (conn->iface != NULL) conn->iface->vtable->destroy_conn(conn);
  if (conn->proto_data != NULL && conn->proto_data_destructor != NULL) {
    conn->proto_data_destructor(conn->proto_data);
  }
  mbuf_free(&conn->recv_mbuf);
  mbuf_free(&conn->send_mbuf);
  memset(conn, 0, sizeof(*conn));
  free(conn);
}

void mg_close_conn(struct mg_connection *conn) {
  DBG(("%p %lu %d", (void *)conn, conn->flags, conn->sock));
  mg_remove_conn(conn);
  conn->iface->vtable->destroy_conn(conn);
  mg_call(conn, NULL, MG_EV_CLOSE, NULL);
  mg_destroy_conn(conn);
}

/* ---- Events ------------------------------------------------------------ */

void mg_call(struct mg_connection *nc, mg_event_handler_t ev_handler, int ev, void *ev_data) {
  if (ev_handler == NULL) {
    ev_handler = nc->proto_handler != NULL ? nc->proto_handler : nc->handler;
  }
  // A connection without any handler (a bare wrapped socket) drops events.
  if (ev_handler == NULL) return;

  if (ev != MG_EV_POLL) {
    DBG(("%p %s ev=%d ev_data=%p flags=0x%lx rmbl=%d smbl=%d", (void *)nc,
         ev_handler == nc->handler ? "user" : "proto", ev, ev_data, nc->flags,
         (int)nc->recv_mbuf.len, (int)nc->send_mbuf.len));
  }

  const int is_app_handler = ev_handler == nc->handler;
  const unsigned long flags_before = nc->flags;
  const size_t recv_len_before = nc->recv_mbuf.len;

  ev_handler(nc, ev, ev_data);

  // The application may change only its own bits; the layer's bits
  // (listening, datagram, connecting...) keep their value.
  if (is_app_handler && nc->flags != flags_before) {
    nc->flags = (flags_before & ~MG_F_APP_MASK) | (nc->flags & MG_F_APP_MASK);
  }
  if (recv_len_before != nc->recv_mbuf.len && !(nc->flags & MG_F_UDP)) {
    size_t consumed = recv_len_before > nc->recv_mbuf.len ? recv_len_before - nc->recv_mbuf.len
                                                          : nc->recv_mbuf.len - recv_len_before;
    nc->iface->vtable->recved(nc, consumed);
  }
}

/* ---- Output and timers ------------------------------------------------- */

void mg_send(struct mg_connection *nc, const void *buf, int len) {
  nc->last_io_time = mg_pass_seconds(nc->mgr);
  if (len <= 0) return;  // a negative count would read far past `buf`
  if (nc->flags & MG_F_UDP) {
    nc->iface->vtable->udp_send(nc, buf, (size_t)len);
  } else {
    nc->iface->vtable->tcp_send(nc, buf, (size_t)len);
  }
}

int mg_vprintf(struct mg_connection *nc, const char *fmt, va_list ap) {
  char mem[MG_PRINTF_STACK_SIZE], *buf = mem;
  int len = mg_avprintf(&buf, sizeof(mem), fmt, ap);
  if (len > 0) mg_send(nc, buf, len);
  if (buf != mem) free(buf);
  return len;
}

int mg_printf(struct mg_connection *nc, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int len = mg_vprintf(nc, fmt, ap);
  va_end(ap);
  return len;
}

double mg_set_timer(struct mg_connection *c, double timestamp) {
  double previous = c->ev_timer_time;
  c->ev_timer_time = timestamp;
  mg_sock_touch(c);  // the loop keeps timers on its list of busy connections
  DBG(("%p %.6f -> %.6f", (void *)c, previous, timestamp));
  return previous;
}

/* ---- Addresses --------------------------------------------------------- */

// Reads an unsigned decimal number of at least one digit no greater than
// `max`. Returns the characters read, 0 when there is no such number.
static size_t mg_parse_uint(const char *s, unsigned long max, unsigned long *out) {
  size_t i = 0;
  unsigned long v = 0;
  while (isdigit((unsigned char)s[i])) {
    v = v * 10 + (unsigned long)(s[i] - '0');
    if (v > max) return 0;
    i++;
  }
  if (i == 0) return 0;
  *out = v;
  return i;
}

// "a.b.c.d:port". Octets above 255 make the text something other than an
// address rather than wrapping into a neighbouring octet.
static size_t mg_parse_ipv4_port(const char *s, uint32_t *ip, unsigned long *port) {
  size_t pos = 0;
  uint32_t addr = 0;
  for (int i = 0; i < 4; i++) {
    unsigned long octet;
    size_t n = mg_parse_uint(s + pos, 255, &octet);
    if (n == 0) return 0;
    pos += n;
    addr = (addr << 8) | (uint32_t)octet;
    if (s[pos] != (i < 3 ? '.' : ':')) return 0;
    pos++;
  }
  size_t n = mg_parse_uint(s + pos, 0xFFFFFFFFUL, port);
  if (n == 0) return 0;
  *ip = addr;
  return pos + n;
}

// Address of `name` from the hosts file (IPv4 lines only). 1 when found.
static int mg_resolve_from_hosts_file(const char *name, struct in_addr *addr) {
  FILE *fp = fopen(kHostsFile, "r");
  if (fp == NULL) return 0;
  char line[1024];
  int found = 0;
  while (!found && fgets(line, sizeof(line), fp) != NULL) {
    char *hash = strchr(line, '#');
    if (hash != NULL) *hash = '\0';
    char *save = NULL;
    char *ip = strtok_r(line, " \t\r\n", &save);
    struct in_addr a;
    if (ip == NULL || inet_pton(AF_INET, ip, &a) != 1) continue;
    for (char *h = strtok_r(NULL, " \t\r\n", &save); h != NULL;
         h = strtok_r(NULL, " \t\r\n", &save)) {
      if (strcasecmp(h, name) == 0) {
        *addr = a;
        found = 1;
        break;
      }
    }
  }
  fclose(fp);
  return found;
}

int mg_parse_address(const char *str, struct sockaddr_in *sa, int *proto, char *host,
                     size_t host_len) {
  const char *start = str;
  unsigned long port = 0;
  uint32_t ip = 0;
  size_t len = 0;

  memset(sa, 0, sizeof(*sa));
  sa->sin_family = AF_INET;
  *proto = SOCK_STREAM;

  if (strncmp(str, "udp://", 6) == 0) {
    str += 6;
    *proto = SOCK_DGRAM;
  } else if (strncmp(str, "tcp://", 6) == 0) {
    str += 6;
  }

  size_t n;
  const char *colon;
  int unresolved = 1;  // 1 = resolved; else the result for a name not found
  if ((n = mg_parse_ipv4_port(str, &ip, &port)) > 0) {
    sa->sin_addr.s_addr = htonl(ip);
    len = n;
  } else if (strlen(str) < host_len && (colon = strpbrk(str, " :")) != NULL && colon > str &&
             *colon == ':' && (n = mg_parse_uint(colon + 1, 0xFFFFFFFFUL, &port)) > 0) {
    // "name:port": the hosts file, else the caller must resolve the name.
    size_t name_len = (size_t)(colon - str);
    memcpy(host, str, name_len);
    host[name_len] = '\0';
    len = name_len + 1 + n;
    if (!mg_resolve_from_hosts_file(host, &sa->sin_addr)) {
      unresolved = mg_ncasecmp(host, "localhost", 9) == 0 ? -1 : 0;
    }
  } else if (str[0] == ':' && (n = mg_parse_uint(str + 1, 0xFFFFFFFFUL, &port)) > 0) {
    len = n + 1;
  } else if ((n = mg_parse_uint(str, 0xFFFFFFFFUL, &port)) > 0) {
    len = n;
  } else {
    return -1;
  }

  // Port 65535 is refused along with everything larger.
  char ch = str[len];
  if (port >= 0xFFFFUL || !(ch == '\0' || ch == ',' || isspace((unsigned char)ch))) return -1;
  if (unresolved != 1) return unresolved;
  sa->sin_port = htons((uint16_t)port);
  return (int)(str - start + len);
}

void mg_conn_addr_to_str(struct mg_connection *c, char *buf, size_t len, int flags) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  c->iface->vtable->get_conn_addr(c, (flags & MG_SOCK_STRINGIFY_REMOTE) != 0, &sa);
  mg_sock_addr_to_str(&sa, buf, len, flags);
}

void mg_sock_to_str(int sock, char *buf, size_t len, int flags) {
  struct sockaddr_in sa;
  socklen_t slen = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  if (flags & MG_SOCK_STRINGIFY_REMOTE) {
    getpeername(sock, (struct sockaddr *)&sa, &slen);
  } else {
    getsockname(sock, (struct sockaddr *)&sa, &slen);
  }
  mg_sock_addr_to_str(&sa, buf, len, flags);
}

/* ---- Binding and wrapping ---------------------------------------------- */

struct mg_connection *mg_bind(struct mg_mgr *mgr, const char *address, mg_event_handler_t handler) {
  struct mg_bind_opts opts;
  memset(&opts, 0, sizeof(opts));
  return mg_bind_opt(mgr, address, handler, opts);
}

struct mg_connection *mg_bind_opt(struct mg_mgr *mgr, const char *address,
                                  mg_event_handler_t handler, struct mg_bind_opts opts) {
  struct mg_add_sock_opts add_sock_opts;
  memcpy(&add_sock_opts, &opts, sizeof(add_sock_opts));

  // "ws://" and "wss://" name a tunnelling transport this layer does not have.
  struct sockaddr_in sa;
  int proto = SOCK_STREAM;
  char host[MG_MAX_HOST_LEN];
  if (strncmp(address, "ws://", 5) == 0 || strncmp(address, "wss://", 6) == 0 ||
      mg_parse_address(address, &sa, &proto, host, sizeof(host)) <= 0) {
    LOG(LL_DEBUG, ("cannot parse address [%s]", address));
    if (opts.error_string != NULL) *opts.error_string = "cannot parse address";
    return NULL;
  }

  struct mg_connection *nc = mg_create_connection(mgr, handler, add_sock_opts);
  if (nc == NULL) return NULL;

  nc->sa = sa;
  nc->flags |= MG_F_LISTENING;
  if (proto == SOCK_DGRAM) nc->flags |= MG_F_UDP;

  int res = (nc->flags & MG_F_UDP) ? nc->iface->vtable->listen_udp(nc, &nc->sa)
                                   : nc->iface->vtable->listen_tcp(nc, &nc->sa);
  if (res != 0) {
    LOG(LL_DEBUG, ("Failed to open listener: %d", res));
    if (opts.error_string != NULL) *opts.error_string = "failed to open listener";
    mg_destroy_conn(nc);
    return NULL;
  }
  mg_add_conn(nc->mgr, nc);
  return nc;
}

struct mg_connection *mg_add_sock(struct mg_mgr *mgr, int sock, mg_event_handler_t handler) {
  struct mg_add_sock_opts opts;
  memset(&opts, 0, sizeof(opts));
  return mg_add_sock_opt(mgr, sock, handler, opts);
}

struct mg_connection *mg_add_sock_opt(struct mg_mgr *mgr, int sock, mg_event_handler_t handler,
                                      struct mg_add_sock_opts opts) {
  struct mg_connection *nc = mg_create_connection(mgr, handler, opts);
  if (nc != NULL) {
    nc->iface->vtable->sock_set(nc, sock);
    mg_add_conn(nc->mgr, nc);
  }
  return nc;
}
