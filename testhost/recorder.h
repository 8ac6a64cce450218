// Prints every message the plug-in hands to the server as one JSON line on
// standard output and keeps them so that a scenario can wait for one.
// Thread-safe: the plug-in sends from its engine task, synthesis and media threads.
#ifndef NEMRA_TESTHOST_RECORDER_H
#define NEMRA_TESTHOST_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

class Recorder {
 public:
  Recorder();
  // Adds the time since start ("t_ms"), prints and keeps the line.
  void emit(nlohmann::json line);
  // Waits until a kept line that no earlier expect matched has every member of
  // pattern with the same value; consumes it. False after timeout_ms.
  bool expect(const nlohmann::json& pattern, long timeout_ms, nlohmann::json* found);

 private:
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;  // guards lines_ and standard output
  std::condition_variable cv_;
  std::deque<nlohmann::json> lines_;  // guarded by mutex_: not yet matched
};

#endif  // NEMRA_TESTHOST_RECORDER_H
