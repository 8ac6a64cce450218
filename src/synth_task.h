// One channel's synthesis task: runs one SPEAK at a time on a synthesis thread
// of its own (prepares the text, builds the settings, opens a session with the
// synthesis service, polls its status every 50 ms and reports it to the
// channel) and hands the session's audio to the media thread.
//
// Ownership: owned through a plain pointer by the channel record (created at
// channel create, deleted at channel destroy on a server thread; the
// destructor stops and joins a running synthesis).
//
// Threads:
// - engine task thread: start, stop, reset_value, values, set_value;
// - synthesis thread: task_run and the status callback it calls;
// - media thread: apull.
// running and pulled_bytes are atomic. engine_mutex guards param_map and
// engine; apull holds it for one pull. A run takes its session out under the
// lock and closes it outside it, so a slow close never holds up the media
// thread (it finds no session and pulls nothing, as between runs). cv_mutex
// serves only the 50 ms wait; the two locks are never held together.
#ifndef NEMRA_SYNTH_TASK_H
#define NEMRA_SYNTH_TASK_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "param_base.h"

class TTSEngine;

// Reports a session status (1, 2, 4 or 12) to the channel on the synthesis
// thread; false ends the polling. Must not wait for the engine task, which may
// be joining the synthesis thread.
typedef bool (*SynthStatusCallback)(void* context, int status);

class SynthTask {
 public:
  // Largest text taken from a file or fetched from a URL, in bytes.
  static constexpr size_t kMaxFetchedText = 1024 * 1024;

  SynthTask();
  // Stops and joins a running synthesis.
  ~SynthTask();
  SynthTask(const SynthTask&) = delete;
  SynthTask& operator=(const SynthTask&) = delete;

  // Stops (and joins) an earlier run, then starts a synthesis thread on body
  // with the current parameter map. When the thread cannot be created the
  // callback gets the failed status at once, on the calling thread.
  void start(const std::string& body, SynthStatusCallback callback, void* context);
  // Ends the polling of the current run and joins its thread (on the calling
  // thread). Any state; a task that never ran only logs.
  void stop();
  // True from start until stop; a run that ended by itself leaves it set.
  [[nodiscard]] bool is_running() const { return running.load(); }
  // Fills one frame of size bytes at buffer from the current session (media
  // thread); the bytes placed, 0 when there is no session.
  unsigned long apull(void* buffer, unsigned long size);

  // The parameter map becomes a new map holding a copy of params.
  void reset_value(std::shared_ptr<ParamBase>& params);
  // The current parameter map.
  std::shared_ptr<ParamBase> values();
  template <typename V>
  void set_value(const std::string& key, V value) {
    values()->set(key, value);
  }
  // Audio bytes per millisecond at 8000 Hz, 16-bit mono.
  [[nodiscard]] int bit_rate() const { return 16; }

  // Text preparation of a run, on the run's own map (params): "speak_content"
  // becomes the body, or the text that the body names when "content-type"
  // contains "text/uri-list". False (with an error line) when "content-length"
  // or "content-type" is missing or the text cannot be read.
  [[nodiscard]] static bool set_speak_content(const std::shared_ptr<ParamBase>& params,
                                              std::string body);
  // Reads the text a URI names into out: "file://" followed by the path of a
  // regular file, or an http/https URL fetched within timeout_ms (60000 when
  // 0). At most kMaxFetchedText bytes; any HTTP answer other than 2xx fails.
  // On failure out is left alone and an error line carries channel_id.
  [[nodiscard]] static bool read_file_content(const std::string& uri, unsigned long timeout_ms,
                                              std::string& out, const std::string& channel_id);

 private:
  // The synthesis thread. An exception ends the run: the channel gets the
  // failed status once (unless the run had already ended the SPEAK) and
  // whatever exists is torn down.
  void task_run(SynthStatusCallback callback, void* context, std::string body);
  // Takes the session out of the task under engine_mutex, then closes it
  // outside the lock.
  void teardown(std::shared_ptr<TTSEngine>& session, const std::string& end_cmd,
                const std::string& channel_id);

  std::shared_ptr<ParamBase> param_map;  // guarded by engine_mutex
  std::thread worker;                    // engine task thread only
  std::mutex cv_mutex;                   // the 50 ms wait
  std::condition_variable cv;            // notified by stop
  std::atomic<bool> running{false};
  std::mutex engine_mutex;
  std::shared_ptr<TTSEngine> engine;  // guarded by engine_mutex; none between runs
  std::atomic<uint64_t> pulled_bytes{0};
};

#endif  // NEMRA_SYNTH_TASK_H
