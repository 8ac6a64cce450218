// Helpers shared by the HTTP server tests: a started service on loopback, a raw
// socket client and a command runner for curl.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "pm/http.h"

namespace pm_test {

using Clock = std::chrono::steady_clock;

inline int bound_port(uv_tcp_t* tcp) {
  sockaddr_storage ss;
  int len = sizeof ss;
  if (uv_tcp_getsockname(tcp, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A service listening on 127.0.0.1 and/or ::1 with ephemeral ports; stopped on
// destruction unless the test stopped it.
struct TestServer {
  pm::http_svc_t* svc = nullptr;
  const char* error = nullptr;

  TestServer(pm::http_handler_t handler, int workers = 2, int max_body = 1024, bool v4 = true,
             bool v6 = false) {
    sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 a6 = {};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    pm::httpsvc_options o = {};
    o.v4addr = v4 ? reinterpret_cast<sockaddr*>(&a4) : nullptr;
    o.v6addr = v6 ? reinterpret_cast<sockaddr*>(&a6) : nullptr;
    o.max_body_size = max_body;
    o.worker_count = workers;
    o.handler = handler;
    error = pm::http_start_svc(&o, &svc);
  }
  ~TestServer() { stop(); }
  void stop() {
    if (svc != nullptr) pm::http_stop_svc(svc);
    svc = nullptr;
  }
  int port4() { return bound_port(&svc->tcp4); }
  int port6() { return bound_port(&svc->tcp6); }
};

// A blocking client socket with bounded waits.
struct RawClient {
  int fd = -1;
  std::string pending;  // bytes read past the last reply

  // source: an IPv4 loopback address to connect from (127.0.0.2 ...), or null.
  RawClient(int port, int family = AF_INET, const char* source = nullptr) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (source != nullptr) {
      sockaddr_in from = {};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(fd);
        fd = -1;
        return;
      }
    }
    if (family == AF_INET6) {
      sockaddr_in6 a = {};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  bool connected() const { return fd >= 0; }

  bool send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads more bytes into `pending`: 1, or 0 at end of stream (or reset), -1
  // on time-out.
  int fill(int timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) pending.append(buf, static_cast<size_t>(n));
    return n > 0 ? 1 : 0;
  }

  // One whole reply (head and Content-Length bytes of body), or "" when none
  // arrives within the time.
  std::string read_reply(int timeout_ms = 5000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t head_end = pending.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t body = 0;
        size_t cl = pending.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) body = std::stoul(pending.substr(cl + 16));
        size_t total = head_end + 4 + body;
        if (pending.size() >= total) {
          std::string reply = pending.substr(0, total);
          pending.erase(0, total);
          return reply;
        }
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0 || fill(left) <= 0) return "";
    }
  }

  // True when the server closes the connection within the time (after any
  // bytes still on their way, which are kept in `pending`).
  bool closed_by_peer(int timeout_ms = 5000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) return false;
      int rc = fill(left);
      if (rc == 0) return true;
      if (rc < 0) return false;
    }
  }
};

// Runs a shell command and returns its standard output.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The value of a header line in a reply head, or "" when absent.
inline std::string header_of(const std::string& reply, const std::string& name) {
  std::string key = "\r\n" + name + ": ";
  size_t at = reply.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return reply.substr(at, reply.find("\r\n", at) - at);
}

inline std::string body_of(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

}  // namespace pm_test
