// The test host's media clock: one media thread that, like the server's media
// engine, opens the source stream of every channel added to it (open_rx with
// the session's codec), reads each open stream once per 10 ms frame, and
// closes the stream (close_rx) when the channel is taken out; and, when asked,
// measures itself (read_frame times, late ticks, media buffer underruns).
//
// Threads: add, remove, set_running and the teardown marks may be called from
// any host thread; open_rx, read_frame and close_rx run on the media thread
// only, which holds no lock of the host while it calls them. Owned by the
// PluginHost; the MediaStream records belong to the host's channels.
#ifndef NEMRA_TESTHOST_MEDIA_CLOCK_H
#define NEMRA_TESTHOST_MEDIA_CLOCK_H

#include <standin_host.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "recorder.h"
#include "wav_writer.h"

// One channel's source stream as the media thread sees it. The fields below
// `codec` are the media thread's while the stream is in the clock; whoever
// removed it may read them once remove() has returned.
struct MediaStream {
  std::string channel;                  // for output lines
  mpf_audio_stream_t* stream = nullptr;
  mpf_codec_t* codec = nullptr;
  std::unique_ptr<WavWriter> wav;       // none: no WAV file
  uint64_t audio_frames = 0;            // frames flagged as audio
};

// Durations in nanoseconds, counted in buckets of 1/16 of a power of two (at
// most about 3 % off); percentiles are read from the buckets, the maximum is
// exact. One thread adds, any thread reads once the adder has stopped.
class LatencyHistogram {
 public:
  void add(uint64_t ns);
  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  // The value below which a fraction q (0..1) of the samples lie; 0 when empty.
  uint64_t percentile(double q) const;

 private:
  static constexpr int kSub = 16;
  std::array<uint64_t, 64 * kSub> buckets_{};
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

class MediaClock {
 public:
  MediaClock(Recorder* recorder, uint32_t sample_rate, bool running, bool measure);
  ~MediaClock();
  MediaClock(const MediaClock&) = delete;
  MediaClock& operator=(const MediaClock&) = delete;

  void start();
  // Closes nothing: every stream must have been removed. Joins the thread.
  void stop();
  // Pauses or resumes the frame reads (streams are still opened and closed).
  void set_running(bool on) { running_ = on; }
  // Queues the stream to be opened and read from the next tick on. Returns at once.
  void add(MediaStream* stream);
  // Queues the stream to be closed and waits until the media thread has
  // called close_rx (at once when it is in the middle of no read).
  void remove(MediaStream* stream);
  // Channels being closed or destroyed: reads in the meantime are counted
  // apart ("while other channels were being torn down").
  void teardown_begin() { teardowns_.fetch_add(1, std::memory_order_relaxed); }
  void teardown_end() { teardowns_.fetch_sub(1, std::memory_order_relaxed); }
  // The measurement of the whole run as one output line; call after stop().
  nlohmann::json report() const;

  uint32_t frame_bytes() const { return frame_bytes_; }

 private:
  struct Command {
    bool open;
    MediaStream* stream;
  };
  void loop();
  void run_commands(std::unique_lock<std::mutex>& lock);
  void read_all();

  Recorder* recorder_;
  const uint32_t sample_rate_;
  const uint32_t frame_bytes_;
  const bool measure_;
  std::atomic<bool> running_;
  std::atomic<int> teardowns_{0};

  std::mutex mutex_;                 // guards commands_, posted_, done_, quit_
  std::condition_variable wake_cv_;  // the media thread: commands or quit
  std::condition_variable done_cv_;  // remove(): its command has run
  std::deque<Command> commands_;
  uint64_t posted_ = 0;
  uint64_t done_ = 0;
  bool quit_ = false;
  std::thread thread_;

  // Media thread only (read by report() after stop()).
  std::vector<MediaStream*> streams_;
  std::vector<char> frame_;
  LatencyHistogram reads_;
  uint64_t max_read_during_teardown_ns_ = 0;
  uint64_t reads_during_teardown_ = 0;
  uint64_t ticks_ = 0;
  uint64_t late_ticks_ = 0;
  std::chrono::nanoseconds worst_late_{0};
  // The first kLateKept late ticks: wall-clock time (s) and lateness (ms).
  static constexpr size_t kLateKept = 500;
  std::vector<std::pair<double, double>> late_at_;
  size_t max_streams_ = 0;
};

#endif  // NEMRA_TESTHOST_MEDIA_CLOCK_H
