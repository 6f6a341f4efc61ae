// The socket interface: the poll loop over every connection of a manager,
// accept/read/write, the control socket pair behind mg_broadcast, and socket
// addresses as text.
//
// The loop waits with poll(2) rather than select(2): select cannot watch a
// socket numbered FD_SETSIZE (1024) or above, and such a connection would
// hang for ever. poll has no such limit, so no socket is ever renumbered or
// left out. Readiness is reported exactly as select would: a socket is
// read-ready when it is watched for reading and has data, end of stream or an
// error pending; write-ready likewise for writing.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal.h"

// Readiness flags handed to mg_mgr_handle_conn.
#define MG_FD_CAN_READ 1
#define MG_FD_CAN_WRITE 2
#define MG_FD_ERROR 4

// Listen backlog of TCP listeners.
#define MG_LISTEN_BACKLOG 128
// Attempts at creating a manager's control pair before running without it
// (mg_broadcast then does nothing). Failures here mean the process is out of
// descriptors or loopback is down; retrying for ever would hang start-up.
#define MG_CTL_PAIR_ATTEMPTS 5

// The interface's private data: one pollfd array reused by every poll and
// grown geometrically, so an idle poll allocates nothing.
struct mg_socket_if_data {
  struct pollfd *fds;
  size_t cap;
};

// One control message: the callback's address, then the payload.
struct ctl_msg {
  mg_event_handler_t callback;
  char message[MG_CTL_MSG_MESSAGE_SIZE];
};

/* ---- Addresses as text -------------------------------------------------- */

void mg_sock_addr_to_str(const struct sockaddr_in *sa, char *buf, size_t len, int flags) {
  if (buf == NULL || len == 0) return;
  memset(buf, 0, len);
  if (flags & MG_SOCK_STRINGIFY_IP) {
    if (inet_ntop(AF_INET, &sa->sin_addr, buf, (socklen_t)len) == NULL) {
      buf[0] = '\0';
      return;
    }
  }
  if (flags & MG_SOCK_STRINGIFY_PORT) {
    int port = ntohs(sa->sin_port);
    if (flags & MG_SOCK_STRINGIFY_IP) {
      size_t used = strlen(buf);
      snprintf(buf + used, len - used, ":%d", port);
    } else {
      snprintf(buf, len, "%d", port);
    }
  }
}

/* ---- Socket pair -------------------------------------------------------- */

int mg_socketpair(int sp[2], int sock_type) {
  struct sockaddr_in sa, peer, local;
  socklen_t len = sizeof(sa);
  int sock = -1, ok = 0;

  sp[0] = sp[1] = -1;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  if ((sock = socket(AF_INET, sock_type, 0)) == -1) {
  } else if (bind(sock, (struct sockaddr *)&sa, len) != 0) {
  } else if (sock_type == SOCK_STREAM && listen(sock, 1) != 0) {
  } else if (getsockname(sock, (struct sockaddr *)&sa, &len) != 0) {
  } else if ((sp[0] = socket(AF_INET, sock_type, 0)) == -1) {
  } else if (connect(sp[0], (struct sockaddr *)&sa, len) != 0) {
  } else if (getsockname(sp[0], (struct sockaddr *)&local, &len) != 0) {
  } else if (sock_type == SOCK_DGRAM) {
    if (connect(sock, (struct sockaddr *)&local, len) == 0) {
      sp[1] = sock;
      sock = -1;
      ok = 1;
    }
  } else {
    // Any local process may connect to the listener first: take only our own
    // second socket.
    socklen_t plen = sizeof(peer);
    sp[1] = accept(sock, (struct sockaddr *)&peer, &plen);
    ok = sp[1] != -1 && peer.sin_port == local.sin_port &&
         peer.sin_addr.s_addr == local.sin_addr.s_addr;
  }

  if (sock != -1) close(sock);
  if (!ok) {
    if (sp[0] != -1) close(sp[0]);
    if (sp[1] != -1) close(sp[1]);
    sp[0] = sp[1] = -1;
    return 0;
  }
  mg_set_close_on_exec(sp[0]);
  mg_set_close_on_exec(sp[1]);
  return 1;
}

/* ---- Reading, writing, accepting --------------------------------------- */

void mg_recv_common(struct mg_connection *nc, void *buf, int len, int own) {
  if (nc->flags & MG_F_CLOSE_IMMEDIATELY) {
    DBG(("%p discarded %d bytes", (void *)nc, len));
    if (own) free(buf);
    return;
  }
  nc->last_io_time = (time_t)mg_time();
  if (own && nc->recv_mbuf.len == 0) {
    // Adopt the block instead of copying it.
    mbuf_free(&nc->recv_mbuf);
    nc->recv_mbuf.buf = (char *)buf;
    nc->recv_mbuf.size = nc->recv_mbuf.len = (size_t)len;
  } else {
    size_t added = mbuf_append(&nc->recv_mbuf, buf, (size_t)len);
    if (own) free(buf);
    if (added != (size_t)len) {
      // Dropping bytes from the middle of a stream would hand the protocol a
      // corrupted message; give the connection up instead.
      LOG(LL_ERROR, ("%p out of memory, dropping connection", (void *)nc));
      nc->flags |= MG_F_CLOSE_IMMEDIATELY;
      return;
    }
  }
  mg_call(nc, NULL, MG_EV_RECV, &len);
}

static void mg_handle_tcp_read(struct mg_connection *nc) {
  if (nc->recv_mbuf.len >= nc->recv_mbuf_limit) return;
  size_t room = nc->recv_mbuf_limit - nc->recv_mbuf.len;
  size_t want = room < MG_TCP_RECV_SIZE ? room : MG_TCP_RECV_SIZE;

  char *buf = (char *)malloc(MG_TCP_RECV_SIZE);
  if (buf == NULL) {
    DBG(("OOM"));
    return;
  }
  ssize_t n = recv(nc->sock, buf, want, 0);
  DBG(("%p %d bytes (PLAIN) <- %d", (void *)nc, (int)n, nc->sock));
  if (n > 0) {
    mg_recv_common(nc, buf, (int)n, 1);
    return;
  }
  free(buf);
  if (n == 0) {
    // The peer half-closed: what is queued still goes out, then we close.
    nc->flags |= MG_F_SEND_AND_CLOSE | MG_F_RECV_EOF;
  } else if (mg_is_error((int)n)) {
    nc->flags |= MG_F_CLOSE_IMMEDIATELY;
  }
}

// Child connection of a datagram listener for the sender `sa`, created on
// first contact.
static struct mg_connection *mg_udp_child(struct mg_connection *lc, const struct sockaddr_in *sa) {
  for (struct mg_connection *c = lc->mgr->active_connections; c != NULL; c = c->next) {
    if (c->listener == lc && c->sa.sin_addr.s_addr == sa->sin_addr.s_addr &&
        c->sa.sin_port == sa->sin_port) {
      return c;
    }
  }
  struct mg_add_sock_opts opts;
  memset(&opts, 0, sizeof(opts));
  struct mg_connection *nc = mg_create_connection(lc->mgr, lc->handler, opts);
  if (nc == NULL) return NULL;
  nc->sock = lc->sock;  // shared with the listener; destroy_conn leaves it open
  nc->listener = lc;
  nc->sa = *sa;
  nc->proto_handler = lc->proto_handler;
  nc->user_data = lc->user_data;
  nc->recv_mbuf_limit = lc->recv_mbuf_limit;
  nc->flags = MG_F_UDP | MG_F_SEND_AND_CLOSE;
  mg_add_conn(lc->mgr, nc);
  mg_call(nc, NULL, MG_EV_ACCEPT, &nc->sa);
  return nc;
}

static void mg_handle_udp_read(struct mg_connection *nc) {
  char *buf = (char *)malloc(MG_UDP_RECV_SIZE);
  if (buf == NULL) return;
  struct sockaddr_in sa;
  socklen_t sa_len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  ssize_t n = recvfrom(nc->sock, buf, MG_UDP_RECV_SIZE, 0, (struct sockaddr *)&sa, &sa_len);
  if (n < 0) {
    free(buf);
    return;
  }
  struct mg_connection *target = nc;
  if (nc->flags & MG_F_LISTENING) target = mg_udp_child(nc, &sa);
  if (target == NULL) {
    free(buf);
    return;
  }
  mg_recv_common(target, buf, (int)n, 1);
}

static void mg_write_to_socket(struct mg_connection *nc) {
  struct mbuf *io = &nc->send_mbuf;
  ssize_t n;
  if (nc->flags & MG_F_UDP) {
    n = sendto(nc->sock, io->buf, io->len, 0, (struct sockaddr *)&nc->sa, sizeof(nc->sa));
  } else {
    n = send(nc->sock, io->buf, io->len, MSG_NOSIGNAL);
    if (n < 0 && mg_is_error((int)n)) {
      nc->flags |= MG_F_CLOSE_IMMEDIATELY;
      return;
    }
  }
  DBG(("%p %d bytes -> %d", (void *)nc, (int)n, nc->sock));
  if (n > 0) {
    int sent = (int)n;
    mbuf_remove(io, (size_t)n);
    mg_call(nc, NULL, MG_EV_SEND, &sent);
  }
}

// Accepts one pending connection of listener `lc`.
static void mg_accept_conn(struct mg_connection *lc) {
  struct sockaddr_in sa;
  socklen_t sa_len = sizeof(sa);
  int sock = accept(lc->sock, (struct sockaddr *)&sa, &sa_len);
  if (sock == -1) {
    if (mg_is_error(-1)) DBG(("%p: failed to accept: %d", (void *)lc, errno));
    return;
  }
  struct mg_add_sock_opts opts;
  memset(&opts, 0, sizeof(opts));
  struct mg_connection *nc = mg_create_connection(lc->mgr, lc->handler, opts);
  if (nc == NULL) {
    close(sock);
    return;
  }
  nc->listener = lc;
  nc->proto_handler = lc->proto_handler;
  nc->user_data = lc->user_data;
  nc->recv_mbuf_limit = lc->recv_mbuf_limit;
  nc->iface = lc->iface;
  mg_add_conn(nc->mgr, nc);
  nc->iface->vtable->sock_set(nc, sock);
  nc->sa = sa;
  // Responses leave in several writes (file slices, a large frame drained over
  // polls); without this the last short write of each waits for the peer's
  // delayed ACK (Nagle's algorithm, RFC 1122 section 4.2.3.4), some 40 ms.
  int one = 1;
  setsockopt(nc->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  DBG(("%p %p %d", (void *)lc, (void *)nc, nc->sock));
  mg_call(nc, NULL, MG_EV_ACCEPT, &nc->sa);
}

void mg_mgr_handle_conn(struct mg_connection *nc, int fd_flags, double now) {
  if (fd_flags & MG_FD_CAN_READ) {
    if (nc->flags & MG_F_UDP) {
      mg_handle_udp_read(nc);
    } else if (nc->flags & MG_F_LISTENING) {
      mg_accept_conn(nc);  // one per poll, even when more are waiting
    } else {
      mg_handle_tcp_read(nc);
    }
  }

  if (nc->flags & MG_F_CLOSE_IMMEDIATELY) return;
  if ((fd_flags & MG_FD_CAN_WRITE) && nc->send_mbuf.len > 0) mg_write_to_socket(nc);

  if (nc->flags & MG_F_CLOSE_IMMEDIATELY) return;
  time_t now_seconds = (time_t)now;
  mg_call(nc, NULL, MG_EV_POLL, &now_seconds);

  if (nc->flags & MG_F_CLOSE_IMMEDIATELY) return;
  if (nc->ev_timer_time > 0 && now >= nc->ev_timer_time) {
    double due = nc->ev_timer_time;
    mg_call(nc, NULL, MG_EV_TIMER, &due);
    if (nc->ev_timer_time == due) nc->ev_timer_time = 0;  // unless the handler re-armed it
  }
}

/* ---- Control socket and broadcast -------------------------------------- */

static void mg_mgr_handle_ctl_sock(struct mg_mgr *mgr) {
  struct ctl_msg msg;
  ssize_t len = recv(mgr->ctl[1], (char *)&msg, sizeof(msg), 0);
  if (len <= 0) return;
  // Acknowledge at once: the broadcasting thread waits for this byte.
  ssize_t acked = send(mgr->ctl[1], "", 1, MSG_NOSIGNAL);
  (void)acked;
  DBG(("read %d from ctl socket", (int)len));
  if (len >= (ssize_t)sizeof(msg.callback) && msg.callback != NULL) {
    for (struct mg_connection *nc = mg_next(mgr, NULL); nc != NULL; nc = mg_next(mgr, nc)) {
      msg.callback(nc, MG_EV_POLL, msg.message);
    }
  }
}

void mg_broadcast(struct mg_mgr *mgr, mg_event_handler_t cb, void *data, size_t len) {
  struct ctl_msg msg;
  if (mgr->ctl[0] == -1 || data == NULL || len >= sizeof(msg.message)) return;
  msg.callback = cb;
  memcpy(msg.message, data, len);
  size_t total = sizeof(msg.callback) + len;
  if (send(mgr->ctl[0], (char *)&msg, total, MSG_NOSIGNAL) != (ssize_t)total) return;
  char ack;
  ssize_t n;
  do {
    n = recv(mgr->ctl[0], &ack, 1, 0);
  } while (n < 0 && errno == EINTR);
}

/* ---- The socket interface ---------------------------------------------- */

static void mg_socket_if_init(struct mg_iface *iface) {
  struct mg_mgr *mgr = iface->mgr;
  LOG(LL_DEBUG, ("%p using poll()", (void *)mgr));
  iface->data = calloc(1, sizeof(struct mg_socket_if_data));
  if (mgr->ctl[1] != -1) return;  // a second socket interface shares the pair
  for (int attempt = 0; attempt < MG_CTL_PAIR_ATTEMPTS; attempt++) {
    if (mg_socketpair(mgr->ctl, SOCK_DGRAM)) return;
  }
  LOG(LL_ERROR, ("cannot create the control socket pair: running without broadcast"));
}

static void mg_socket_if_free(struct mg_iface *iface) {
  struct mg_socket_if_data *d = (struct mg_socket_if_data *)iface->data;
  if (d != NULL) free(d->fds);
  free(d);
  iface->data = NULL;
}

static void mg_socket_if_add_conn(struct mg_connection *nc) {
  (void)nc;
}
static void mg_socket_if_remove_conn(struct mg_connection *nc) {
  (void)nc;
}
static void mg_socket_if_recved(struct mg_connection *nc, size_t len) {
  (void)nc;
  (void)len;
}

static int mg_socket_if_create_conn(struct mg_connection *nc) {
  (void)nc;
  return 1;
}

static void mg_socket_if_destroy_conn(struct mg_connection *nc) {
  if (nc->sock == -1) return;
  // A datagram child shares its listener's socket.
  if (!((nc->flags & MG_F_UDP) && nc->listener != NULL)) close(nc->sock);
  nc->sock = -1;
}

static void mg_socket_if_sock_set(struct mg_connection *nc, int sock) {
  mg_set_non_blocking_mode(sock);
  mg_set_close_on_exec(sock);
  nc->sock = sock;
  DBG(("%p %d", (void *)nc, sock));
}

static int mg_socket_if_listen(struct mg_connection *nc, struct sockaddr_in *sa, int type) {
  int on = 1;
  socklen_t len = sizeof(*sa);
  int sock = socket(AF_INET, type, 0);
  if (sock == -1) return errno != 0 ? errno : 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(sock, (struct sockaddr *)sa, len) != 0 ||
      (type == SOCK_STREAM && listen(sock, MG_LISTEN_BACKLOG) != 0) ||
      getsockname(sock, (struct sockaddr *)sa, &len) != 0) {
    int err = errno != 0 ? errno : 1;
    close(sock);
    return err;
  }
  mg_set_non_blocking_mode(sock);
  mg_socket_if_sock_set(nc, sock);
  return 0;
}

static int mg_socket_if_listen_tcp(struct mg_connection *nc, struct sockaddr_in *sa) {
  return mg_socket_if_listen(nc, sa, SOCK_STREAM);
}

static int mg_socket_if_listen_udp(struct mg_connection *nc, struct sockaddr_in *sa) {
  return mg_socket_if_listen(nc, sa, SOCK_DGRAM);
}

// This layer makes no outgoing connections; no call of the layer reaches
// these two. A connection handed here fails as a refused connect would.
static void mg_socket_if_connect_tcp(struct mg_connection *nc, const struct sockaddr_in *sa) {
  (void)sa;
  nc->err = EOPNOTSUPP;
}

static void mg_socket_if_connect_udp(struct mg_connection *nc) {
  nc->err = EOPNOTSUPP;
}

static void mg_socket_if_send(struct mg_connection *nc, const void *buf, size_t len) {
  mbuf_append(&nc->send_mbuf, buf, len);
}

static void mg_socket_if_get_conn_addr(struct mg_connection *nc, int remote,
                                       struct sockaddr_in *sa) {
  socklen_t slen = sizeof(*sa);
  memset(sa, 0, sizeof(*sa));
  if (remote) {
    getpeername(nc->sock, (struct sockaddr *)sa, &slen);
  } else {
    getsockname(nc->sock, (struct sockaddr *)sa, &slen);
  }
}

// The pollfd array of `iface` with room for `count` entries, or NULL when it
// cannot grow.
static struct pollfd *mg_socket_if_fds(struct mg_iface *iface, size_t count) {
  struct mg_socket_if_data *d = (struct mg_socket_if_data *)iface->data;
  if (d == NULL) {
    d = (struct mg_socket_if_data *)calloc(1, sizeof(*d));
    if (d == NULL) return NULL;
    iface->data = d;
  }
  if (count > d->cap) {
    size_t cap = d->cap < 16 ? 16 : d->cap;
    while (cap < count) cap *= 2;
    struct pollfd *fds = (struct pollfd *)realloc(d->fds, cap * sizeof(*fds));
    if (fds == NULL) return NULL;
    d->fds = fds;
    d->cap = cap;
  }
  return d->fds;
}

static time_t mg_socket_if_poll(struct mg_iface *iface, int timeout_ms) {
  struct mg_mgr *mgr = iface->mgr;
  struct mg_connection *nc, *tmp;
  double min_timer = 0;
  int num_timers = 0;

  // Slot 0 is the control socket; slot i is the i-th connection from `first`
  // (-1 when it is not watched). Connections pushed at the head later in
  // this poll come before `first` and wait for the next poll.
  struct mg_connection *first = mgr->active_connections;
  size_t count = 1;
  for (nc = first; nc != NULL; nc = nc->next) count++;
  struct pollfd *fds = mg_socket_if_fds(iface, count);
  if (fds == NULL) {
    LOG(LL_ERROR, ("out of memory for %d sockets: waiting without them", (int)count));
  } else {
    fds[0].fd = mgr->ctl[1];
    fds[0].events = POLLIN;
    fds[0].revents = 0;
  }

  size_t i = 1;
  for (nc = first; nc != NULL; nc = nc->next, i++) {
    if (fds != NULL) {
      short events = 0;
      if (nc->sock != -1) {
        if (nc->recv_mbuf.len < nc->recv_mbuf_limit && !(nc->flags & MG_F_RECV_EOF) &&
            !((nc->flags & MG_F_UDP) && nc->listener != NULL)) {
          events |= POLLIN;
        }
        if ((nc->flags & MG_F_CONNECTING) || nc->send_mbuf.len > 0) events |= POLLOUT;
      }
      fds[i].fd = events != 0 ? nc->sock : -1;
      fds[i].events = events;
      fds[i].revents = 0;
    }
    if (nc->ev_timer_time > 0) {
      if (num_timers == 0 || nc->ev_timer_time < min_timer) min_timer = nc->ev_timer_time;
      num_timers++;
    }
  }

  // A timer due sooner than the time-out shortens the wait.
  if (num_timers > 0) {
    double t = (min_timer - mg_time()) * 1000 + 1;
    if (t < timeout_ms) timeout_ms = t < 0 ? 0 : (int)t;
  }
  if (timeout_ms < 0) timeout_ms = 0;

  int num_ev = fds != NULL ? poll(fds, (nfds_t)count, timeout_ms) : poll(NULL, 0, timeout_ms);
  // EINTR or a failure counts as a poll without events: every connection
  // still gets MG_EV_POLL and its due timer.
  if (num_ev < 0) num_ev = 0;
  double now = mg_time();
  DBG(("poll @ %ld, num_ev=%d, timeout=%d", (long)now, num_ev, timeout_ms));

  if (num_ev > 0 && fds[0].fd != -1 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
    mg_mgr_handle_ctl_sock(mgr);
  }

  i = 1;
  for (nc = first; nc != NULL; nc = tmp, i++) {
    int fd_flags = 0;
    if (num_ev > 0 && nc->sock != -1 && fds[i].fd == nc->sock) {
      short ev = fds[i].events, rev = fds[i].revents;
      if ((ev & POLLIN) && (rev & (POLLIN | POLLHUP | POLLERR))) fd_flags |= MG_FD_CAN_READ;
      if ((ev & POLLOUT) && (rev & (POLLOUT | POLLHUP | POLLERR))) fd_flags |= MG_FD_CAN_WRITE;
      if ((ev & POLLOUT) && (rev & (POLLERR | POLLPRI))) fd_flags |= MG_FD_ERROR;
    }
    tmp = nc->next;
    mg_mgr_handle_conn(nc, fd_flags, now);
  }

  for (nc = mgr->active_connections; nc != NULL; nc = tmp) {
    tmp = nc->next;
    // An HTTP connection whose answer is still owed (MG_F_HOLD_INPUT) stays
    // open after the peer's end of stream until that answer has gone out (a
    // half-closed HTTP client still reads). A WebSocket peer that ended its
    // stream has left (RFC 6455 section 7.1.1).
    int owed = (nc->flags & MG_F_HOLD_INPUT) && !(nc->flags & MG_F_IS_WEBSOCKET);
    if ((nc->flags & MG_F_CLOSE_IMMEDIATELY) ||
        ((nc->flags & MG_F_SEND_AND_CLOSE) && nc->send_mbuf.len == 0 && !owed)) {
      mg_close_conn(nc);
    }
  }
  return (time_t)now;
}

#define MG_SOCKET_IFACE_VTABLE                                                                    \
  {                                                                                               \
    mg_socket_if_init, mg_socket_if_free, mg_socket_if_add_conn, mg_socket_if_remove_conn,        \
        mg_socket_if_poll, mg_socket_if_listen_tcp, mg_socket_if_listen_udp,                      \
        mg_socket_if_connect_tcp, mg_socket_if_connect_udp, mg_socket_if_send, mg_socket_if_send, \
        mg_socket_if_recved, mg_socket_if_create_conn, mg_socket_if_destroy_conn,                 \
        mg_socket_if_sock_set, mg_socket_if_get_conn_addr,                                        \
  }

const struct mg_iface_vtable mg_socket_iface_vtable = MG_SOCKET_IFACE_VTABLE;
const struct mg_iface_vtable mg_default_iface_vtable = MG_SOCKET_IFACE_VTABLE;
const struct mg_iface_vtable *mg_ifaces[] = {&mg_socket_iface_vtable};
int mg_num_ifaces = (int)(sizeof(mg_ifaces) / sizeof(mg_ifaces[0]));
