// Feeds arbitrary bytes to one connection's reading and parsing path, as a
// client would: through a socket pair on a loop, in reads of a size that the
// first input byte picks, with a handler that also parses the target.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "pm/http.h"
#include "pm/http_con.h"
#include "pm/http_counters.h"

namespace {

pm::http_res_t* handler(pm::http_req_t const* req) {
  pm::http_url_t url(req->url());
  if (req->body_size() % 3 == 1) return nullptr;  // the 404 path
  auto* res = new pm::http_res_t(url.param("status") != nullptr ? atoi(url.param("status")) : 200);
  const char* host = req->header("Host");
  res->add_header("X-Host", host != nullptr ? host : "");
  fprintf(res->body_fp(), "%s %s %s %zu", req->method(), url.path() ? url.path() : "(rejected)",
          req->client_addr(), req->body_size());
  return res;
}

// Drops whatever the server wrote so that its writes never wait.
void drain(int fd) {
  char buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

bool balanced() {
  return pm::httpcon_created == pm::httpcon_deleted && pm::httpreq_created == pm::httpreq_deleted &&
         pm::httpres_created == pm::httpres_deleted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uv_loop_t loop;
  static bool ready = uv_loop_init(&loop) == 0;
  static pm::httpsvc_options options = {nullptr, nullptr, 256, 1, handler};
  if (!ready || size < 1 || size > 4096) return 0;
  size_t chunk = data[0] % 64 + 1;
  ++data;
  --size;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  auto* con = new pm::http_con_t(&loop, &options);
  if (con->adopt(sv[0])) {
    con->fill_addresses();
    con->start_read();
    for (size_t off = 0; off < size; off += chunk) {
      if (send(sv[1], data + off, std::min(chunk, size - off), MSG_NOSIGNAL) < 0) break;
      uv_run(&loop, UV_RUN_NOWAIT);
      drain(sv[1]);
    }
    shutdown(sv[1], SHUT_WR);  // end of stream: the connection ends by itself
  }
  while (uv_run(&loop, UV_RUN_ONCE) != 0) drain(sv[1]);
  close(sv[1]);
  if (!balanced()) abort();  // a connection, request or response was leaked
  return 0;
}
