// Start and stop of the service, and its CPU-time query.
#include "pm/http_svc.h"

#include <dlfcn.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "http_loop.h"
#include "pm/http_con.h"

namespace pm {

std::atomic<int (*)(pthread_t, const char*)> pthread_setname{nullptr};

namespace {

constexpr int kBacklog = 20;

// The queued work item that starts the shared work pool from the starting
// thread, before any handler needs it.
void no_work(uv_work_t*) {}
void free_work(uv_work_t* w, int) { delete w; }

// Listener thread: closing the listeners and this handle empties the loop.
void on_stop(uv_async_t* a) {
  http_svc_t* svc = static_cast<http_svc_t*>(a->data);
  uv_close(reinterpret_cast<uv_handle_t*>(&svc->tcp4), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&svc->tcp6), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(a), nullptr);
}

int listen_on(uv_tcp_t* tcp, const sockaddr* addr, unsigned flags, http_svc_t* svc) {
  int rc = uv_tcp_bind(tcp, addr, flags);
  if (rc == 0)
    rc = uv_listen(reinterpret_cast<uv_stream_t*>(tcp), kBacklog, http_con_t::on_new_client);
  tcp->data = svc;
  return rc;
}

// Builds the loops and handles; an error code of libuv, or 0.
int build(http_svc_t* svc) {
  int rc = uv_loop_init(&svc->loop);
  if (rc != 0) return rc;
  svc->loop_ready = true;
  // The sockets are created when the handles are bound, with the family of
  // the address: a host without IPv6 still gets both handles.
  uv_tcp_init(&svc->loop, &svc->tcp4);
  uv_tcp_init(&svc->loop, &svc->tcp6);
  uv_async_init(&svc->loop, &svc->stop_wakeup, on_stop);
  svc->stop_wakeup.data = svc;
  for (int i = 0; i < svc->worker_count; ++i) {
    http_worker_t& w = svc->workers[i];
    if ((rc = uv_loop_init(&w.loop)) != 0) return rc;
    w.loop_ready = true;
    uv_async_init(&w.loop, &w.wakeup, http_con_t::on_new_client);
    w.wakeup.data = &w;
  }
  for (int i = 0; i < svc->worker_count; ++i) {
    svc->workers[i].options = &svc->options;
    svc->workers[i].owner = svc;
  }
  return 0;
}

// Asks every running thread to end and joins it; never joins a thread that
// was not started.
void stop_threads(http_svc_t* svc) {
  uv_async_send(&svc->stop_wakeup);
  svc->stopping.store(true);
  for (int i = 0; i < svc->worker_count; ++i) {
    svc->workers[i].stop.store(true);
    uv_async_send(&svc->workers[i].wakeup);
  }
  for (int i = 0; i < svc->worker_count; ++i) {
    if (svc->workers[i].thread.joinable()) svc->workers[i].thread.join();
  }
  if (svc->thread.joinable()) svc->thread.join();
}

const char* start_threads(http_svc_t* svc) {
  try {
    svc->thread = std::thread(http_loop_thread, &svc->loop, &svc->tid, "http-listener");
    for (int i = 0; i < svc->worker_count; ++i) {
      http_worker_t& w = svc->workers[i];
      w.thread = std::thread(http_loop_thread, &w.loop, &w.tid, "http-worker");
    }
  } catch (const std::system_error&) {
    stop_threads(svc);
    return "cannot start a server thread";
  }
  return nullptr;
}

}  // namespace

http_svc_t::http_svc_t(int count) : worker_count(count), workers(new http_worker_t[count]) {}

http_svc_t::~http_svc_t() {
  if (loop_ready) http_loop_teardown(&loop);
  for (int i = worker_count; i > 0; --i) {
    http_worker_t& w = workers[i - 1];
    if (w.loop_ready) http_loop_teardown(&w.loop);
    // Sockets the listener queued after the worker's last wake-up.
    for (int k = 0; k < w.queued; ++k) ::close(w.queue[k].fd);
  }
  delete[] workers;
}

const char* http_start_svc(httpsvc_options const* options, http_svc_t** out) {
  *out = nullptr;
  if (options->worker_count < 1) return "non-positive worker_count";
  if (options->worker_count > 99) return "worker_count overflow (>99)";

  std::unique_ptr<http_svc_t> svc(new http_svc_t(options->worker_count));
  if (int rc = build(svc.get())) return uv_strerror(rc);
  svc->options = *options;
  svc->worker_count = options->worker_count;
  svc->accept_count.store(0);
  svc->stopping.store(false);

  if (void* sym = dlsym(RTLD_DEFAULT, "pthread_setname_np")) {
    pthread_setname.store(reinterpret_cast<int (*)(pthread_t, const char*)>(sym));
  }
  if (options->v4addr != nullptr) {
    if (int rc = listen_on(&svc->tcp4, options->v4addr, 0, svc.get())) return uv_strerror(rc);
  }
  if (options->v6addr != nullptr) {
    if (int rc = listen_on(&svc->tcp6, options->v6addr, UV_TCP_IPV6ONLY, svc.get())) {
      return uv_strerror(rc);
    }
  }
  uv_queue_work(&svc->loop, new uv_work_t, no_work, free_work);
  if (const char* err = start_threads(svc.get())) return err;
  *out = svc.release();
  return nullptr;
}

void http_stop_svc(http_svc_t* svc) {
  stop_threads(svc);
  delete svc;
}

uint64_t http_get_cputime(http_svc_t* svc) {
  if (svc->stopping.load()) return 0;
  uint64_t total = 0;
  for (int i = 0; i < svc->worker_count; ++i) total += http_thread_cputime(svc->workers[i].tid);
  return total + http_thread_cputime(svc->tid);
}

}  // namespace pm
