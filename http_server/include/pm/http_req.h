// The request record that a handler reads.
//
// Built by the connection's parser callbacks on the worker thread, then read by
// the handler on a work-pool thread while the connection is paused. Owned by
// the connection; the accessors are valid during the handler call.
#pragma once

#include <cstddef>

namespace pm {

struct http_req_t {
  const char* local;        // the connection's local address text
  const char* client;       // the connection's peer address text
  const char* method_name;  // static text from the parser's method table
  char* target;             // the raw request target, owned
  char** names;             // header names in arrival order, owned
  size_t name_count;
  char** values;  // header values, owned
  size_t value_count;
  char* body_buf;  // max_body_size bytes once a body byte arrived, owned
  size_t body_len;

  http_req_t();
  ~http_req_t();
  http_req_t(const http_req_t&) = delete;
  http_req_t& operator=(const http_req_t&) = delete;

  // "host:port", or "[host]:port" for an IPv6 client.
  const char* client_addr() const { return client; }
  // "GET", "PUT" and so on, as the parser spells them.
  const char* method() const { return method_name; }
  // The request target exactly as received (see http_url_t for decoding).
  const char* url() const { return target; }
  // The body bytes (not NUL-terminated), or null when no body byte arrived.
  const char* body() const { return body_buf; }
  size_t body_size() const { return body_len; }
  // The value of the first header named `name` (ASCII case ignored), or null.
  const char* header(char const* name) const;
};

}  // namespace pm
