// Parser callbacks of a connection: they assemble the request record and
// refuse what the server does not serve. Every callback returns 0; a refusal
// makes a response and pauses the parser, and handle_input sends it.
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pm/http_con.h"
#include "pm/http_req.h"
#include "pm/http_res.h"

namespace pm {
namespace {

http_con_t* con_of(http_parser* p) { return static_cast<http_con_t*>(p->data); }

// Texts grow in 16-byte blocks: a text of length n lives in the smallest
// multiple of 16 that exceeds n.
size_t block_size(size_t n) { return (n | 15) + 1; }

bool is_ows(char ch) { return ch == ' ' || ch == '\t'; }

// A Transfer-Encoding value whose last coding is "chunked" (any case).
bool names_chunked_last(const char* value) {
  const char* start = strrchr(value, ',');
  start = start != nullptr ? start + 1 : value;
  while (is_ows(*start)) ++start;
  size_t len = strlen(start);
  while (len > 0 && is_ows(start[len - 1])) --len;
  return len == 7 && strncasecmp(start, "chunked", 7) == 0;
}

// A Content-Length value that is the decimal number n, white space around it
// allowed.
bool is_number(const char* value, uint64_t n) {
  while (is_ows(*value)) ++value;
  if (*value < '0' || *value > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(value, &end, 10);
  while (is_ows(*end)) ++end;
  return errno == 0 && *end == '\0' && v == n;
}

// The body is framed as the parser read the head. A handler sees the head
// through header(), which matches names exactly (ignoring case); the parser
// also takes "Transfer-Encoding " (a blank before the colon) as the real
// header. Both must see the same framing, or a handler and a proxy in front
// could each take a different body.
bool framing_agrees(const http_parser* p, const http_req_t* r) {
  const char* te = r->header("Transfer-Encoding");
  const bool chunked = (p->flags & F_CHUNKED) != 0;
  if ((te != nullptr) != (p->uses_transfer_encoding != 0)) return false;
  if (chunked != (te != nullptr && names_chunked_last(te))) return false;
  const char* cl = r->header("Content-Length");
  const bool has_length = (p->flags & F_CONTENTLENGTH) != 0;
  if ((cl != nullptr) != has_length) return false;
  return !has_length || is_number(cl, p->content_length);
}

}  // namespace

const http_parser_settings http_con_t::settings = {
    on_message_begin, on_url,
    nullptr,  // status: responses are never parsed
    on_header_field,  on_header_value, on_headers_complete, on_body, on_message_complete,
    nullptr,  // chunk header
    nullptr,  // chunk complete
};

void http_con_t::reject(int status) {
  res = new http_res_t(status);
  close_after_reply = true;
  http_parser_pause(&parser, 1);
}

bool http_con_t::new_text(char** slot, const char* at, size_t n) {
  char* text = static_cast<char*>(malloc(block_size(n)));
  if (text == nullptr) return false;
  memcpy(text, at, n);
  text[n] = '\0';
  *slot = text;
  piece_len = n;
  return true;
}

// A continuation always directly follows the piece it continues, so
// piece_len is the length of the text in *slot.
bool http_con_t::append_text(char** slot, const char* at, size_t m) {
  size_t n = piece_len;
  if ((n >> 4) != ((n + m) >> 4)) {
    char* grown = static_cast<char*>(realloc(*slot, block_size(n + m)));
    if (grown == nullptr) return false;
    *slot = grown;
  }
  memcpy(*slot + n, at, m);
  (*slot)[n + m] = '\0';
  piece_len = n + m;
  return true;
}

// Starts a new text at the end of the array or continues the last one. The
// array holds 4 slots, then doubles whenever it is full (a count of 4, 8,
// 16, ...), so thousands of tiny headers cost linear time.
bool http_con_t::add_piece(char*** array, size_t* count, bool starts_new, const char* at,
                           size_t n) {
  if (!starts_new && *count > 0) return append_text(&(*array)[*count - 1], at, n);
  const size_t used = *count;
  if (used == 0 || (used >= 4 && (used & (used - 1)) == 0)) {
    void* grown = realloc(*array, (used == 0 ? 4 : 2 * used) * sizeof(char*));
    if (grown == nullptr) return false;
    *array = static_cast<char**>(grown);
  }
  if (!new_text(&(*array)[*count], at, n)) return false;
  ++*count;
  return true;
}

int http_con_t::on_message_begin(http_parser* p) {
  http_con_t* c = con_of(p);
  delete c->req;  // normally already released after the previous reply
  c->req = new http_req_t();
  c->req->local = c->local_addr;
  c->req->client = c->peer_addr;
  return 0;
}

int http_con_t::on_url(http_parser* p, const char* at, size_t n) {
  http_con_t* c = con_of(p);
  bool ok = c->req->target == nullptr ? c->new_text(&c->req->target, at, n)
                                      : c->append_text(&c->req->target, at, n);
  if (!ok) c->reject(500);
  return 0;
}

int http_con_t::on_header_field(http_parser* p, const char* at, size_t n) {
  http_con_t* c = con_of(p);
  http_req_t* r = c->req;
  if (!c->add_piece(&r->names, &r->name_count, r->name_count == r->value_count, at, n)) {
    c->reject(500);
  }
  return 0;
}

int http_con_t::on_header_value(http_parser* p, const char* at, size_t n) {
  http_con_t* c = con_of(p);
  http_req_t* r = c->req;
  if (!c->add_piece(&r->values, &r->value_count, r->name_count > r->value_count, at, n)) {
    c->reject(500);
  }
  return 0;
}

// CONNECT, or an Upgrade header with a Connection header naming upgrade: the
// protocol is never switched. A head whose framing the header lookup does not
// see as the parser does is refused.
int http_con_t::on_headers_complete(http_parser* p) {
  http_con_t* c = con_of(p);
  if (p->upgrade) {
    c->reject(501);
  } else if (!framing_agrees(p, c->req)) {
    c->reject(400);
  }
  return 0;
}

int http_con_t::on_body(http_parser* p, const char* at, size_t n) {
  http_con_t* c = con_of(p);
  http_req_t* r = c->req;
  size_t limit = static_cast<size_t>(c->options->max_body_size);
  if (r->body_len + n >= limit) {
    c->reject(413);  // the rest of the body is never read
    return 0;
  }
  if (r->body_buf == nullptr) {
    // Sized by the limit, not by Content-Length, which the client controls.
    r->body_buf = static_cast<char*>(malloc(limit));
    if (r->body_buf == nullptr) {
      c->reject(500);
      return 0;
    }
  }
  memcpy(r->body_buf + r->body_len, at, n);
  r->body_len += n;
  return 0;
}

int http_con_t::on_message_complete(http_parser* p) {
  http_con_t* c = con_of(p);
  c->close_after_reply = !http_should_keep_alive(p);
  http_parser_pause(p, 1);
  c->req->method_name = http_method_str(static_cast<http_method>(p->method));
  return 0;  // handle_input queues the handler call
}

}  // namespace pm
