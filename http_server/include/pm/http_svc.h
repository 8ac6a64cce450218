// The embedded HTTP/1.1 server: options, handler type and the running service.
//
// One listener thread accepts TCP connections and hands each socket, in strict
// rotation, to one of `worker_count` worker threads. Every worker runs its own
// libuv loop and owns the connections handed to it (see http_con.h). Every
// complete request goes to the caller's handler on libuv's shared work pool.
// The library writes no log; failures come back as static error texts.
#pragma once

#include <pthread.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

struct sockaddr;

namespace pm {

struct http_req_t;
struct http_res_t;

// The request handler. Called once for each complete request, on a thread of
// the work pool; calls for different connections may run at the same time,
// at most one at a time for one connection. The request (and the address texts
// it points to) stays valid until the handler returns. Returns a response
// allocated with new, which the server then owns, or null for a 404 reply.
// Must not call http_stop_svc: stop waits for running handlers.
typedef http_res_t* (*http_handler_t)(http_req_t const* req);

// Filled by the caller and copied into the service at start. The addresses are
// read only while start runs.
struct httpsvc_options {
  const sockaddr* v4addr;  // a sockaddr_in to listen on, or null for none
  const sockaddr* v6addr;  // a sockaddr_in6 (bound IPv6-only), or null for none
  int max_body_size;       // bodies must stay strictly below this; positive
  int worker_count;        // 1 to 99
  http_handler_t handler;
};

struct http_svc_t;

// The most connections a service keeps open at once, from accept to release.
// A connection over it is closed at accept without a reply, so a flood of
// clients cannot take every descriptor of the process.
constexpr int http_max_connections = 256;
// The most of them one client address holds at once: a connection over its
// address's share is closed at accept like one over the cap, so that no
// single client can hold every slot and lock the others out.
constexpr int http_max_connections_per_address = 32;

// A client's address as the per-address share counts it: the 4 bytes of an
// IPv4 or the 16 bytes of an IPv6 address; the port plays no part.
struct http_peer_t {
  unsigned char addr[16] = {};
  uint8_t len = 0;  // 4 or 16

  bool operator<(const http_peer_t& other) const {
    if (len != other.len) return len < other.len;
    return std::memcmp(addr, other.addr, len) < 0;
  }
};

// An accepted socket waiting for its worker, with its client's address.
struct http_queued_t {
  int fd = -1;
  http_peer_t peer;
};

// One worker thread and its loop. Owned by the service; the listener thread
// appends to `queue` under `mu`, the worker thread empties it.
struct http_worker_t {
  uv_loop_t loop;
  uv_async_t wakeup;  // callback: http_con_t::on_new_client(uv_async_t*)
  httpsvc_options* options = nullptr;
  http_svc_t* owner = nullptr;
  std::thread thread;
  std::mutex mu;
  http_queued_t queue[16];  // GUARDED_BY(mu): accepted sockets waiting for this worker
  int queued = 0;           // GUARDED_BY(mu)
  std::atomic<int> tid{0};  // kernel thread id, written once by the thread
  std::atomic<bool> stop{false};
  bool loop_ready = false;  // uv_loop_init succeeded; touched by the starter only

  http_worker_t() = default;
  http_worker_t(const http_worker_t&) = delete;
  http_worker_t& operator=(const http_worker_t&) = delete;
};

// The running service, created by http_start_svc and freed by http_stop_svc.
// Start, stop and the CPU-time query run on the caller's thread; the handles
// belong to the listener thread once it runs.
struct http_svc_t {
  uv_loop_t loop;          // the listener's loop
  uv_tcp_t tcp4;           // IPv4 listener
  uv_tcp_t tcp6;           // IPv6 listener
  uv_async_t stop_wakeup;  // closes tcp4, tcp6 and itself on the listener thread
  httpsvc_options options{};
  std::thread thread;  // the listener thread
  std::atomic<int> tid{0};
  std::atomic<uint32_t> accept_count{0};  // wraps; picks the next worker
  // Accepted connections not yet released: raised by the listener when it
  // queues a socket, lowered by the worker that releases the connection.
  std::atomic<int> open_connections{0};
  // The same per client address: raised with open_connections, lowered with
  // it; an address without connections has no entry.
  std::mutex peers_mu;
  std::map<http_peer_t, int> peer_connections;  // GUARDED_BY(peers_mu)
  int worker_count;
  std::atomic<bool> stopping{false};
  http_worker_t* workers;  // worker_count records, owned
  bool loop_ready = false;

  explicit http_svc_t(int worker_count);
  // Tears down every loop (closing whatever handles are left), closes sockets
  // still queued for a worker and frees the workers. All threads must have
  // been joined.
  ~http_svc_t();
  http_svc_t(const http_svc_t&) = delete;
  http_svc_t& operator=(const http_svc_t&) = delete;
};

// Counts one more connection of `peer`; false, counting nothing, when the
// address holds http_max_connections_per_address already. Any thread.
[[nodiscard]] bool http_take_peer_slot(http_svc_t* svc, const http_peer_t& peer);
// Counts one connection of `peer` less. Any thread.
void http_give_peer_slot(http_svc_t* svc, const http_peer_t& peer);

// Starts a service. Returns null with *out set to the running service, or a
// static error text with *out left null. Call from any thread that is not one
// of a service's own threads.
const char* http_start_svc(httpsvc_options const* options, http_svc_t** out);

// Stops the service, joins its threads and frees it; waits for running
// handlers to return. Called once per successful start, never from the
// service's threads or from a handler.
void http_stop_svc(http_svc_t* svc);

// CPU time in milliseconds (user + system) used by the listener and worker
// threads, or 0 once stop has begun.
uint64_t http_get_cputime(http_svc_t* svc);

// The system's thread-naming function, found by each start when the process
// has it; null until then. Atomic: a start stores it while the threads of an
// earlier service may be reading it.
extern std::atomic<int (*)(pthread_t, const char*)> pthread_setname;

}  // namespace pm
