// The socket interface: the event loop over every connection of a manager,
// accept/read/write (file bodies with sendfile(2)), the control socket pair
// behind mg_broadcast, and socket addresses as text.
//
// The loop waits with epoll(7), level-triggered, so the kernel keeps the set
// of watched sockets and a pass costs in proportion to the sockets that are
// ready, not to those that are open. Socket numbers have no upper limit (a
// socket numbered 1024 or above is watched like any other). Readiness is
// reported as select would: a socket is read-ready when it is watched for
// reading and has data, end of stream or an error pending; write-ready
// likewise for writing. A socket watched for nothing is taken out of the set,
// so a hang-up pending on it cannot wake every wait.
//
// One pass, in order: the control socket; every ready connection (read or
// accept, write, MG_EV_POLL, MG_EV_TIMER); the busy connections that were not
// ready; once a second every other connection; then the closing sweep. The
// rule for MG_EV_POLL is in vlweb.h. Which connections are busy is kept on a
// list of their own, so an idle connection is not looked at between the
// once-a-second passes.
//
// Each connection has a small record of this interface (mgr_data): what is
// registered with epoll, its place on the busy list, the deadline hook, and
// the file region being sent after its send buffer.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "conn.h"

// Readiness flags handed to mg_mgr_handle_conn.
#define MG_FD_CAN_READ 1
#define MG_FD_CAN_WRITE 2
#define MG_FD_ERROR 4

// Listen backlog of TCP listeners: the system's cap, so that a burst of
// connects is queued rather than dropped.
#define MG_LISTEN_BACKLOG SOMAXCONN
// Most connections one listener accepts per pass; the rest wait one pass, so
// a connect storm cannot starve the connections already open.
#define MG_ACCEPTS_PER_PASS 64
// Most file bytes sent to one connection per writable pass: in practice what
// the socket takes, bounded so that one fast reader cannot hold the loop.
#define MG_SENDFILE_PER_PASS ((int64_t)8 * 1024 * 1024)
// Most file bytes one sendfile(2) call is asked for. TCP holds the socket
// lock for the whole call and processes the peer's ACKs queued meanwhile only
// when it lets go, so one call of megabytes stalls its own window: on
// loopback a 100 MiB download ran at 0.74-0.87 of nginx's rate in 8 MiB
// calls and 0.99-1.11 in 256 KiB ones.
#define MG_SENDFILE_PER_CALL ((int64_t)256 * 1024)
// An emptied receive buffer larger than this is given back, so a connection
// that once took a large body does not keep its memory while idle.
#define MG_RECV_KEEP_SIZE ((size_t)64 * 1024)
// Events taken from the kernel per wait.
#define MG_EPOLL_BATCH 256
// Attempts at creating a manager's control pair before running without it
// (mg_broadcast then does nothing). Failures here mean the process is out of
// descriptors or loopback is down; retrying for ever would hang start-up.
#define MG_CTL_PAIR_ATTEMPTS 5

// The interface's record of one connection (its mgr_data).
struct mg_sock_conn {
  struct mg_connection *nc;
  uint32_t watched;     // EPOLLIN/EPOLLOUT registered; 0 = not in the epoll set
  int busy;             // on the busy list
  int poked;            // gets MG_EV_POLL at the next pass (new, or changed by another)
  int write_blocked;    // the socket took less than offered; wait for write readiness
  int listener_paused;  // by mg_sock_pause_listener
  int limit_paused;     // by the loop: at the connection cap or out of descriptors
  int counted;          // an accepted connection, counted in the manager's limits
  size_t accounted;     // receive buffer size counted in mgr->recv_buffered
  int deadline_final;   // the deadline is the grace of a final answer: no event
  int accept_failing;   // a listener's accept failed for want of resources; logged once
  struct mg_sock_conn *paused_next;  // list of limit-paused listeners
  unsigned long born_pass, handled_pass, listed_pass;
  struct mg_sock_conn *busy_prev, *busy_next;
  double deadline;  // see mg_sock_set_deadline; 0 = none
  // File region sent after the send buffer (mg_sock_attach_file).
  int file_fd;  // -1 = none; the descriptor belongs to the caller
  int64_t file_off, file_left;
};

// The interface's private data.
struct mg_socket_if_data {
  int epfd;       // -1 while it could not be created
  int owns_ctl;   // this interface created the control pair and watches it
  int ctl_added;  // the control socket is in the epoll set
  struct epoll_event evs[MG_EPOLL_BATCH];
  struct mg_sock_conn *busy;    // list head
  struct mg_sock_conn *paused;  // listeners the loop stopped watching (limit_paused)
  // Connections looked at in this pass, for the closing sweep.
  struct mg_connection **listed;
  size_t listed_len, listed_cap;
  int list_overflow;  // an entry could not be stored: the sweep walks everything
  unsigned long pass;
  time_t last_tick;               // the second of the last everyone-pass
  struct mg_connection *current;  // connection whose turn is running, or NULL
  int everyone;                   // this pass is the once-a-second one
};

// One control message: the callback's address, then the payload.
struct ctl_msg {
  mg_event_handler_t callback;
  char message[MG_CTL_MSG_MESSAGE_SIZE];
};

static void mg_socket_if_init(struct mg_iface *iface);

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

/* ---- Connection records ------------------------------------------------- */

static int mg_is_socket_iface(const struct mg_iface *iface) {
  return iface != NULL && iface->vtable != NULL && iface->vtable->init == mg_socket_if_init;
}

static struct mg_sock_conn *mg_sc(const struct mg_connection *nc) {
  return mg_is_socket_iface(nc->iface) ? (struct mg_sock_conn *)nc->mgr_data : NULL;
}

static struct mg_socket_if_data *mg_sd(const struct mg_connection *nc) {
  return mg_is_socket_iface(nc->iface) ? (struct mg_socket_if_data *)nc->iface->data : NULL;
}

static int mg_is_udp_child(const struct mg_connection *nc) {
  return (nc->flags & MG_F_UDP) && nc->listener != NULL;
}

static int mg_recv_full(const struct mg_connection *nc) {
  return nc->recv_mbuf.len >= nc->recv_mbuf_limit;
}

static int mg_has_output(const struct mg_connection *nc, const struct mg_sock_conn *sc) {
  return nc->send_mbuf.len > 0 || (sc != NULL && sc->file_left > 0);
}

// The connection ends once its output is out: this end asked for that, or
// the peer ended its stream (see MG_F_RECV_EOF).
static int mg_ends_after_output(const struct mg_connection *nc) {
  return (nc->flags & (MG_F_SEND_AND_CLOSE | MG_F_RECV_EOF)) != 0;
}

// Events the connection should be watched for now.
static uint32_t mg_wanted_events(const struct mg_connection *nc, const struct mg_sock_conn *sc) {
  if (nc->sock == -1 || mg_is_udp_child(nc)) return 0;  // a child shares its listener's socket
  uint32_t ev = 0;
  if (!mg_recv_full(nc) && !(nc->flags & MG_F_RECV_EOF) && !sc->listener_paused &&
      !sc->limit_paused) {
    ev |= EPOLLIN;
  }
  if ((nc->flags & MG_F_CONNECTING) || mg_has_output(nc, sc)) ev |= EPOLLOUT;
  return ev;
}

// Busy connections are looked at on every pass: a timer is set, reading is
// paused on a full buffer (consumption is noticed there), a datagram child
// has output (it has no socket of its own to wait on), or it was poked.
static int mg_needs_busy(const struct mg_connection *nc, const struct mg_sock_conn *sc) {
  return sc->poked || nc->ev_timer_time > 0 || (nc->flags & MG_F_CONNECTING) ||
         (nc->sock != -1 && mg_recv_full(nc) && !(nc->flags & MG_F_RECV_EOF)) ||
         (mg_is_udp_child(nc) && nc->send_mbuf.len > 0);
}

static void mg_busy_insert(struct mg_socket_if_data *d, struct mg_sock_conn *sc) {
  if (sc->busy) return;
  sc->busy = 1;
  sc->busy_prev = NULL;
  sc->busy_next = d->busy;
  if (d->busy != NULL) d->busy->busy_prev = sc;
  d->busy = sc;
}

static void mg_busy_remove(struct mg_socket_if_data *d, struct mg_sock_conn *sc) {
  if (!sc->busy) return;
  if (sc->busy_prev != NULL) sc->busy_prev->busy_next = sc->busy_next;
  if (sc->busy_next != NULL) sc->busy_next->busy_prev = sc->busy_prev;
  if (d->busy == sc) d->busy = sc->busy_next;
  sc->busy = 0;
  sc->busy_prev = sc->busy_next = NULL;
}

// Brings the epoll registration in line with what the connection wants.
static void mg_sock_sync(struct mg_socket_if_data *d, struct mg_connection *nc,
                         struct mg_sock_conn *sc) {
  if (d->epfd == -1) return;
  uint32_t want = mg_wanted_events(nc, sc);
  if (want == sc->watched) return;
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = want;
  ev.data.ptr = sc;
  int op = want == 0 ? EPOLL_CTL_DEL : sc->watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(d->epfd, op, nc->sock, &ev) != 0) {
    LOG(LL_ERROR, ("%p epoll_ctl(%d) on %d: %d", (void *)nc, op, nc->sock, errno));
    if (op == EPOLL_CTL_DEL)
      want = 0;
    else
      return;
  }
  sc->watched = want;
}

// Remembers that the pass looked at `nc`, for the closing sweep.
static void mg_sock_list(struct mg_socket_if_data *d, struct mg_connection *nc,
                         struct mg_sock_conn *sc) {
  if (sc->listed_pass == d->pass) return;
  if (d->listed_len == d->listed_cap) {
    size_t cap = d->listed_cap < 64 ? 64 : d->listed_cap * 2;
    struct mg_connection **l = (struct mg_connection **)realloc(d->listed, cap * sizeof(*l));
    if (l == NULL) {
      d->list_overflow = 1;
      return;
    }
    d->listed = l;
    d->listed_cap = cap;
  }
  sc->listed_pass = d->pass;
  d->listed[d->listed_len++] = nc;
}

void mg_sock_touch(struct mg_connection *nc) {
  struct mg_sock_conn *sc = mg_sc(nc);
  struct mg_socket_if_data *d = mg_sd(nc);
  // The connection whose turn is running is brought up to date after it.
  if (sc == NULL || d == NULL || d->current == nc) return;
  sc->poked = 1;
  mg_busy_insert(d, sc);
}

void mg_sock_set_deadline(struct mg_connection *nc, double when) {
  struct mg_sock_conn *sc = mg_sc(nc);
  if (sc == NULL || sc->deadline_final) return;
  sc->deadline = when;
}

void mg_sock_pause_listener(struct mg_connection *lc, int paused) {
  struct mg_sock_conn *sc = mg_sc(lc);
  struct mg_socket_if_data *d = mg_sd(lc);
  if (sc == NULL || d == NULL) return;
  sc->listener_paused = paused != 0;
  mg_sock_sync(d, lc, sc);
}

// The loop stops watching listener `lc` until the manager is below its
// connection cap again (or, out of descriptors, until one is freed).
static void mg_sock_limit_pause(struct mg_socket_if_data *d, struct mg_connection *lc,
                                struct mg_sock_conn *sc) {
  if (sc->limit_paused) return;
  sc->limit_paused = 1;
  sc->paused_next = d->paused;
  d->paused = sc;
  mg_sock_sync(d, lc, sc);
}

// Watches the listeners the loop paused again, unless the cap still holds.
// One still out of descriptors fails its next accept and pauses again: at
// most one attempt per resumption, never a busy loop.
static void mg_sock_limit_resume(struct mg_socket_if_data *d, struct mg_mgr *mgr) {
  if (d->paused == NULL) return;
  if (mgr->limits.max_connections > 0 && mgr->num_accepted >= mgr->limits.max_connections) return;
  struct mg_sock_conn *sc = d->paused;
  d->paused = NULL;
  while (sc != NULL) {
    struct mg_sock_conn *next = sc->paused_next;
    sc->paused_next = NULL;
    sc->limit_paused = 0;
    mg_sock_sync(d, sc->nc, sc);
    sc = next;
  }
}

static void mg_sock_limit_forget(struct mg_socket_if_data *d, struct mg_sock_conn *sc) {
  if (!sc->limit_paused) return;
  for (struct mg_sock_conn **p = &d->paused; *p != NULL; p = &(*p)->paused_next) {
    if (*p == sc) {
      *p = sc->paused_next;
      break;
    }
  }
  sc->limit_paused = 0;
}

// Brings the manager's count of buffered bytes up to date with the
// connection's receive buffer.
static void mg_sock_account(struct mg_connection *nc, struct mg_sock_conn *sc) {
  if (!sc->counted || sc->accounted == nc->recv_mbuf.size) return;
  nc->mgr->recv_buffered = nc->mgr->recv_buffered - sc->accounted + nc->recv_mbuf.size;
  sc->accounted = nc->recv_mbuf.size;
}

int mg_sock_attach_file(struct mg_connection *nc, int fd, int64_t off, int64_t len) {
  struct mg_sock_conn *sc = mg_sc(nc);
  if (sc == NULL || nc->sock == -1 || (nc->flags & MG_F_UDP) || fd < 0 || len <= 0) return 0;
  sc->file_fd = fd;
  sc->file_off = off;
  sc->file_left = len;
  mg_sock_touch(nc);
  return 1;
}

int64_t mg_sock_file_left(const struct mg_connection *nc) {
  const struct mg_sock_conn *sc = mg_sc(nc);
  return sc != NULL && sc->file_fd != -1 ? sc->file_left : 0;
}

void mg_sock_detach_file(struct mg_connection *nc) {
  struct mg_sock_conn *sc = mg_sc(nc);
  if (sc == NULL) return;
  sc->file_fd = -1;
  sc->file_off = sc->file_left = 0;
}

/* ---- Reading, writing, accepting --------------------------------------- */

// Hands `len` bytes just added to the receive buffer to the handlers.
static void mg_recv_deliver(struct mg_connection *nc, int len) {
  nc->last_io_time = mg_pass_seconds(nc->mgr);
  mg_call(nc, NULL, MG_EV_RECV, &len);
}

void mg_recv_common(struct mg_connection *nc, void *buf, int len, int own) {
  if (nc->flags & MG_F_CLOSE_IMMEDIATELY) {
    DBG(("%p discarded %d bytes", (void *)nc, len));
    if (own) free(buf);
    return;
  }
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
  mg_recv_deliver(nc, len);
}

// Growing the receive buffer of accepted connection `nc` to hold `needed`
// bytes would pass the manager's budget. The buffer would grow as mbuf_append
// grows it (half again what it needs).
static int mg_recv_over_budget(const struct mg_connection *nc, size_t needed) {
  const struct mg_sock_conn *sc = mg_sc(nc);
  size_t max = nc->mgr->limits.max_buffered;
  if (max == 0 || sc == NULL || !sc->counted || needed <= nc->recv_mbuf.size) return 0;
  size_t grown = needed + needed / 2;
  size_t others = nc->mgr->recv_buffered - sc->accounted;
  return others > max || grown > max - others;
}

// One read of up to MG_TCP_RECV_SIZE bytes (less when the buffer's limit is
// near) with a single readv: first into the free room of the receive buffer,
// the rest into a scratch block that is then appended. Nothing is allocated
// while the buffer has room, and an idle connection's buffer stays as small
// as what it has received.
static void mg_handle_tcp_read(struct mg_connection *nc) {
  static char spill[MG_TCP_RECV_SIZE];  // the poll thread's only; copied out at once
  struct mbuf *io = &nc->recv_mbuf;
  if (io->len >= nc->recv_mbuf_limit) return;
  size_t room = nc->recv_mbuf_limit - io->len;
  size_t want = room < MG_TCP_RECV_SIZE ? room : MG_TCP_RECV_SIZE;
  size_t in_place = io->size - io->len;
  if (in_place > want) in_place = want;

  struct iovec iov[2];
  int cnt = 0;
  if (in_place > 0) iov[cnt++] = {io->buf + io->len, in_place};
  if (want > in_place) iov[cnt++] = {spill, want - in_place};
  ssize_t n = readv(nc->sock, iov, cnt);
  DBG(("%p %d bytes (PLAIN) <- %d", (void *)nc, (int)n, nc->sock));
  if (n > 0) {
    size_t direct = (size_t)n < in_place ? (size_t)n : in_place;
    size_t rest = (size_t)n - direct;
    if (rest > 0 && mg_recv_over_budget(nc, io->len + (size_t)n)) {
      LOG(LL_INFO, ("%p receive buffer would pass the budget of %zu bytes", (void *)nc,
                    nc->mgr->limits.max_buffered));
      mg_call(nc, NULL, MG_EV_OVER_BUDGET, NULL);
      if (!(nc->flags & (MG_F_SEND_AND_CLOSE | MG_F_CLOSE_IMMEDIATELY))) {
        nc->flags |= MG_F_CLOSE_IMMEDIATELY;
      }
      return;
    }
    io->len += direct;
    if (rest > 0 && mbuf_append(io, spill, rest) != rest) {
      LOG(LL_ERROR, ("%p out of memory, dropping connection", (void *)nc));
      nc->flags |= MG_F_CLOSE_IMMEDIATELY;
      return;
    }
    mg_recv_deliver(nc, (int)n);
  } else if (n == 0) {
    // The peer half-closed: what is queued still goes out, then we close. A
    // protocol decides for itself what the end means (see MG_F_RECV_EOF).
    nc->flags |= MG_F_RECV_EOF;
    if (nc->proto_handler == NULL) nc->flags |= MG_F_SEND_AND_CLOSE;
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
  opts.iface = lc->iface;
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
  char buf[MG_UDP_RECV_SIZE];
  struct sockaddr_in sa;
  socklen_t sa_len = sizeof(sa);
  memset(&sa, 0, sizeof(sa));
  ssize_t n = recvfrom(nc->sock, buf, sizeof(buf), 0, (struct sockaddr *)&sa, &sa_len);
  if (n < 0) return;
  struct mg_connection *target = nc;
  if (nc->flags & MG_F_LISTENING) target = mg_udp_child(nc, &sa);
  if (target == NULL) return;
  mg_recv_common(target, buf, (int)n, 0);
}

// Writes the send buffer, then the attached file region, as much as the
// socket takes, and reports the bytes with one MG_EV_SEND.
static void mg_write_to_socket(struct mg_connection *nc, struct mg_sock_conn *sc) {
  struct mbuf *io = &nc->send_mbuf;
  if (nc->flags & MG_F_UDP) {
    ssize_t n = sendto(nc->sock, io->buf, io->len, 0, (struct sockaddr *)&nc->sa, sizeof(nc->sa));
    if (n > 0) {
      int sent = (int)n;
      mbuf_remove(io, (size_t)n);
      mg_call(nc, NULL, MG_EV_SEND, &sent);
    }
    return;
  }
  int64_t total = 0;
  int blocked = 0;
  int file_follows = sc != NULL && sc->file_left > 0;
  if (io->len > 0) {
    // MSG_MORE lets a response head share its segment with the file's first bytes.
    ssize_t n = send(nc->sock, io->buf, io->len, MSG_NOSIGNAL | (file_follows ? MSG_MORE : 0));
    if (n < 0) {
      if (mg_is_error((int)n)) {
        nc->flags |= MG_F_CLOSE_IMMEDIATELY;
        return;
      }
      blocked = 1;
    } else {
      blocked = (size_t)n < io->len;
      mbuf_remove(io, (size_t)n);
      total += n;
    }
  }
  while (!blocked && file_follows && io->len == 0 && sc->file_left > 0 &&
         total < MG_SENDFILE_PER_PASS) {
    int64_t chunk = sc->file_left;
    if (chunk > MG_SENDFILE_PER_PASS - total) chunk = MG_SENDFILE_PER_PASS - total;
    if (chunk > MG_SENDFILE_PER_CALL) chunk = MG_SENDFILE_PER_CALL;
    off_t off = (off_t)sc->file_off;
    ssize_t n = sendfile(nc->sock, sc->file_fd, &off, (size_t)chunk);
    if (n > 0) {
      sc->file_off += n;
      sc->file_left -= n;
      total += n;
      blocked = n < chunk;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      blocked = errno != EINTR;
    } else {
      // The file ended before the length the head announced (it shrank
      // meanwhile) or could not be read, or the socket failed. The body is
      // short either way: only closing tells the peer, and a kept connection
      // would have it read the next response as the rest of this body.
      LOG(LL_DEBUG, ("%p file body ended %lld bytes short (%d)", (void *)nc,
                     (long long)sc->file_left, n < 0 ? errno : 0));
      nc->flags |= MG_F_CLOSE_IMMEDIATELY;
      return;
    }
  }
  if (sc != NULL) sc->write_blocked = blocked;
  DBG(("%p %lld bytes -> %d", (void *)nc, (long long)total, nc->sock));
  if (total > 0) {
    int sent = (int)total;
    mg_call(nc, NULL, MG_EV_SEND, &sent);
  }
}

// Accepts the pending connections of listener `lc`, up to MG_ACCEPTS_PER_PASS.
// A new connection is looked at from the next pass on.
static void mg_accept_conns(struct mg_connection *lc) {
  struct mg_socket_if_data *d = mg_sd(lc);
  struct mg_sock_conn *lsc = mg_sc(lc);
  struct mg_mgr *mgr = lc->mgr;
  for (int i = 0; i < MG_ACCEPTS_PER_PASS; i++) {
    if (mgr->limits.max_connections > 0 && mgr->num_accepted >= mgr->limits.max_connections) {
      // Level-triggered, a listener with pending connections would wake every
      // wait: unwatched, they wait in the backlog until a connection closes.
      LOG(LL_DEBUG, ("%p at the cap of %zu connections", (void *)lc, mgr->limits.max_connections));
      if (d != NULL && lsc != NULL) mg_sock_limit_pause(d, lc, lsc);
      return;
    }
    struct sockaddr_in sa;
    socklen_t sa_len = sizeof(sa);
    int sock = accept4(lc->sock, (struct sockaddr *)&sa, &sa_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock == -1) {
      int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: the listener stays readable, so
        // watching it would spin. It is watched again when a connection
        // closes, and tried once a second meanwhile.
        if (lsc == NULL || !lsc->accept_failing) {
          LOG(LL_ERROR, ("%p cannot accept: %s", (void *)lc, strerror(err)));
        }
        if (d != NULL && lsc != NULL) {
          lsc->accept_failing = 1;
          mg_sock_limit_pause(d, lc, lsc);
        }
      } else if (mg_is_error(-1)) {
        DBG(("%p: failed to accept: %d", (void *)lc, err));
      }
      return;
    }
    if (lsc != NULL) lsc->accept_failing = 0;
    struct mg_add_sock_opts opts;
    memset(&opts, 0, sizeof(opts));
    opts.iface = lc->iface;
    struct mg_connection *nc = mg_create_connection(lc->mgr, lc->handler, opts);
    if (nc == NULL) {
      close(sock);
      continue;
    }
    nc->listener = lc;
    nc->proto_handler = lc->proto_handler;
    nc->user_data = lc->user_data;
    nc->recv_mbuf_limit = lc->recv_mbuf_limit;
    nc->sock = sock;
    nc->sa = sa;
    struct mg_sock_conn *sc = mg_sc(nc);
    if (sc != NULL && d != NULL) sc->born_pass = d->pass;
    if (sc != NULL) {
      sc->counted = 1;
      mgr->num_accepted++;
    }
    mg_add_conn(nc->mgr, nc);
    // Responses leave in several writes (a head before a file, a large frame
    // drained over passes); without this the last short write of each waits
    // for the peer's delayed ACK (Nagle's algorithm, RFC 1122 section
    // 4.2.3.4), some 40 ms.
    int one = 1;
    setsockopt(nc->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    DBG(("%p %p %d", (void *)lc, (void *)nc, nc->sock));
    mg_call(nc, NULL, MG_EV_ACCEPT, &nc->sa);
    if (d != NULL && sc != NULL) mg_sock_list(d, nc, sc);  // its handler may have closed it
  }
}

void mg_mgr_handle_conn(struct mg_connection *nc, int fd_flags, double now) {
  struct mg_sock_conn *sc = mg_sc(nc);
  if (sc != NULL) sc->poked = 0;

  if (fd_flags & MG_FD_CAN_READ) {
    if (nc->flags & MG_F_UDP) {
      mg_handle_udp_read(nc);
    } else if (nc->flags & MG_F_LISTENING) {
      mg_accept_conns(nc);
    } else if (!(nc->flags & MG_F_CLOSE_IMMEDIATELY)) {
      mg_handle_tcp_read(nc);
    }
  }

  if (nc->flags & MG_F_CLOSE_IMMEDIATELY) return;
  // Output is tried at once, in the same pass as the handler that queued it,
  // unless the socket was full last time and has not become writable since.
  if (nc->sock != -1 && mg_has_output(nc, sc) && !(nc->flags & MG_F_CONNECTING) &&
      ((fd_flags & MG_FD_CAN_WRITE) || sc == NULL || !sc->write_blocked)) {
    mg_write_to_socket(nc, sc);
  }

  if (nc->flags & MG_F_CLOSE_IMMEDIATELY) return;
  time_t now_seconds = (time_t)now;
  mg_call(nc, NULL, MG_EV_POLL, &now_seconds);

  if (nc->flags & MG_F_CLOSE_IMMEDIATELY) return;
  if (nc->ev_timer_time > 0 && now >= nc->ev_timer_time) {
    double due = nc->ev_timer_time;
    mg_call(nc, NULL, MG_EV_TIMER, &due);
    if (nc->ev_timer_time == due) nc->ev_timer_time = 0;  // unless the handler re-armed it
  }
  if (nc->recv_mbuf.len == 0 && nc->recv_mbuf.size > MG_RECV_KEEP_SIZE) mbuf_free(&nc->recv_mbuf);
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

// Creates the epoll set and registers what already exists (the control
// socket, connections added while it could not be created). 1 on success.
static int mg_socket_if_open_epoll(struct mg_iface *iface) {
  struct mg_socket_if_data *d = (struct mg_socket_if_data *)iface->data;
  if (d->epfd != -1) return 1;
  d->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (d->epfd == -1) return 0;
  struct mg_mgr *mgr = iface->mgr;
  if (d->owns_ctl && mgr->ctl[1] != -1) {
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.ptr = NULL;  // marks the control socket
    d->ctl_added = epoll_ctl(d->epfd, EPOLL_CTL_ADD, mgr->ctl[1], &ev) == 0;
  }
  for (struct mg_connection *nc = mgr->active_connections; nc != NULL; nc = nc->next) {
    struct mg_sock_conn *sc = nc->iface == iface ? mg_sc(nc) : NULL;
    if (sc == NULL) continue;
    sc->watched = 0;
    mg_sock_sync(d, nc, sc);
  }
  return 1;
}

static void mg_socket_if_init(struct mg_iface *iface) {
  struct mg_mgr *mgr = iface->mgr;
  LOG(LL_DEBUG, ("%p using epoll()", (void *)mgr));
  struct mg_socket_if_data *d = (struct mg_socket_if_data *)calloc(1, sizeof(*d));
  iface->data = d;
  if (d == NULL) {
    LOG(LL_ERROR, ("out of memory for the socket interface"));
    return;
  }
  d->epfd = -1;
  if (mgr->ctl[1] == -1) {  // a second socket interface shares the pair
    for (int attempt = 0; attempt < MG_CTL_PAIR_ATTEMPTS && mgr->ctl[1] == -1; attempt++) {
      mg_socketpair(mgr->ctl, SOCK_DGRAM);
    }
    if (mgr->ctl[1] == -1) {
      LOG(LL_ERROR, ("cannot create the control socket pair: running without broadcast"));
    } else {
      d->owns_ctl = 1;
    }
  }
  if (!mg_socket_if_open_epoll(iface)) {
    // Retried at every pass; until then the loop only sleeps and runs timers.
    LOG(LL_ERROR, ("cannot create the epoll set: %d", errno));
  }
}

static void mg_socket_if_free(struct mg_iface *iface) {
  struct mg_socket_if_data *d = (struct mg_socket_if_data *)iface->data;
  if (d != NULL) {
    if (d->epfd != -1) close(d->epfd);
    free(d->listed);
  }
  free(d);
  iface->data = NULL;
}

static void mg_socket_if_add_conn(struct mg_connection *nc) {
  struct mg_sock_conn *sc = mg_sc(nc);
  struct mg_socket_if_data *d = mg_sd(nc);
  if (sc == NULL || d == NULL) return;
  mg_sock_sync(d, nc, sc);
  // A new connection gets its MG_EV_POLL at the next pass.
  sc->poked = 1;
  mg_busy_insert(d, sc);
}

static void mg_socket_if_remove_conn(struct mg_connection *nc) {
  (void)nc;
}

// Consumption shows on the next look at the connection: one whose reading
// was paused on a full buffer is busy, and is looked at on every pass.
static void mg_socket_if_recved(struct mg_connection *nc, size_t len) {
  (void)nc;
  (void)len;
}

static int mg_socket_if_create_conn(struct mg_connection *nc) {
  struct mg_sock_conn *sc = (struct mg_sock_conn *)calloc(1, sizeof(*sc));
  if (sc == NULL) return 0;
  sc->nc = nc;
  sc->file_fd = -1;
  nc->mgr_data = sc;
  return 1;
}

// Takes the socket out of the epoll set before closing it: a copy of the
// descriptor in a child process would otherwise keep the registration, and
// its events, alive. Frees the connection's record; safe to call twice.
static void mg_socket_if_destroy_conn(struct mg_connection *nc) {
  struct mg_sock_conn *sc = mg_sc(nc);
  struct mg_socket_if_data *d = mg_sd(nc);
  if (sc != NULL) {
    if (sc->counted) {
      nc->mgr->num_accepted--;
      nc->mgr->recv_buffered -= sc->accounted;
    }
    if (d != NULL) {
      if (sc->watched != 0 && d->epfd != -1 && nc->sock != -1) {
        epoll_ctl(d->epfd, EPOLL_CTL_DEL, nc->sock, NULL);
      }
      mg_busy_remove(d, sc);
      mg_sock_limit_forget(d, sc);
      if (d->current == nc) d->current = NULL;
    }
    free(sc);
    nc->mgr_data = NULL;
  }
  if (nc->sock == -1) return;
  // A datagram child shares its listener's socket.
  if (!mg_is_udp_child(nc)) close(nc->sock);
  nc->sock = -1;
  // A slot (and a descriptor) is free: a waiting client is taken at once.
  if (d != NULL) mg_sock_limit_resume(d, nc->mgr);
}

static void mg_socket_if_sock_set(struct mg_connection *nc, int sock) {
  mg_set_non_blocking_mode(sock);
  mg_set_close_on_exec(sock);
  nc->sock = sock;
  struct mg_sock_conn *sc = mg_sc(nc);
  struct mg_socket_if_data *d = mg_sd(nc);
  if (sc != NULL && d != NULL) mg_sock_sync(d, nc, sc);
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
  mg_sock_touch(nc);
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

// The connection's deadline has passed: its protocol answers (a 408), or it
// is closed; a final answer gets a grace period, then the close.
static void mg_sock_deadline_passed(struct mg_connection *nc, struct mg_sock_conn *sc, double now) {
  double due = sc->deadline;
  sc->deadline = 0;
  if (sc->deadline_final) {
    DBG(("%p final answer not taken in time", (void *)nc));
    nc->flags |= MG_F_CLOSE_IMMEDIATELY;
    return;
  }
  mg_call(nc, NULL, MG_EV_DEADLINE, &due);
  if (nc->flags & MG_F_CLOSE_IMMEDIATELY) return;
  if (mg_ends_after_output(nc)) {
    sc->deadline = now + MG_DEADLINE_GRACE_SECONDS;
    sc->deadline_final = 1;
  } else if (sc->deadline <= now) {
    nc->flags |= MG_F_CLOSE_IMMEDIATELY;
  }
}

// One connection's turn in a pass.
static void mg_sock_turn(struct mg_socket_if_data *d, struct mg_connection *nc,
                         struct mg_sock_conn *sc, int fd_flags, double now) {
  sc->handled_pass = d->pass;
  mg_sock_list(d, nc, sc);
  d->current = nc;
  if (d->everyone && sc->deadline > 0 && now >= sc->deadline) mg_sock_deadline_passed(nc, sc, now);
  mg_mgr_handle_conn(nc, fd_flags, now);
  d->current = NULL;
  if (mg_sc(nc) == sc) mg_sock_account(nc, sc);
}

// After a pass: closes what is due to close, and brings the epoll set and
// the busy list up to date for the rest.
static void mg_sock_settle(struct mg_socket_if_data *d, struct mg_connection *nc) {
  struct mg_sock_conn *sc = mg_sc(nc);
  // An HTTP connection whose answer is still owed (MG_F_HOLD_INPUT) stays
  // open after the peer's end of stream until that answer has gone out (a
  // half-closed HTTP client still reads); the answer's mg_send brings it back
  // to the loop. A WebSocket peer that ended its stream has left (RFC 6455
  // section 7.1.1).
  int owed = (nc->flags & MG_F_HOLD_INPUT) && !(nc->flags & MG_F_IS_WEBSOCKET);
  if ((nc->flags & MG_F_CLOSE_IMMEDIATELY) ||
      (mg_ends_after_output(nc) && !mg_has_output(nc, sc) && !owed)) {
    mg_close_conn(nc);
    return;
  }
  if (sc == NULL) return;
  mg_sock_sync(d, nc, sc);
  if (mg_needs_busy(nc, sc)) {
    mg_busy_insert(d, sc);
  } else {
    mg_busy_remove(d, sc);
  }
}

static time_t mg_socket_if_poll(struct mg_iface *iface, int timeout_ms) {
  struct mg_mgr *mgr = iface->mgr;
  struct mg_socket_if_data *d = (struct mg_socket_if_data *)iface->data;
  if (d == NULL) {
    poll(NULL, 0, timeout_ms < 0 ? 0 : timeout_ms);
    return (time_t)mg_time();
  }
  d->pass++;
  d->listed_len = 0;
  d->list_overflow = 0;
  if (d->epfd == -1) mg_socket_if_open_epoll(iface);

  // Busy connections: their interest may have changed outside any turn, and
  // the nearest timer shortens the wait.
  double min_timer = 0;
  for (struct mg_sock_conn *sc = d->busy; sc != NULL; sc = sc->busy_next) {
    mg_sock_sync(d, sc->nc, sc);
    double t = sc->nc->ev_timer_time;
    if (t > 0 && (min_timer == 0 || t < min_timer)) min_timer = t;
  }
  if (min_timer > 0) {
    double t = (min_timer - mg_time()) * 1000 + 1;
    if (t < timeout_ms) timeout_ms = t < 0 ? 0 : (int)t;
  }
  if (timeout_ms < 0) timeout_ms = 0;

  int num_ev = d->epfd != -1 ? epoll_wait(d->epfd, d->evs, MG_EPOLL_BATCH, timeout_ms)
                             : poll(NULL, 0, timeout_ms);
  // EINTR or a failure counts as a pass without events.
  if (num_ev < 0) num_ev = 0;
  double now = mg_time();
  mgr->pass_time = now;
  int everyone = (time_t)now != d->last_tick;
  if (everyone) d->last_tick = (time_t)now;
  d->everyone = everyone;
  // Listeners paused for want of descriptors are retried once a second:
  // descriptors held elsewhere (logs, components) may have been given back.
  if (everyone) mg_sock_limit_resume(d, mgr);
  DBG(("poll @ %ld, num_ev=%d, timeout=%d", (long)now, num_ev, timeout_ms));

  for (int i = 0; i < num_ev; i++) {
    if (d->evs[i].data.ptr != NULL) continue;
    mg_mgr_handle_ctl_sock(mgr);
    // The callback may have changed any connection: all are settled.
    for (struct mg_connection *nc = mgr->active_connections; nc != NULL; nc = nc->next) {
      struct mg_sock_conn *sc = nc->iface == iface ? mg_sc(nc) : NULL;
      if (sc != NULL) mg_sock_list(d, nc, sc);
    }
  }

  for (int i = 0; i < num_ev; i++) {
    struct mg_sock_conn *sc = (struct mg_sock_conn *)d->evs[i].data.ptr;
    if (sc == NULL) continue;
    struct mg_connection *nc = sc->nc;
    uint32_t rev = d->evs[i].events, ev = sc->watched;
    int fd_flags = 0;
    if ((ev & EPOLLIN) && (rev & (EPOLLIN | EPOLLHUP | EPOLLERR))) fd_flags |= MG_FD_CAN_READ;
    if ((ev & EPOLLOUT) && (rev & (EPOLLOUT | EPOLLHUP | EPOLLERR))) fd_flags |= MG_FD_CAN_WRITE;
    if ((ev & EPOLLOUT) && (rev & (EPOLLERR | EPOLLPRI))) fd_flags |= MG_FD_ERROR;
    if (fd_flags & MG_FD_CAN_WRITE) sc->write_blocked = 0;
    mg_sock_turn(d, nc, sc, fd_flags, now);
  }

  // Busy connections that were not ready; connections made in this pass
  // wait for the next.
  struct mg_sock_conn *next;
  for (struct mg_sock_conn *sc = d->busy; sc != NULL; sc = next) {
    next = sc->busy_next;
    if (sc->handled_pass == d->pass || sc->born_pass == d->pass) continue;
    mg_sock_turn(d, sc->nc, sc, 0, now);
  }

  // Once a second, everyone: MG_EV_POLL for the protocols' slow clocks
  // (WebSocket pings), the deadlines, and flags set from outside any turn.
  if (everyone || d->list_overflow) {
    for (struct mg_connection *nc = mgr->active_connections; nc != NULL; nc = nc->next) {
      struct mg_sock_conn *sc = nc->iface == iface ? mg_sc(nc) : NULL;
      if (sc == NULL || sc->handled_pass == d->pass || sc->born_pass == d->pass) continue;
      mg_sock_turn(d, nc, sc, 0, now);
    }
  }

  if (d->list_overflow) {
    struct mg_connection *nc, *tmp;
    for (nc = mgr->active_connections; nc != NULL; nc = tmp) {
      tmp = nc->next;
      if (nc->iface == iface) mg_sock_settle(d, nc);
    }
  } else {
    // Closing may list more (a close handler changing another connection).
    for (size_t i = 0; i < d->listed_len; i++) mg_sock_settle(d, d->listed[i]);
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
