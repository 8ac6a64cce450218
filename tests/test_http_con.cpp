// Connection behaviour of the embedded HTTP server, seen from real clients on
// loopback: reply format, keep-alive, pipelining, split reads, limits, errors
// and time-outs.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pm/http_con.h"
#include "pm/http_req.h"
#include "test_http_support.h"

using pm_test::body_of;
using pm_test::header_of;
using pm_test::RawClient;
using pm_test::TestServer;

namespace {

std::string or_null(const char* s) { return s != nullptr ? s : "(null)"; }

// "/missing" gets no response (404); "/echo" describes the request; "/big"
// answers 1 MiB; anything else is answered "hello".
pm::http_res_t* handler(pm::http_req_t const* req) {
  std::string url = req->url();
  if (url.rfind("/missing", 0) == 0) return nullptr;
  auto* res = new pm::http_res_t(200);
  res->add_header("Content-Type", "text/plain");
  if (url == "/big") {
    const std::string mib(1 << 20, 'x');
    fwrite(mib.data(), 1, mib.size(), res->body_fp());
    return res;
  }
  if (url.rfind("/echo", 0) != 0) {
    fputs("hello", res->body_fp());
    return res;
  }
  std::string body = req->body() ? std::string(req->body(), req->body_size()) : "(null)";
  fprintf(res->body_fp(),
          "method=%s\nurl=%s\nx-test=%s\nx-dup=%s\nsplit=%s\nempty=%s\nsize=%zu\nbody=%s\n"
          "te=%s\ncl=%s\n",
          req->method(), req->url(), or_null(req->header("x-TEST")).c_str(),
          or_null(req->header("X-Dup")).c_str(), or_null(req->header("Split-Header-Name")).c_str(),
          or_null(req->header("X-Empty")).c_str(), req->body_size(), body.c_str(),
          or_null(req->header("Transfer-Encoding")).c_str(),
          or_null(req->header("Content-Length")).c_str());
  return res;
}

std::vector<std::string> lines_of(const std::string& reply) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = reply.find("\r\n", at)) != std::string::npos; at = end + 2) {
    out.push_back(reply.substr(at, end - at));
  }
  out.push_back(reply.substr(at));
  return out;
}

// "Date: Mon, 14 Dec 2026 05:38:06 GMT"
bool is_date_line(const std::string& line) {
  struct tm tm = {};
  if (line.rfind("Date: ", 0) != 0 || line.size() != 35) return false;
  const char* end = strptime(line.c_str() + 6, "%a, %d %b %Y %T GMT", &tm);
  return end != nullptr && *end == '\0';
}

}  // namespace

TEST(HttpConnection, ReplyLinesForHandlerAndNotFound) {
  TestServer s(handler);
  ASSERT_EQ(s.error, nullptr);
  RawClient c(s.port4());
  ASSERT_TRUE(c.send("GET /hi HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto l = lines_of(c.read_reply());
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[0], "HTTP/1.1 200 OK");
  EXPECT_EQ(l[1], "Content-Type: text/plain");
  EXPECT_EQ(l[2], "Server: ulvo-watch");
  EXPECT_TRUE(is_date_line(l[3])) << l[3];
  EXPECT_EQ(l[4], "Connection: keep-alive");
  EXPECT_EQ(l[5], "Content-Length: 5");
  EXPECT_EQ(l[6], "");
  EXPECT_EQ(l[7], "hello");

  ASSERT_TRUE(c.send("GET /missing HTTP/1.1\r\n\r\n"));
  std::string reply = c.read_reply();
  l = lines_of(reply);
  ASSERT_EQ(l.size(), 9u) << reply;
  EXPECT_EQ(l[0], "HTTP/1.1 404 Not Found");
  EXPECT_EQ(l[1], "Content-Type: text/plain");
  EXPECT_EQ(l[2], "Server: ulvo-watch");
  EXPECT_EQ(l[4], "Connection: keep-alive");
  EXPECT_EQ(l[5], "Content-Length: 12");
  EXPECT_EQ(body_of(reply), "Not Found!\r\n");
  EXPECT_FALSE(c.closed_by_peer(200));  // the 404 keeps the connection
}

TEST(HttpConnection, CurlGetsAndReusesTheConnection) {
  TestServer s(handler);
  ASSERT_EQ(s.error, nullptr);
  std::string base = "http://127.0.0.1:" + std::to_string(s.port4());
  std::string out = pm_test::run("curl -sv --max-time 10 -H 'X-Test: from curl' " + base +
                                 "/echo?a=1 " + base + "/missing 2>&1");
  EXPECT_NE(out.find("url=/echo?a=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x-test=from curl\n"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 404 Not Found"), std::string::npos) << out;
  EXPECT_NE(out.find("Not Found!"), std::string::npos) << out;
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
}

TEST(HttpConnection, KeepAliveFollowsVersionAndConnectionHeader) {
  struct Case {
    const char* request;
    const char* status;
    const char* connection;
    bool stays_open;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "keep-alive", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "close", false},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "close", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "keep-alive", true},
  };
  TestServer s(handler);
  ASSERT_EQ(s.error, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    RawClient c(s.port4());
    ASSERT_TRUE(c.send(k.request));
    std::string reply = c.read_reply();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), k.status);
    EXPECT_EQ(header_of(reply, "Connection"), k.connection);
    if (k.stays_open) {
      ASSERT_TRUE(c.send(k.request));
      EXPECT_EQ(body_of(c.read_reply()), "hello");
    } else {
      EXPECT_TRUE(c.closed_by_peer());
      EXPECT_EQ(c.pending, "");
    }
  }
}

TEST(HttpConnection, PipelinedRequestsAreAnsweredInOrder) {
  TestServer s(handler);
  ASSERT_EQ(s.error, nullptr);
  RawClient c(s.port4());
  // Three whole requests, a 404 among them, and the head of a fourth, in one
  // write; the fourth is finished later.
  ASSERT_TRUE(
      c.send("GET /echo/1 HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\n"
             "POST /echo/3 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /echo/4 HTTP/1.1\r\nX-Te"));
  EXPECT_NE(body_of(c.read_reply()).find("url=/echo/1\n"), std::string::npos);
  EXPECT_EQ(body_of(c.read_reply()), "Not Found!\r\n");
  std::string third = body_of(c.read_reply());
  EXPECT_NE(third.find("url=/echo/3\nx-test=(null)"), std::string::npos) << third;
  EXPECT_NE(third.find("body=abc\n"), std::string::npos) << third;
  EXPECT_EQ(c.read_reply(300), "");  // the fourth is incomplete
  ASSERT_TRUE(c.send("st: four\r\n\r\n"));
  std::string fourth = body_of(c.read_reply());
  EXPECT_NE(fourth.find("url=/echo/4\nx-test=four\n"), std::string::npos) << fourth;
}

// A reply to HEAD carries the length of the body it leaves out, so the next
// reply on the connection starts right after its head.
TEST(HttpConnection, HeadRepliesCarryNoBody) {
  TestServer s(handler);
  ASSERT_EQ(s.error, nullptr);
  RawClient c(s.port4());
  ASSERT_TRUE(c.send("HEAD /hi HTTP/1.1\r\n\r\nGET /hi HTTP/1.1\r\n\r\n"));
  auto deadline = pm_test::Clock::now() + std::chrono::seconds(5);
  while (c.pending.find("\r\n\r\nhello") == std::string::npos && pm_test::Clock::now() < deadline &&
         c.fill(100) != 0) {
  }
  const size_t first_end = c.pending.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos) << c.pending;
  EXPECT_EQ(header_of(c.pending.substr(0, first_end + 2), "Content-Length"), "5");
  EXPECT_EQ(c.pending.compare(first_end + 4, 15, "HTTP/1.1 200 OK"), 0) << c.pending;
  EXPECT_EQ(c.pending.substr(c.pending.size() - 9), "\r\n\r\nhello") << c.pending;
}

// A handler that throws gets its client a 500; the service goes on.
TEST(HttpConnection, ThrowingHandlerGives500) {
  TestServer s([](pm::http_req_t const* req) -> pm::http_res_t* {
    if (std::string(req->url()) == "/throw") throw std::runtime_error("handler failed");
    return handler(req);
  });
  ASSERT_EQ(s.error, nullptr);
  RawClient c(s.port4());
  ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_reply().rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
  ASSERT_TRUE(c.send("GET /hi HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(body_of(c.read_reply()), "hello");
}

// Clients that reset their connection while replies are on their way must not
// end the process (a write to a reset socket raises SIGPIPE by default).
TEST(HttpConnection, ResetClientsDoNotEndTheProcess) {
  TestServer s(handler);
  ASSERT_EQ(s.error, nullptr);
  // Few enough rounds that no worker's queue of 16 waiting sockets fills up.
  for (int round = 0; round < 20; ++round) {
    RawClient c(s.port4());
    // Closed at once: the first reply draws a reset, the second write then
    // meets a reset socket.
    ASSERT_TRUE(c.send("GET /hi HTTP/1.1\r\n\r\nGET /hi HTTP/1.1\r\n\r\n"));
  }
  // Still serving. A burst of connections can still find a full queue, whose
  // next socket is closed unanswered: try a few times.
  std::string body;
  for (int attempt = 0; attempt < 10 && body.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawClient c(s.port4());
    if (c.send("GET /hi HTTP/1.1\r\n\r\n")) body = body_of(c.read_reply());
  }
  EXPECT_EQ(body, "hello");
}

TEST(HttpConnection, RequestSplitIntoSmallWritesIsJoined) {
  TestServer s(handler);
  ASSERT_EQ(s.error, nullptr);
  const std::string request =
      "PUT /echo/split HTTP/1.1\r\nSplit-Header-Name: a split value\r\n"
      "Content-Length: 10\r\n\r\n0123456789";
  RawClient c(s.port4());
  for (char ch : request) {
    ASSERT_TRUE(c.send(std::string(1, ch)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // separate reads
  }
  std::string body = body_of(c.read_reply());
  EXPECT_NE(body.find("method=PUT\nurl=/echo/split\n"), std::string::npos) << body;
  EXPECT_NE(body.find("split=a split value\n"), std::string::npos) << body;
  EXPECT_NE(body.find("size=10\nbody=0123456789\n"), std::string::npos) << body;
}

TEST(HttpConnection, HeaderLookupTakesFirstMatchIgnoringNameCase) {
  TestServer s(handler);
  ASSERT_EQ(s.error, nullptr);
  RawClient c(s.port4());
  ASSERT_TRUE(
      c.send("GET /echo HTTP/1.1\r\nx-dup:  First Value\r\nX-DUP: second\r\n"
             "X-Test: folded\r\n  more\r\nX-Empty:\r\n\r\n"));
  std::string body = body_of(c.read_reply());
  EXPECT_NE(body.find("x-dup=First Value\n"), std::string::npos) << body;
  EXPECT_NE(body.find("x-test=folded"), std::string::npos) << body;
  EXPECT_NE(body.find("empty=\n"), std::string::npos) << body;
  EXPECT_NE(body.find("size=0\nbody=(null)\n"), std::string::npos) << body;
}

TEST(HttpConnection, BodyMustStayBelowTheLimit) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"limit - 1", "POST /echo HTTP/1.1\r\nContent-Length: 1023\r\n\r\n" + std::string(1023, 'b'),
       200},
      {"limit", "POST /echo HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b'),
       413},
      {"chunked to the limit",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(512, 'c') +
           "\r\n200\r\n" + std::string(512, 'c') + "\r\n0\r\n\r\n",
       413},
      {"chunked below",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
  };
  TestServer s(handler, 1, 1024);
  ASSERT_EQ(s.error, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(s.port4());
    ASSERT_TRUE(c.send(k.request));
    std::string reply = c.read_reply();
    if (k.status == 200) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
      EXPECT_EQ(header_of(reply, "Connection"), "keep-alive");
    } else {
      EXPECT_EQ(reply.rfind("HTTP/1.1 413 Payload Too Large\r\nServer: ulvo-watch\r\n", 0), 0u)
          << reply;
      EXPECT_EQ(header_of(reply, "Connection"), "close");
      EXPECT_EQ(header_of(reply, "Content-Length"), "0");
      EXPECT_TRUE(c.closed_by_peer());
    }
  }
  // The same limit through curl.
  std::string url = "http://127.0.0.1:" + std::to_string(s.port4()) + "/echo";
  std::string curl = "curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Expect:' ";
  EXPECT_EQ(pm_test::run("head -c 1023 /dev/zero | " + curl + "--data-binary @- " + url), "200");
  EXPECT_EQ(pm_test::run("head -c 1024 /dev/zero | " + curl + "--data-binary @- " + url), "413");
}

TEST(HttpConnection, RefusedRequestsGetAnEmptyReplyAndClose) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      // Rejected before any version was read: the parser's 0.0 is echoed.
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/0.0 400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header section too large",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(82000, 'x') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"connect", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"upgrade", "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
  };
  TestServer s(handler);
  ASSERT_EQ(s.error, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(s.port4());
    c.send(k.request);  // the server may close before taking it all
    std::string reply = c.read_reply();
    auto l = lines_of(reply);
    ASSERT_EQ(l.size(), 7u) << reply;
    EXPECT_EQ(l[0], k.status_line);
    EXPECT_EQ(l[1], "Server: ulvo-watch");
    EXPECT_EQ(l[3], "Connection: close");
    EXPECT_EQ(l[4], "Content-Length: 0");
    EXPECT_EQ(l[6], "");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

// How the body is framed: every request is either refused with 400 and a
// close, or served with the framing that the handler's header lookup shows
// (the "te=" and "cl=" lines of /echo, and the body the parser delivered).
TEST(HttpConnection, FramingIsRefusedOrSeenAlikeByTheHeaderLookup) {
  const std::string abc = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* echo;  // for 200: what /echo reports from "size=" on
  } cases[] = {
      {"Transfer-Encoding with Content-Length",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + abc, 400,
       nullptr},
      {"duplicate Content-Length, same value",
       "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400, nullptr},
      {"duplicate Content-Length, two values",
       "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400, nullptr},
      {"blank before the colon of Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n" + abc, 400, nullptr},
      {"blank before the colon of Content-Length",
       "POST /echo HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", 400, nullptr},
      {"tab before the colon", "POST /echo HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n" + abc,
       400, nullptr},
      {"two Transfer-Encoding headers, chunked in the second",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + abc,
       400, nullptr},
      {"Transfer-Encoding without chunked",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400, nullptr},
      {"chunked not last", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + abc,
       400, nullptr},
      {"folded Transfer-Encoding split inside the word",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chun\r\n ked\r\n\r\n" + abc, 400, nullptr},
      {"folded Transfer-Encoding value",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n" + abc, 200,
       "size=3\nbody=abc\nte=chunked\ncl=(null)\n"},
      {"folded list ending in chunked",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n" + abc, 200,
       "size=3\nbody=abc\nte=gzip, chunked\ncl=(null)\n"},
      {"chunked with a trailing blank",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked \r\n\r\n" + abc, 200,
       "size=3\nbody=abc\nte=chunked \ncl=(null)\n"},
      {"chunk extension", "POST /echo HTTP/1.1\r\ntransfer-encoding: CHUNKED\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n",
       200, "size=3\nbody=abc\nte=CHUNKED\ncl=(null)\n"},
      {"Content-Length", "POST /echo HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc", 200,
       "size=3\nbody=abc\nte=(null)\ncl=3\n"},
      {"chunk size not hex",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400, nullptr},
      {"chunk size negative",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nabc\r\n0\r\n\r\n", 400, nullptr},
      {"chunk size after a blank",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n 3\r\nabc\r\n0\r\n\r\n", 400, nullptr},
      {"chunk size overflowing 64 bits",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nabc\r\n0\r\n\r\n",
       400, nullptr},
  };
  TestServer s(handler);
  ASSERT_EQ(s.error, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(s.port4());
    c.send(k.request);  // the server may close before taking it all
    std::string reply = c.read_reply();
    if (k.status == 400) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\nServer: ulvo-watch\r\n", 0), 0u) << reply;
      EXPECT_EQ(header_of(reply, "Connection"), "close");
      EXPECT_EQ(body_of(reply), "");
      EXPECT_TRUE(c.closed_by_peer());
    } else {
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
      EXPECT_EQ(header_of(reply, "Connection"), "keep-alive");
      std::string body = body_of(reply);
      EXPECT_EQ(body.substr(body.find("size=")), k.echo);
      EXPECT_FALSE(c.closed_by_peer(100));
    }
  }
}

// Thousands of tiny headers are all kept, and the last one is found.
TEST(HttpConnection, ThousandsOfHeadersAreKept) {
  std::string request = "GET /echo HTTP/1.1\r\n";
  for (int i = 0; i < 6000; ++i) request += "h" + std::to_string(i) + ":\r\n";
  request += "X-Test: last\r\n\r\n";
  ASSERT_LT(request.size(), 80000u);
  TestServer s(handler);
  ASSERT_EQ(s.error, nullptr);
  RawClient c(s.port4());
  ASSERT_TRUE(c.send(request));
  std::string body = body_of(c.read_reply(20000));
  EXPECT_NE(body.find("x-test=last\n"), std::string::npos) << body;
}

// The header arrays grow geometrically: fed one header at a time, a request
// with thousands of headers reallocates each array a few times, not once
// every few headers. The arrays' capacity is what the allocator reports.
TEST(HttpConnection, HeaderArraysGrowGeometrically) {
  uv_loop_t loop;
  ASSERT_EQ(uv_loop_init(&loop), 0);
  pm::httpsvc_options options = {};
  options.max_body_size = 1024;
  options.worker_count = 1;
  auto* c = new pm::http_con_t(&loop, &options);
  auto feed = [&](const std::string& bytes) {
    return http_parser_execute(&c->parser, &pm::http_con_t::settings, bytes.data(), bytes.size());
  };
  constexpr size_t kHeaders = 5000;
  ASSERT_EQ(feed("GET / HTTP/1.1\r\n"), 16u);
  size_t name_size = 0, value_size = 0, name_growths = 0, value_growths = 0;
  for (size_t i = 0; i < kHeaders; ++i) {
    const std::string line = "h" + std::to_string(i) + ": v\r\n";
    ASSERT_EQ(feed(line), line.size());
    ASSERT_NE(c->req, nullptr);
    const size_t names = malloc_usable_size(c->req->names);
    const size_t values = malloc_usable_size(c->req->values);
    name_growths += names != name_size;
    value_growths += values != value_size;
    name_size = names;
    value_size = values;
  }
  ASSERT_EQ(feed("\r\n"), 2u);  // the value of the last line comes with its end
  EXPECT_EQ(c->req->name_count, kHeaders);
  EXPECT_EQ(c->req->value_count, kHeaders);
  EXPECT_STREQ(c->req->names[kHeaders - 1], "h4999");
  EXPECT_GE(malloc_usable_size(c->req->names), kHeaders * sizeof(char*));
  EXPECT_GE(malloc_usable_size(c->req->values), kHeaders * sizeof(char*));
  // Doubling from 4 slots grows 12 times up to 5000; steps of 4 would grow
  // 1250 times.
  EXPECT_LE(name_growths, 20u);
  EXPECT_LE(value_growths, 20u);
  c->close();  // frees the connection once its handles have closed
  uv_run(&loop, UV_RUN_DEFAULT);
  EXPECT_EQ(uv_loop_close(&loop), 0);
}

// The sanitizers' allocators do not honour an address-space cap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

// Virtual memory size of this process in bytes, from /proc.
size_t vm_size() {
  FILE* f = fopen("/proc/self/statm", "r");
  size_t pages = 0;
  if (f != nullptr) {
    if (fscanf(f, "%zu", &pages) != 1) pages = 0;
    fclose(f);
  }
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The body buffer cannot be had: a child serves with its address space capped
// a little above what it already uses, below the body limit.
TEST(HttpConnection, BodyBufferOutOfMemoryGives500) {
  if (kSanitizerAllocator) GTEST_SKIP() << "an address-space cap does not work with a sanitizer";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int port = -1;
    try {
      TestServer s(handler, 1, INT32_MAX);
      if (s.error == nullptr) {
        rlimit cap = {vm_size() + (256u << 20), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &cap) == 0) port = s.port4();
      }
      (void)!write(ready[1], &port, sizeof port);
      pause();  // ended by the parent
    } catch (...) {
    }
    _exit(0);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{child};
  close(ready[1]);
  int port = -1;
  ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(ready[0]);
  ASSERT_GT(port, 0);
  RawClient c(port);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"));
  std::string reply = c.read_reply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\nServer: ulvo-watch\r\n", 0), 0u)
      << reply;
  EXPECT_EQ(header_of(reply, "Content-Length"), "0");
  EXPECT_TRUE(c.closed_by_peer());
}

// The real time-outs: a connection that never sends is closed after 60 s, one
// that stops in the middle of a request 30 s after its first bytes, and so is
// one that goes on sending a header byte every 2 s. A client that pipelines
// requests for more than the socket buffers hold and never reads is closed
// once its reply has made no progress for 30 s; one that reads slowly keeps
// its connection and gets every reply.
TEST(HttpTimeouts, IdleAndUnfinishedConnectionsAreClosed) {
  TestServer s(handler);
  ASSERT_EQ(s.error, nullptr);
  RawClient idle(s.port4()), partial(s.port4()), trickle(s.port4());
  RawClient unread(s.port4()), slow(s.port4());
  constexpr int kBig = 32;  // replies of 1 MiB each
  std::string pipelined;
  for (int i = 0; i < kBig; ++i) pipelined += "GET /big HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(unread.send(pipelined));
  ASSERT_TRUE(slow.send(pipelined));
  // One read every 2 s for at most 70 s, until told to stop.
  std::atomic<bool> slow_stop{false};
  std::thread slow_reader([&] {
    for (int i = 0; i < 35 && !slow_stop; ++i) {
      if (slow.fill(0) == 0) break;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });
  auto start = pm_test::Clock::now();
  // Until the server closes the connection, or 50 s at most.
  std::atomic<bool> trickle_closed{false};
  std::thread trickler([&] {
    const std::string bytes = "GET / HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
    for (size_t i = 0; i < 25 && !trickle_closed; ++i) {
      if (!trickle.send(bytes.substr(i, 1))) break;
      trickle_closed = trickle.fill(2000) == 0;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost:"));
  auto partial_sent = pm_test::Clock::now();
  auto seconds_since = [](pm_test::Clock::time_point t) {
    return std::chrono::duration<double>(pm_test::Clock::now() - t).count();
  };
  ASSERT_TRUE(partial.closed_by_peer(45000));
  double partial_after = seconds_since(partial_sent);
  EXPECT_GE(partial_after, 29.5);
  EXPECT_LT(partial_after, 40);
  EXPECT_EQ(partial.pending, "");
  ASSERT_TRUE(idle.closed_by_peer(45000));
  double idle_after = seconds_since(start);
  EXPECT_GE(idle_after, 59.5);
  EXPECT_LT(idle_after, 75);
  EXPECT_EQ(idle.pending, "");
  trickler.join();
  EXPECT_TRUE(trickle_closed);
  EXPECT_EQ(trickle.pending, "");

  // More than 30 s without progress: closed after the bytes already in the
  // socket buffers, which the client now reads.
  int unread_replies = 0;
  while (unread_replies < kBig && !unread.read_reply(5000).empty()) ++unread_replies;
  EXPECT_LT(unread_replies, kBig);
  EXPECT_TRUE(unread.closed_by_peer(5000));
  slow_stop = true;
  slow_reader.join();
  int slow_replies = 0;
  for (std::string reply; slow_replies < kBig && !(reply = slow.read_reply(10000)).empty();) {
    EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, 1u << 20);
    ++slow_replies;
  }
  EXPECT_EQ(slow_replies, kBig);
}
