#include "pm_watchdog.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int kExitStatus = 63;

struct watch {
  ino_t inode;
  char path[256];
};

// Ends the process at once: no exit handlers, no stream flushing, no
// destructors.
[[noreturn]] void end_process() { _exit(kExitStatus); }

// A timer that fires now and then every 2 seconds; -1 when it cannot be had.
int make_timer() {
  int fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
  if (fd < 0) return -1;
  struct itimerspec spec = {};
  clock_gettime(CLOCK_REALTIME, &spec.it_value);
  spec.it_interval.tv_sec = 2;
  if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Never returns. A watchdog that cannot wait ends the process rather than
// leave the file unwatched.
void* pm_watchdog_thread(void* arg) {
  watch* w = static_cast<watch*>(arg);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  int timer = make_timer();
  for (;;) {
    uint64_t expiries;
    ssize_t got = read(timer, &expiries, sizeof expiries);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof expiries)) end_process();
    struct stat st;
    if (stat(w->path, &st) != 0 || st.st_ino != w->inode) end_process();  // removed or replaced
  }
}

}  // namespace

int pm_start_watchdog(ino_t inode, const char* path) {
  watch* w = new watch{inode, {}};
  snprintf(w->path, sizeof w->path, "%s", path);
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, pm_watchdog_thread, w);
  if (rc != 0) {
    delete w;
    return rc;
  }
  pthread_detach(thread);
  return 0;
}
