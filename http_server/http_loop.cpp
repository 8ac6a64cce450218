#include "http_loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "pm/http_svc.h"

namespace pm {
namespace {

// Clock ticks of the per-thread stat files, in milliseconds.
const int64_t ms_per_tick = 1000 / sysconf(_SC_CLK_TCK);

void close_handle(uv_handle_t* h, void*) {
  if (!uv_is_closing(h)) uv_close(h, nullptr);
}

}  // namespace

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
