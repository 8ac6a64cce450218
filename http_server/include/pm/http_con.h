// One accepted connection of the embedded HTTP server.
//
// Created by a worker when it adopts a socket and released when its last
// pending callback has run (see `refs`). Every operation runs on the owning
// worker's loop thread, except work_cb, which runs the handler on a work-pool
// thread while the connection is paused (reading and the timer stopped, and
// the worker touching neither `req` nor `res`), so the connection takes no lock.
#pragma once

#include <http_parser.h>
#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pm/http_svc.h"

namespace pm {

struct http_con_t {
  http_parser parser;         // request mode; data points at this connection
  http_req_t* req = nullptr;  // being read or handled
  http_res_t* res = nullptr;  // being prepared or written
  uv_tcp_t tcp;
  uv_work_t work;
  uv_timer_t timer;  // serves the time-outs of waiting, receiving and replying
  char local_addr[64] = {};
  char peer_addr[64] = {};
  bool close_after_reply = false;
  // The 30 s count of the request being received runs: it starts at the
  // request's first bytes and further reads do not restart it.
  bool request_timer = false;
  // Pending callbacks that still touch this record: the two close callbacks
  // (from construction), a queued or running handler call, a pending write.
  uint32_t refs = 0;
  size_t piece_len = 0;  // length of the text the parser callbacks assemble
  char status_line[128] = {};
  int parse_pos = 0;  // first byte of read_buf the parser has not consumed
  int read_len = 0;   // bytes in read_buf from the last read
  char read_buf[16384];
  uv_buf_t reply[3] = {};  // status line, header text, body
  uv_write_t write_req;
  httpsvc_options* options;
  // The reply being written: its bytes not yet taken by the client (queued
  // in the loop or in the socket), and the loop time they last went down.
  size_t reply_left = 0;
  uint64_t reply_moved_at = 0;
  // The service that counts this connection among its open connections and
  // against its client address's share (peer), both given back at release;
  // null for a connection the service does not count.
  http_svc_t* counted_by = nullptr;
  http_peer_t peer;

  // Called on the loop's thread. Holds the two close-callback references.
  http_con_t(uv_loop_t* loop, httpsvc_options* options);
  http_con_t(const http_con_t&) = delete;
  http_con_t& operator=(const http_con_t&) = delete;

  // Takes ownership of a connected socket. On failure the socket is closed and
  // the connection closed (and so released).
  bool adopt(int fd);
  // Fills local_addr and peer_addr from the adopted socket ("" when unknown).
  void fill_addresses();
  void start_read();
  void stop_read();
  void handle_input();
  void send_reply();
  // Closes both handles; the connection is freed once `refs` reaches 0.
  void close();

  // Accepts on the listener thread and queues the socket for a worker.
  static void on_new_client(uv_stream_t* server, int status);
  // Adopts the queued sockets on a worker thread; at stop, closes everything.
  static void on_new_client(uv_async_t* wakeup);

  static void alloc_cb(uv_handle_t* h, size_t suggested, uv_buf_t* buf);
  static void read_cb(uv_stream_t* s, ssize_t nread, const uv_buf_t* buf);
  static void write_cb(uv_write_t* w, int status);
  static void timer_cb(uv_timer_t* t);
  // While a reply is written: closes the connection once the client has
  // taken none of it for 30 s.
  static void reply_timer_cb(uv_timer_t* t);
  static void close_cb(uv_handle_t* h);
  static void work_cb(uv_work_t* w);
  static void after_work_cb(uv_work_t* w, int status);

  static int on_message_begin(http_parser* p);
  static int on_url(http_parser* p, const char* at, size_t n);
  static int on_header_field(http_parser* p, const char* at, size_t n);
  static int on_header_value(http_parser* p, const char* at, size_t n);
  static int on_headers_complete(http_parser* p);
  static int on_body(http_parser* p, const char* at, size_t n);
  static int on_message_complete(http_parser* p);
  static const http_parser_settings settings;

 private:
  ~http_con_t() = default;  // only release() frees a connection
  // Drops one reference; frees the connection at 0 and then returns true.
  bool release();
  // Refuses the request being read: replies `status` and closes afterwards.
  void reject(int status);
  // Text assembly for the parser callbacks; false when memory ran out.
  bool new_text(char** slot, const char* at, size_t n);
  bool append_text(char** slot, const char* at, size_t n);
  bool add_piece(char*** array, size_t* count, bool starts_new, const char* at, size_t n);
  // Bytes of the reply the client has not taken yet.
  size_t unsent_bytes();
};

}  // namespace pm
