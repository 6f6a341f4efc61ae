// A small HTTP/WebSocket server for the client tests: binds 127.0.0.1:0,
// prints "listening on 127.0.0.1:PORT", and answers
//   any request      200 with "method=…\nuri=…\nquery=…\nlength=…\n" and the body
//   /chunked         the same text as a chunked response
//   /error           mg_http_send_error 404 (connection closes)
//   /redirect        302 to /target
//   /bench           "ok" (two bytes), for the load benchmark
// and echoes WebSocket messages with their op code (text for reassembled
// ones). The text message "close-me" makes the server close with status 1000.
// Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "vlweb.h"

static volatile sig_atomic_t g_stop = 0;

static void OnSignal(int) {
  g_stop = 1;
}

static std::string Str(const mg_str &s) {
  return std::string(s.p, s.len);
}

static void Handler(mg_connection *nc, int ev, void *ev_data) {
  if (ev == MG_EV_HTTP_REQUEST) {
    auto *hm = static_cast<http_message *>(ev_data);
    if (mg_vcmp(&hm->uri, "/bench") == 0) {
      mg_send_head(nc, 200, 2, "Content-Type: text/plain");
      mg_send(nc, "ok", 2);
      return;
    }
    if (mg_vcmp(&hm->uri, "/error") == 0) {
      mg_http_send_error(nc, 404, nullptr);
      return;
    }
    if (mg_vcmp(&hm->uri, "/redirect") == 0) {
      mg_http_send_redirect(nc, 302, mg_mk_str("/target"), mg_mk_str_n(nullptr, 0));
      return;
    }
    std::string text = "method=" + Str(hm->method) + "\nuri=" + Str(hm->uri) +
                       "\nquery=" + Str(hm->query_string) +
                       "\nlength=" + std::to_string(hm->body.len) + "\n" + Str(hm->body);
    if (mg_vcmp(&hm->uri, "/chunked") == 0) {
      mg_send_head(nc, 200, -1, "Content-Type: text/plain");
      // Several chunks of uneven size, then the last one.
      for (size_t i = 0; i < text.size(); i += 7) {
        mg_send_http_chunk(nc, text.data() + i, std::min<size_t>(7, text.size() - i));
      }
      mg_send_http_chunk(nc, "", 0);
      return;
    }
    mg_send_head(nc, 200, (int64_t)text.size(), "Content-Type: text/plain");
    mg_send(nc, text.data(), (int)text.size());
  } else if (ev == MG_EV_WEBSOCKET_FRAME) {
    auto *wm = static_cast<websocket_message *>(ev_data);
    if (wm->size == 8 && memcmp(wm->data, "close-me", 8) == 0) {
      const unsigned char status[2] = {1000 >> 8, 1000 & 0xff};
      mg_send_websocket_frame(nc, WEBSOCKET_OP_CLOSE, status, sizeof(status));
      return;
    }
    int op = wm->flags & 0x0f;
    mg_send_websocket_frame(nc, op == WEBSOCKET_OP_CONTINUE ? WEBSOCKET_OP_TEXT : op, wm->data,
                            wm->size);
  }
}

int main() {
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  mg_mgr mgr;
  mg_mgr_init(&mgr, nullptr);
  mg_connection *lc = mg_bind(&mgr, "127.0.0.1:0", Handler);
  if (lc == nullptr) {
    fprintf(stderr, "cannot bind\n");
    return 1;
  }
  mg_set_protocol_http_websocket(lc);
  printf("listening on 127.0.0.1:%d\n", ntohs(lc->sa.sin_port));
  fflush(stdout);
  while (!g_stop) mg_mgr_poll(&mgr, 200);
  mg_mgr_free(&mgr);
  return 0;
}
