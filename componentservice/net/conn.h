// The manager's and the socket interface's internals: connection setup and
// teardown, layer-private flags and events, and the socket interface's calls
// for the protocols above it. The lowest of the layer's private headers: it
// includes nothing of the protocols; never included outside
// componentservice/net/.
#ifndef VLWEB_CONN_H
#define VLWEB_CONN_H

#include "vlweb.h"

/* ---- Manager and connections (manager.cpp) ----------------------------- */

// Layer-private flag: the peer ended its stream. Such a socket is no longer
// watched for reading: end of stream stays readable for ever, so watching it
// would turn every wait into a busy loop until the queued output drains. Bit
// 4 is outside both flag masks, so no handler or option can change it.
// A connection with this flag closes once its output is out, as with
// MG_F_SEND_AND_CLOSE, which the socket interface sets beside it only on a
// connection without a protocol: a protocol handler reads this flag and
// decides what the end means (HTTP still answers the requests that came
// before it; WebSocket takes it for the peer's leaving), so that
// MG_F_SEND_AND_CLOSE on its connections always means this end's choice.
#define MG_F_RECV_EOF (1UL << 4)

// Layer-private events, delivered to the protocol handler (or, without
// one, the application's) by the socket interface; the HTTP layer answers
// them and passes neither on. A connection whose handler sets neither close
// flag nor (for MG_EV_DEADLINE) a new deadline is closed at once.
// - MG_EV_DEADLINE (double *: the deadline): the time set with
//   mg_sock_set_deadline has passed.
// - MG_EV_OVER_BUDGET (NULL): the bytes just read would have grown the
//   receive buffer past the manager's max_buffered; they were dropped.
#define MG_EV_DEADLINE 90
#define MG_EV_OVER_BUDGET 91

// A zero-filled connection of `mgr` set up from the options, or NULL (with the
// failure text stored through opts.error_string).
struct mg_connection *mg_create_connection(struct mg_mgr *mgr, mg_event_handler_t callback,
                                           struct mg_add_sock_opts opts);
void mg_add_conn(struct mg_mgr *mgr, struct mg_connection *c);  // push at the head
void mg_remove_conn(struct mg_connection *c);                   // unlink
// Unlinks, closes the socket, delivers MG_EV_CLOSE, destroys.
void mg_close_conn(struct mg_connection *conn);
void mg_destroy_conn(struct mg_connection *conn);
// When the current loop pass woke (the clock before the first pass), and
// its second: exact enough for time-outs counted in seconds, and no clock
// read per event.
double mg_pass_time(const struct mg_mgr *mgr);
time_t mg_pass_seconds(const struct mg_mgr *mgr);

/* ---- Socket interface and poll loop (sock.cpp) ------------------------- */

// Handles one connection's readiness: accept/read, write, MG_EV_POLL, MG_EV_TIMER.
void mg_mgr_handle_conn(struct mg_connection *nc, int fd_flags, double now);
// The loop looks at `nc` in its next pass and delivers MG_EV_POLL to it: for
// changes made outside the connection's own turn (output queued, a timer set).
// mg_send and mg_set_timer call it; no-op for other interfaces.
void mg_sock_touch(struct mg_connection *nc);
// Sends `len` bytes of file `fd` from offset `off` once the send buffer has
// drained, with sendfile(2), as much as the socket takes per writable pass.
// The descriptor stays the caller's. A file that ends before `len` bytes
// (it shrank meanwhile) or fails closes the connection: the body is short and
// only the close can tell the peer. 0 when the connection has no socket of
// this interface (the caller then sends the bytes itself).
int mg_sock_attach_file(struct mg_connection *nc, int fd, int64_t off, int64_t len);
// Bytes of the attached file not yet sent (0 when none is attached).
int64_t mg_sock_file_left(const struct mg_connection *nc);
void mg_sock_detach_file(struct mg_connection *nc);
// Time limit of a connection: past `when` (absolute, mg_time seconds; 0 =
// none), checked in the once-a-second pass, so up to a second late, the
// connection gets MG_EV_DEADLINE. When its handler then starts a final answer
// (MG_F_SEND_AND_CLOSE), that answer has MG_DEADLINE_GRACE_SECONDS to leave
// before the connection is closed regardless.
void mg_sock_set_deadline(struct mg_connection *nc, double when);
#define MG_DEADLINE_GRACE_SECONDS 10
// Stops (paused 1) or resumes (0) watching listener `lc` for connections; a
// paused listener's pending connections wait in the kernel's backlog. The
// loop also stops watching listeners by itself while the manager is at its
// connection cap or out of descriptors; either pause keeps it unwatched.
void mg_sock_pause_listener(struct mg_connection *lc, int paused);
// Appends received bytes (adopting `buf` when own and the buffer is empty) and
// delivers MG_EV_RECV; discards them on a connection closing immediately.
void mg_recv_common(struct mg_connection *nc, void *buf, int len, int own);

#endif  // VLWEB_CONN_H
