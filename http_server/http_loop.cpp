#include "http_loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "pm/http_svc.h"

#if defined(__SANITIZE_THREAD__)
// The sanitizer runtime's system-call hook for close (GCC ships no header
// declaring it): the checker takes the descriptor as closed.
extern "C" void __sanitizer_syscall_pre_impl_close(long fd);
#endif

namespace pm {
namespace {

// Clock ticks of the per-thread stat files, in milliseconds.
const int64_t ms_per_tick = 1000 / sysconf(_SC_CLK_TCK);

void close_handle(uv_handle_t* h, void*) {
  if (uv_is_closing(h)) return;
  if (h->type == UV_TCP) {
    http_close_socket(h, nullptr);
  } else {
    uv_close(h, nullptr);
  }
}

}  // namespace

void http_close_socket(uv_handle_t* h, uv_close_cb cb) {
#if defined(__SANITIZE_THREAD__)
  uv_os_fd_t fd = -1;
  const bool has_fd = uv_fileno(h, &fd) == 0;
  uv_close(h, cb);
  // The socket is closed by now (a TCP handle closes it inside uv_close).
  if (has_fd) __sanitizer_syscall_pre_impl_close(fd);
#else
  uv_close(h, cb);
#endif
}

// Handles that were initialised but never started also keep uv_loop_close
// from succeeding, so every handle is closed, active or not.
void http_loop_teardown(uv_loop_t* loop) {
  uv_walk(loop, close_handle, nullptr);
  uv_run(loop, UV_RUN_DEFAULT);
  uv_loop_close(loop);
}

void http_loop_thread(uv_loop_t* loop, std::atomic<int>* tid, const char* name) {
  // A peer that resets its connection must not end the host process: a write
  // to it fails with EPIPE here instead of raising SIGPIPE.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  if (auto set_name = pthread_setname.load()) set_name(pthread_self(), name);
  tid->store(static_cast<int>(syscall(SYS_gettid)));
  uv_run(loop, UV_RUN_DEFAULT);
}

uint64_t http_thread_cputime(int tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(getpid()), tid);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return 0;
  uintmax_t user = 0, sys = 0;
  int got = fscanf(f, "%*d (%*[^)]) %*c %*d%*d%*d%*d%*d %*u%*u%*u%*u%*u %ju %ju ", &user, &sys);
  fclose(f);
  if (got != 2) return 0;
  return static_cast<uint64_t>((user + sys) * ms_per_tick);
}

}  // namespace pm
