// Hand-over of accepted sockets from the listener thread to the workers.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "pm/http_con.h"
#include "pm/http_svc.h"

namespace pm {
namespace {

void free_handle(uv_handle_t* h) { delete reinterpret_cast<uv_tcp_t*>(h); }

void close_connection(uv_handle_t* h, void*) {
  if (h->type == UV_TCP && !uv_is_closing(h)) static_cast<http_con_t*>(h->data)->close();
}

// The client's address of an accepted socket; false when it cannot be read
// (the client has already gone).
bool peer_of(uv_tcp_t* client, http_peer_t* peer) {
  sockaddr_storage ss = {};
  int len = sizeof ss;
  if (uv_tcp_getpeername(client, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    std::memcpy(peer->addr, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, 4);
    peer->len = 4;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    std::memcpy(peer->addr, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, 16);
    peer->len = 16;
    return true;
  }
  return false;
}

}  // namespace

bool http_take_peer_slot(http_svc_t* svc, const http_peer_t& peer) {
  std::lock_guard<std::mutex> lock(svc->peers_mu);
  int& count = svc->peer_connections[peer];
  if (count >= http_max_connections_per_address) return false;
  ++count;
  return true;
}

void http_give_peer_slot(http_svc_t* svc, const http_peer_t& peer) {
  std::lock_guard<std::mutex> lock(svc->peers_mu);
  auto it = svc->peer_connections.find(peer);
  if (it != svc->peer_connections.end() && --it->second <= 0) svc->peer_connections.erase(it);
}

// Listener thread. Workers are chosen in strict rotation whatever their load;
// a worker with 16 sockets already waiting gets none, and the socket is closed
// without a reply. So is every socket while http_max_connections are open,
// and every socket of a client address that holds its share of them.
void http_con_t::on_new_client(uv_stream_t* server, int) {
  http_svc_t* svc = static_cast<http_svc_t*>(server->data);
  uv_tcp_t* client = new uv_tcp_t;
  uv_tcp_init(server->loop, client);
  uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(client);
  if (uv_accept(server, reinterpret_cast<uv_stream_t*>(client)) != 0) {
    uv_close(handle, free_handle);
    return;
  }
  // Only this thread raises the count, so it cannot pass the cap.
  if (svc->open_connections.load() >= http_max_connections) {
    uv_close(handle, free_handle);
    return;
  }
  http_peer_t peer;
  if (!peer_of(client, &peer) || !http_take_peer_slot(svc, peer)) {
    uv_close(handle, free_handle);
    return;
  }
  http_worker_t& w = svc->workers[svc->accept_count.fetch_add(1) % svc->worker_count];
  // libuv cannot release a socket from a handle, so a duplicate travels to the
  // worker and closing the temporary handle closes the original.
  uv_os_fd_t fd;
  int copy = uv_fileno(handle, &fd) == 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  bool queued = false;
  if (copy >= 0) {
    std::lock_guard<std::mutex> lock(w.mu);
    if (w.queued < 16) {
      w.queue[w.queued].fd = copy;
      w.queue[w.queued].peer = peer;
      ++w.queued;
      queued = true;
      svc->open_connections.fetch_add(1);
      uv_async_send(&w.wakeup);
    }
  }
  if (!queued) {
    if (copy >= 0) ::close(copy);
    http_give_peer_slot(svc, peer);
  }
  uv_close(handle, free_handle);
}

// Worker thread. Wake-ups merge, so one call may find several sockets or none.
void http_con_t::on_new_client(uv_async_t* wakeup) {
  http_worker_t* w = static_cast<http_worker_t*>(wakeup->data);
  http_queued_t sockets[16];
  int count;
  {
    std::lock_guard<std::mutex> lock(w->mu);
    count = w->queued;
    std::copy(w->queue, w->queue + count, sockets);
    w->queued = 0;
  }
  for (int i = 0; i < count; ++i) {
    http_con_t* c = new http_con_t(&w->loop, w->options);
    c->counted_by = w->owner;
    c->peer = sockets[i].peer;
    if (!c->adopt(sockets[i].fd)) continue;
    c->fill_addresses();
    c->start_read();
  }
  if (w->stop.load()) {
    uv_close(reinterpret_cast<uv_handle_t*>(wakeup), nullptr);
    uv_walk(&w->loop, close_connection, nullptr);
  }
}

}  // namespace pm
