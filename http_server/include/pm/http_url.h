// Parsing of a request target into a decoded path, fragment and query pairs.
//
// A plain value owned by its creator, usually a handler's local object; used by
// one thread.
#pragma once

namespace pm {

struct http_url_t {
  char* path_;      // decoded; null when the target was rejected
  char* fragment_;  // decoded; null when absent or empty
  char** pairs_;    // decoded name, value, name, value ... in query order
  int pair_count;

  // Never fails outright: a target the URL parser rejects leaves every field
  // null. Throws std::bad_alloc when memory runs out.
  explicit http_url_t(char const* target);
  ~http_url_t();
  http_url_t(const http_url_t&) = delete;
  http_url_t& operator=(const http_url_t&) = delete;

  // The decoded path: "" when the target has none, null when it was rejected.
  const char* path() const { return path_; }
  // The decoded value of the first pair whose decoded name equals `name`
  // byte for byte, or null.
  const char* param(char const* name) const;

 private:
  void clear();
};

}  // namespace pm
