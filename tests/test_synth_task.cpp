// The synthesis task in-process: what happens when the process runs out of
// threads or memory, and which stopped runs count among a channel's share.
// The whole road of a SPEAK is tested through the test host
// (test_synth_requests.cpp).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <new>
#include <thread>
#include <vector>

#include "discovery_setup.h"
#include "synth_log.h"
#include "synth_task.h"
#include "test_support.h"

namespace {
std::atomic<bool> fail_thread_create{false};
// While above 0, each new thread sleeps this many milliseconds before it runs.
std::atomic<int> delay_thread_start_ms{0};

struct DelayedStart {
  void* (*start)(void*);
  void* arg;
  int delay_ms;
};

void* delayed_start(void* data) {
  DelayedStart delayed = *static_cast<DelayedStart*>(data);
  delete static_cast<DelayedStart*>(data);
  std::this_thread::sleep_for(std::chrono::milliseconds(delayed.delay_ms));
  return delayed.start(delayed.arg);
}
// While set, allocations of kBigAlloc bytes or more fail on every thread but
// main_thread.
std::atomic<bool> fail_big_alloc_elsewhere{false};
std::thread::id main_thread;
constexpr size_t kBigAlloc = 4 << 20;
}  // namespace

// The process's allocation functions, so that a test can make one fail. Not
// inlined: the compiler would then pair new's malloc with a free of its own.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (fail_big_alloc_elsewhere && size >= kBigAlloc && std::this_thread::get_id() != main_thread)
    throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// Stands in front of the system's pthread_create (std::thread calls it) so
// that a test can see the process out of threads, or threads that start late.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  if (fail_thread_create) return EAGAIN;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (const int delay_ms = delay_thread_start_ms.load()) {
    auto* delayed = new DelayedStart{start, arg, delay_ms};
    const int result = real(thread, attr, delayed_start, delayed);
    if (result != 0) delete delayed;
    return result;
  }
  return real(thread, attr, start, arg);
}

namespace {

// What the channel heard from the task.
struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> statuses;             // guarded by mutex
  std::vector<std::thread::id> threads;  // guarded by mutex

  static bool on_status(void* context, int status) {
    auto* self = static_cast<Reports*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->statuses.push_back(status);
    self->threads.push_back(std::this_thread::get_id());
    self->cv.notify_all();
    return !(status & 2) && !(status & 8);
  }
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return statuses.size() >= count; });
  }
};

void set_text_headers(SynthTask& task) {
  task.set_value("Channel-Id", "chan-1");
  task.set_value("content-length", "5");
  task.set_value("content-type", "text/plain");
}

TEST(SynthTaskTest, StartWithoutAThreadFailsTheSpeakOnTheCallingThread) {
  nemra_test::LogCapture log(&SYNTH_PLUGIN);
  SynthTask task;
  set_text_headers(task);
  Reports reports;
  fail_thread_create = true;
  task.start("hello", &Reports::on_status, &reports);
  fail_thread_create = false;
  ASSERT_EQ(reports.statuses, std::vector<int>{2});
  EXPECT_EQ(reports.threads.at(0), std::this_thread::get_id());
  EXPECT_FALSE(task.is_running());
  EXPECT_EQ(log.count("=> synth thread not started:"), 1u) << log.text();
  EXPECT_NE(log.text().find(",<chan-1>"), std::string::npos) << log.text();

  // The task is whole: the next run starts (and fails on its own terms).
  auto empty = std::make_shared<ParamBase>();
  task.reset_value(empty);
  task.start("hello", &Reports::on_status, &reports);
  ASSERT_TRUE(reports.wait_for(2));
  task.stop();
  EXPECT_EQ(reports.statuses, (std::vector<int>{2, 2}));
  EXPECT_NE(reports.threads.at(1), std::this_thread::get_id());
  EXPECT_EQ(log.count("not find Content-Length or Content-Type in headers"), 1u);
}

// Memory runs out on the synthesis thread (the text of a huge body cannot be
// copied): the run reports the failed status once and ends, and the process
// goes on.
TEST(SynthTaskTest, ExceptionOnTheSynthesisThreadFailsTheSpeakOnce) {
  nemra_test::LogCapture log(&SYNTH_PLUGIN);
  SynthTask task;
  set_text_headers(task);
  Reports reports;
  main_thread = std::this_thread::get_id();
  fail_big_alloc_elsewhere = true;
  task.start(std::string(kBigAlloc, 'x'), &Reports::on_status, &reports);
  bool reported = reports.wait_for(1);
  task.stop();
  fail_big_alloc_elsewhere = false;
  ASSERT_TRUE(reported);
  EXPECT_EQ(reports.statuses, std::vector<int>{2});
  EXPECT_NE(reports.threads.at(0), std::this_thread::get_id());
  EXPECT_EQ(log.count("=> synth task failed: std::bad_alloc,<chan-1>"), 1u) << log.text();
  EXPECT_EQ(log.count("=> SEND AUDIO TOTAL"), 0u) << "no session was made";
}

// The run takes its parameter map in start: a SPEAK handled before the run's
// thread gets going replaces the task's map, not the run's. The first map
// lacks the content headers; the second would make the body a URL.
TEST(SynthTaskTest, RunKeepsTheMapGivenAtItsStart) {
  nemra_test::LogCapture log(&SYNTH_PLUGIN);
  SynthTask task;
  task.set_value("Channel-Id", "first");
  Reports reports;
  delay_thread_start_ms = 300;
  task.start("hello", &Reports::on_status, &reports);
  delay_thread_start_ms = 0;
  auto empty = std::make_shared<ParamBase>();
  task.reset_value(empty);
  task.set_value("Channel-Id", "second");
  task.set_value("content-length", "5");
  task.set_value("content-type", "text/uri-list");
  ASSERT_TRUE(reports.wait_for(1));
  task.stop();
  SynthTask::wait_stopped_runs();
  EXPECT_EQ(reports.statuses, std::vector<int>{2});
  EXPECT_EQ(log.count("not find Content-Length or Content-Type in headers"), 1u) << log.text();
  EXPECT_EQ(log.count("URL scheme not allowed"), 0u) << log.text();
}

// A run stopped before it takes its turn holds nothing: it is not one of the
// channel's stopped runs that may wait for their peer, so its stop cuts short
// neither of the two older runs that the share lets wait. The service never
// answers the close: each of those runs waits out the closing-handshake
// time-out and then reports its disconnect, which a run cut short never does.
TEST(SynthTaskTest, RunStoppedBeforeItsTurnCutsNoOlderRun) {
  nemra_test::TempDir dir;
  const std::string record = dir.path() + "/record.jsonl";
  nemra_test::PythonStub identity("testhost/stubs/identity_stub.py");
  nemra_test::PythonStub synth("testhost/stubs/synth_stub.py", {"--record", record});
  ASSERT_NE(identity.port(), 0);
  ASSERT_NE(synth.port(), 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(synth.port()) + "/v10/tts";
  ASSERT_TRUE(nemra_test::start_discovery(identity, url, std::chrono::seconds(15)));
  const std::string mode = "ignoreclose&pause=gate&chunks=320&pause_at=320";
  ASSERT_NE(nemra_test::http_get(synth.port(), "/control/mode?set=" + mode), "");
  // Audio events of the stub that are not its last: one per run that took
  // its START reply and got its first frame.
  auto audio_sent = [&record] {
    size_t n = 0;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);)
      n += line.find("\"event\": \"audio\"") != std::string::npos &&
           line.find("\"done\": false") != std::string::npos;
    return n;
  };

  nemra_test::LogCapture log(&SYNTH_PLUGIN);
  {
    SynthTask task;
    task.set_value("Channel-Id", "chan-1");
    task.set_value("content-length", "4");
    task.set_value("content-type", "text/plain");
    Reports reports;
    for (size_t run = 1; run <= 2; ++run) {
      task.start("Run.", &Reports::on_status, &reports);
      ASSERT_TRUE(nemra_test::wait_until([&] { return audio_sent() >= run; },
                                         std::chrono::seconds(15)))
          << log.text();
      task.stop();
    }
    // Stopped before its thread reaches its turn.
    delay_thread_start_ms = 300;
    task.start("Run.", &Reports::on_status, &reports);
    delay_thread_start_ms = 0;
    task.stop();
  }
  SynthTask::wait_stopped_runs();
  EXPECT_EQ(log.count("Leave [task_run]"), 3u) << log.text();
  EXPECT_EQ(log.count("=>DISCONNECT"), 2u) << log.text();
}

}  // namespace
