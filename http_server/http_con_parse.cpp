// Parser callbacks of a connection: they assemble the request record and
// refuse what the server does not serve. Every callback returns 0; a refusal
// makes a response and pauses the parser, and handle_input sends it.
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

// Starts a new text at the end of the array (grown 4 slots at a time) or
// continues the last one.
bool http_con_t::add_piece(char*** array, size_t* count, bool starts_new, const char* at,
                           size_t n) {
  if (!starts_new && *count > 0) return append_text(&(*array)[*count - 1], at, n);
  if (*count % 4 == 0) {
    void* grown = realloc(*array, (*count + 4) * sizeof(char*));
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
// protocol is never switched.
int http_con_t::on_headers_complete(http_parser* p) {
  if (p->upgrade) con_of(p)->reject(501);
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
