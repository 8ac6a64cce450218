// One channel's synthesis task: runs one SPEAK at a time on a synthesis thread
// of its own (prepares the text, builds the settings, opens a session with the
// synthesis service, polls its status every 50 ms and reports it to the
// channel) and hands the session's audio to the media thread.
//
// Ownership: owned through a plain pointer by the channel record (created at
// channel create, deleted at channel destroy on a server thread; the
// destructor stops a running synthesis).
//
// Stopping never waits for a peer: stop ends the run's polling and its
// reports to the channel, gives up its text fetch and connection attempt,
// and hands the run to the stopped runs, where its thread finishes the
// teardown (END, the closing handshake, the buffer) on its own and is joined
// later: by the next stop, or by wait_stopped_runs at engine close and at
// unload. A stopped run touches neither the task nor the channel again, so
// both may go before it has finished.
//
// What a channel's stopped runs hold is bounded: at most two of them may
// still wait for their peer; a further stop cuts the oldest one short (once
// its END is out it drops the connection without the closing handshake), and
// a new run takes nothing (no text fetch, no connection) until no more than
// two of the channel's stopped runs are left. A run that is stopped before it
// took its turn (while it waits for it, or before its thread got there) holds
// nothing: it ends at once and is not counted among the stopped runs.
//
// Threads:
// - engine task thread: start, stop, reset_value, values, set_value;
// - server thread: the destructor (channel destroy), wait_stopped_runs
//   (engine close);
// - synthesis thread: the run and the status callback it calls;
// - media thread: apull.
// running is atomic. engine_mutex (shared with the runs, which may outlive the
// task) guards param_map, the current run and each run's session; apull holds
// it for one pull. A run's status reports go through a gate of its own that
// stop closes, so no report follows stop's return. A run takes its session out
// under engine_mutex and closes it outside it, so a slow close never holds up
// the media thread. The run's wait mutex serves only the 50 ms wait. The
// channel's count of stopped runs has a mutex of its own (a run's stop, its
// end and the wait for its turn); a run's cut mutex guards what cut_short
// needs. No two of these locks are held together.
#ifndef NEMRA_SYNTH_TASK_H
#define NEMRA_SYNTH_TASK_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <apr_time.h>

#include "param_base.h"

class TTSEngine;
// One synthesis run (synth_task.cpp): what its thread needs, shared by the
// task and the thread.
struct SynthRun;
// The count of a channel's stopped runs that have not ended (synth_task.cpp).
struct ClosingRuns;

// Reports a session status (1, 2, 4 or 12) to the channel on the synthesis
// thread; false ends the polling. Must not wait for the engine task, which may
// be stopping the run (stop waits for a report in progress).
typedef bool (*SynthStatusCallback)(void* context, int status);

class SynthTask {
 public:
  // Largest text taken from a file or fetched from a URL, in bytes.
  static constexpr size_t kMaxFetchedText = 1024 * 1024;

  SynthTask();
  // Stops a running synthesis (without waiting for its teardown).
  ~SynthTask();
  SynthTask(const SynthTask&) = delete;
  SynthTask& operator=(const SynthTask&) = delete;

  // Stops an earlier run, then starts a synthesis thread on body with the
  // current parameter map, which the run takes here, on the calling thread (a
  // later reset_value does not reach it). When the thread cannot be created
  // the callback gets the failed status at once, on the calling thread.
  void start(const std::string& body, SynthStatusCallback callback, void* context);
  // Ends the current run: once stop returns, the run neither reports to the
  // channel nor hands out audio. Gives up its text fetch and connection
  // attempt; its teardown goes on on its own thread. Cuts short the oldest
  // of the channel's stopped runs beyond the newest two. Waits for no peer
  // (only for a status report in progress). Any state; a task that never ran
  // only logs.
  void stop();
  // Waits until every stopped run has finished its teardown and its thread
  // has been joined (engine close, unload). What bounds the wait is where a
  // stopped run may be: a text fetch by URL (given up within about a second
  // of the stop); reading the service's address, which waits for a token
  // request of the discovery thread, or the token request of a retry after a
  // handshake refused with 401 (each up to its 5 s limit: neither is given
  // up); the transport's close (the 5 s closing-handshake time-out, then the
  // socket's shutdown, unless a later stop of the channel has cut it short)
  // and a name lookup still under way (the system resolver's time-outs).
  static void wait_stopped_runs();
  // True from start until stop; a run that ended by itself leaves it set.
  [[nodiscard]] bool is_running() const { return running.load(); }
  // Fills one frame of size bytes at buffer from the current session (media
  // thread); the bytes placed, 0 when there is no session. When bytes are
  // placed and *first_audio is 0 it becomes the current time, under the same
  // lock as the pull: a run that stop has taken away can no longer set it.
  unsigned long apull(void* buffer, unsigned long size,
                      std::atomic<apr_time_t>* first_audio = nullptr);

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
  // go_on: when given, a fetch by URL gives up once it reads false.
  [[nodiscard]] static bool set_speak_content(const std::shared_ptr<ParamBase>& params,
                                              std::string body,
                                              const std::atomic<bool>* go_on = nullptr);
  // Reads the text a URI names into out: "file://" followed by the path of a
  // regular file, or an http/https URL fetched within timeout_ms (60000 when
  // 0). At most kMaxFetchedText bytes; any HTTP answer other than 2xx fails.
  // On failure out is left alone and an error line carries channel_id.
  [[nodiscard]] static bool read_file_content(const std::string& uri, unsigned long timeout_ms,
                                              std::string& out, const std::string& channel_id,
                                              const std::atomic<bool>* go_on = nullptr);

 private:
  // The synthesis thread's body. An exception ends the run: the channel gets
  // the failed status once (unless the run had already ended the SPEAK or was
  // stopped) and whatever exists is torn down.
  static void task_run(const std::shared_ptr<SynthRun>& run, std::string body);
  // Takes the session out of reach of apull under engine_mutex, then closes
  // it outside the lock.
  static void teardown(SynthRun& run, std::shared_ptr<TTSEngine>& session,
                       const std::string& end_cmd, const std::string& channel_id);

  // The engine lock: shared with the runs, which may outlive the task.
  const std::shared_ptr<std::mutex> engine_mutex;
  // How many of this channel's stopped runs have not ended: shared with the
  // runs, each of which waits for its turn on it.
  const std::shared_ptr<ClosingRuns> closing_count;
  std::shared_ptr<ParamBase> param_map;  // guarded by *engine_mutex
  std::shared_ptr<SynthRun> current;     // guarded by *engine_mutex; none once stopped
  std::thread worker;                    // engine task thread only; the current run's
  // This channel's stopped runs that may still wait for their peer, oldest
  // first, not yet cut short (engine task thread, and the destructor).
  std::deque<std::shared_ptr<SynthRun>> closing;
  std::atomic<bool> running{false};
};

#endif  // NEMRA_SYNTH_TASK_H
