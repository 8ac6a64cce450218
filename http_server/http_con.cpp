// Connection life cycle: reading, the handler call, the reply and closing.
#include "pm/http_con.h"

#include <linux/sockios.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "pm/http_counters.h"
#include "pm/http_req.h"
#include "pm/http_res.h"

namespace pm {
namespace {

constexpr uint64_t kIdleTimeoutMs = 60000;     // waiting for a request
constexpr uint64_t kRequestTimeoutMs = 30000;  // from a request's first bytes
constexpr uint64_t kReplyStallMs = 30000;      // a reply the client takes nothing of
constexpr uint64_t kReplyCheckMs = 1000;       // how often a reply's progress is looked at

http_con_t* con_of(uv_handle_t* h) { return static_cast<http_con_t*>(h->data); }

// Writes "host:port" ("[host]:port" for IPv6) of the address into out[64];
// leaves "" when the address cannot be read or converted.
void address_text(int fd, bool peer, char* out) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return;
  char host[64], port[64];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  snprintf(out, 64, ss.ss_family == AF_INET6 ? "[%s]:%s" : "%s:%s", host, port);
}

}  // namespace

http_con_t::http_con_t(uv_loop_t* loop, httpsvc_options* opts) : options(opts) {
  phttpcon_created->fetch_add(1);
  http_parser_init(&parser, HTTP_REQUEST);
  parser.data = this;
  uv_tcp_init(loop, &tcp);
  uv_timer_init(loop, &timer);
  tcp.data = work.data = timer.data = write_req.data = this;
  refs = 2;
}

bool http_con_t::adopt(int fd) {
  if (uv_tcp_open(&tcp, fd) != 0) {
    ::close(fd);
    close();
    return false;
  }
  return true;
}

void http_con_t::fill_addresses() {
  uv_os_fd_t fd;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(&tcp), &fd) != 0) return;
  address_text(fd, false, local_addr);
  address_text(fd, true, peer_addr);
}

// A request already begun (pipelined behind the last reply) keeps its own
// count; otherwise the wait for the next request begins.
void http_con_t::start_read() {
  if (!request_timer) uv_timer_start(&timer, timer_cb, kIdleTimeoutMs, 0);
  uv_read_start(reinterpret_cast<uv_stream_t*>(&tcp), alloc_cb, read_cb);
}

void http_con_t::stop_read() {
  uv_timer_stop(&timer);
  uv_read_stop(reinterpret_cast<uv_stream_t*>(&tcp));
}

// The whole buffer is handed out every time: reading runs only while the
// parser has consumed every byte of the previous read.
void http_con_t::alloc_cb(uv_handle_t* h, size_t, uv_buf_t* buf) {
  http_con_t* c = con_of(h);
  *buf = uv_buf_init(c->read_buf, sizeof c->read_buf);
}

void http_con_t::read_cb(uv_stream_t* s, ssize_t nread, const uv_buf_t*) {
  http_con_t* c = con_of(reinterpret_cast<uv_handle_t*>(s));
  if (uv_is_closing(reinterpret_cast<uv_handle_t*>(s))) return;
  if (nread > 0) {
    c->parse_pos = 0;
    c->read_len = static_cast<int>(nread);
    c->handle_input();
  } else if (nread < 0) {
    c->close();  // end of stream or error: an unfinished request gets no reply
  }
}

void http_con_t::handle_input() {
  parse_pos += static_cast<int>(
      http_parser_execute(&parser, &settings, read_buf + parse_pos, read_len - parse_pos));
  switch (HTTP_PARSER_ERRNO(&parser)) {
    case HPE_OK:  // all consumed, request not complete yet
      // Counted from the request's first bytes, not from the latest ones: a
      // client trickling a byte now and then is closed like a stalled one.
      if (!request_timer) {
        request_timer = true;
        uv_timer_start(&timer, timer_cb, kRequestTimeoutMs, 0);
      }
      break;
    case HPE_PAUSED:
      request_timer = false;
      stop_read();
      // With a response already made, a callback refused the request.
      // Otherwise a request is complete and goes to the handler, queued only
      // now: once queued, the handler may set `res` on another thread.
      if (res != nullptr) {
        send_reply();
      } else {
        ++refs;
        uv_queue_work(tcp.loop, &work, work_cb, after_work_cb);
      }
      break;
    default:  // malformed, or a header section over the parser's limit
      request_timer = false;
      res = new http_res_t(400);
      close_after_reply = true;
      stop_read();
      send_reply();
      break;
  }
}

void http_con_t::work_cb(uv_work_t* w) {
  http_con_t* c = static_cast<http_con_t*>(w->data);
  http_handler_t handler = c->options->handler;
  // An exception must not leave this pool thread: it would end the process.
  try {
    c->res = handler != nullptr ? handler(c->req) : nullptr;
    if (c->res == nullptr) {
      c->res = new http_res_t(404);
      c->res->add_header("Content-Type", "text/plain");
      fprintf(c->res->body_fp(), "%s\r\n", "Not Found!");
    }
  } catch (...) {
    delete c->res;
    c->res = nullptr;
    try {
      c->res = new http_res_t(500);
    } catch (...) {
      // No memory even for that: the connection closes without a reply.
    }
  }
}

void http_con_t::after_work_cb(uv_work_t* w, int) {
  http_con_t* c = static_cast<http_con_t*>(w->data);
  if (c->release()) return;
  // Closed by the service stop while the handler ran: no reply.
  if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&c->tcp))) return;
  if (c->res == nullptr) {
    c->close();
    return;
  }
  c->send_reply();
}

void http_con_t::send_reply() {
  res->body.close();
  char date[64];
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &tm);
  char length[32];
  snprintf(length, sizeof length, "%zu", res->body.size);
  res->add_header("Server", "ulvo-watch");
  res->add_header("Date", date);
  res->add_header("Connection", close_after_reply ? "close" : "keep-alive");
  res->add_header("Content-Length", length);
  fputs("\r\n", res->headers.fp);
  res->headers.close();
  snprintf(status_line, sizeof status_line, "HTTP/%d.%d %d %s\r\n", parser.http_major,
           parser.http_minor, res->status, http_status_str(static_cast<http_status>(res->status)));

  reply[0] = uv_buf_init(status_line, static_cast<unsigned>(strlen(status_line)));
  reply[1] = uv_buf_init(res->headers.data, static_cast<unsigned>(res->headers.size));
  // A reply to HEAD announces its body's length but carries no body.
  const unsigned body_size = parser.method == HTTP_HEAD ? 0 : static_cast<unsigned>(res->body.size);
  reply[2] = uv_buf_init(res->body.data, body_size);
  ++refs;
  if (uv_write(&write_req, reinterpret_cast<uv_stream_t*>(&tcp), reply, 3, write_cb) != 0) {
    --refs;  // the close callbacks still hold theirs
    close();
    return;
  }
  // A client that never reads must not hold the connection for ever.
  reply_left = unsent_bytes();
  reply_moved_at = uv_now(tcp.loop);
  uv_timer_start(&timer, reply_timer_cb, kReplyCheckMs, kReplyCheckMs);
}

// Queued in the loop, plus unsent or unacknowledged in the socket: what
// goes down only when the client reads.
size_t http_con_t::unsent_bytes() {
  size_t left = uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(&tcp));
  uv_os_fd_t fd;
  int queued = 0;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(&tcp), &fd) == 0 &&
      ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) {
    left += static_cast<size_t>(queued);
  }
  return left;
}

void http_con_t::reply_timer_cb(uv_timer_t* t) {
  http_con_t* c = con_of(reinterpret_cast<uv_handle_t*>(t));
  const size_t left = c->unsent_bytes();
  const uint64_t now = uv_now(t->loop);
  if (left < c->reply_left) {
    c->reply_left = left;
    c->reply_moved_at = now;
  } else if (now - c->reply_moved_at >= kReplyStallMs) {
    c->close();
  }
}

void http_con_t::write_cb(uv_write_t* w, int status) {
  http_con_t* c = static_cast<http_con_t*>(w->data);
  if (c->release()) return;
  uv_timer_stop(&c->timer);  // the reply's time-out
  delete c->res;
  c->res = nullptr;
  delete c->req;
  c->req = nullptr;
  if (c->close_after_reply || status < 0) {
    c->close();
    return;
  }
  http_parser_pause(&c->parser, 0);
  // Bytes of a further request may have come with the earlier read.
  if (c->parse_pos < c->read_len) c->handle_input();
  if (HTTP_PARSER_ERRNO(&c->parser) == HPE_OK) c->start_read();
}

void http_con_t::timer_cb(uv_timer_t* t) { con_of(reinterpret_cast<uv_handle_t*>(t))->close(); }

void http_con_t::close() {
  if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&tcp))) return;
  uv_close(reinterpret_cast<uv_handle_t*>(&tcp), close_cb);
  uv_close(reinterpret_cast<uv_handle_t*>(&timer), close_cb);
}

void http_con_t::close_cb(uv_handle_t* h) { con_of(h)->release(); }

bool http_con_t::release() {
  if (--refs != 0) return false;
  if (counted_by != nullptr) {
    counted_by->open_connections.fetch_sub(1);
    http_give_peer_slot(counted_by, peer);
  }
  delete req;
  delete res;
  phttpcon_deleted->fetch_add(1);
  delete this;
  return true;
}

}  // namespace pm
