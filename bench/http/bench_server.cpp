// The embedded HTTP server with a trivial handler, for the benchmark script.
// Usage: pm_http_bench_server <workers>; prints "port N" once listening on
// 127.0.0.1 and serves until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "pm/http.h"

namespace {

pm::http_res_t* hello(pm::http_req_t const*) {
  auto* res = new pm::http_res_t(200);
  res->add_header("Content-Type", "text/plain");
  fputs("hello, world\n", res->body_fp());
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // inherited by the server's threads

  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pm::httpsvc_options options = {reinterpret_cast<sockaddr*>(&addr), nullptr, 1024,
                                 argc > 1 ? atoi(argv[1]) : 2, hello};
  pm::http_svc_t* svc;
  if (const char* err = pm::http_start_svc(&options, &svc)) {
    fprintf(stderr, "start: %s\n", err);
    return 1;
  }
  sockaddr_in bound = {};
  int len = sizeof bound;
  uv_tcp_getsockname(&svc->tcp4, reinterpret_cast<sockaddr*>(&bound), &len);
  printf("port %d\n", ntohs(bound.sin_port));
  fflush(stdout);
  int sig;
  sigwait(&stop, &sig);
  pm::http_stop_svc(svc);
  return 0;
}
