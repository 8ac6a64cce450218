// The response record that a handler returns.
//
// Created with new by the handler (or by the connection for its own error
// replies) and then owned by the connection, which finishes the header text,
// writes it and deletes it. Used by one thread at a time.
#pragma once

#include <cstdio>

namespace pm {

// A growing in-memory text written through a stdio stream.
struct http_membuf_t {
  FILE* fp = nullptr;  // open until close(); writes go here
  size_t size = 0;     // valid after close()
  char* data = nullptr;

  // Opens the stream; throws std::bad_alloc when that fails.
  void open();
  // Fixes data and size; harmless when already closed.
  void close();
  ~http_membuf_t();
};

struct http_res_t {
  const int status;
  http_membuf_t headers;  // "Name: value\r\n" lines
  http_membuf_t body;

  // A response with that status code and empty headers and body.
  explicit http_res_t(int status);
  ~http_res_t();
  http_res_t(const http_res_t&) = delete;
  http_res_t& operator=(const http_res_t&) = delete;

  // Appends "name: value\r\n"; returns what fprintf returns. Server, Date,
  // Connection and Content-Length are added by the connection, not here.
  int add_header(char const* name, char const* value);
  // The body stream: write the body with stdio and leave it open.
  FILE* body_fp() const { return body.fp; }
};

}  // namespace pm
