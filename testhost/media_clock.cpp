#include "media_clock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <pthread.h>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kPeriod = std::chrono::milliseconds(10);
// A tick that starts more than this after its time counts as late.
constexpr auto kLate = std::chrono::milliseconds(1);

double micros(uint64_t ns) { return std::round(static_cast<double>(ns) / 10.0) / 100.0; }
}  // namespace

void LatencyHistogram::add(uint64_t ns) {
  size_t index;
  if (ns < kSub) {
    index = ns;
  } else {
    int exp = 63 - __builtin_clzll(ns);  // >= 4
    index = static_cast<size_t>(exp - 3) * kSub + ((ns >> (exp - 4)) & (kSub - 1));
  }
  ++buckets_[index];
  ++count_;
  if (ns > max_) max_ = ns;
}

uint64_t LatencyHistogram::percentile(double q) const {
  if (count_ == 0) return 0;
  uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
  if (rank < 1) rank = 1;
  uint64_t seen = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    if (seen < rank) continue;
    if (i < kSub) return i;
    int exp = static_cast<int>(i / kSub) + 3;
    uint64_t width = uint64_t{1} << (exp - 4);
    uint64_t low = (uint64_t{1} << exp) + (i % kSub) * width;
    return std::min(low + width / 2, max_);  // the bucket's middle
  }
  return max_;
}

MediaClock::MediaClock(Recorder* recorder, uint32_t sample_rate, bool running, bool measure)
    : recorder_(recorder),
      sample_rate_(sample_rate),
      frame_bytes_(sample_rate / 100 * 2),  // 10 ms of 16-bit mono
      measure_(measure),
      running_(running),
      frame_(frame_bytes_) {}

MediaClock::~MediaClock() { stop(); }

void MediaClock::start() {
  if (!thread_.joinable()) thread_ = std::thread(&MediaClock::loop, this);
}

void MediaClock::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void MediaClock::add(MediaStream* stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back({true, stream});
    ++posted_;
  }
  wake_cv_.notify_one();
}

void MediaClock::remove(MediaStream* stream) {
  std::unique_lock<std::mutex> lock(mutex_);
  commands_.push_back({false, stream});
  const uint64_t mine = ++posted_;
  wake_cv_.notify_one();
  if (!thread_.joinable()) {
    run_commands(lock);  // no media thread (stopped): close here
    return;
  }
  done_cv_.wait(lock, [&] { return done_ >= mine; });
}

void MediaClock::run_commands(std::unique_lock<std::mutex>& lock) {
  std::deque<Command> batch;
  batch.swap(commands_);
  lock.unlock();
  for (const Command& command : batch) {
    mpf_audio_stream_t* stream = command.stream->stream;
    if (command.open) {
      if (stream->vtable->open_rx && !stream->vtable->open_rx(stream, command.stream->codec)) {
        recorder_->emit({{"kind", "error"},
                         {"channel", command.stream->channel},
                         {"what", "stream open_rx failed"}});
        continue;
      }
      streams_.push_back(command.stream);
      max_streams_ = std::max(max_streams_, streams_.size());
    } else {
      auto it = std::find(streams_.begin(), streams_.end(), command.stream);
      if (it == streams_.end()) continue;  // never opened
      streams_.erase(it);
      if (stream->vtable->close_rx) stream->vtable->close_rx(stream);
    }
  }
  lock.lock();
  done_ += batch.size();
  done_cv_.notify_all();
}

void MediaClock::loop() {
  pthread_setname_np(pthread_self(), "media");  // found by name in profiles
  auto next = Clock::now() + kPeriod;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!commands_.empty()) {
      run_commands(lock);
      continue;
    }
    if (quit_) break;
    if (wake_cv_.wait_until(lock, next, [this] { return quit_ || !commands_.empty(); })) continue;
    lock.unlock();
    // Missed ticks are run back to back so that no frame is lost, and each of
    // them is counted as late.
    const auto late = Clock::now() - next;
    next += kPeriod;
    ++ticks_;
    if (late > kLate) {
      ++late_ticks_;
      worst_late_ = std::max(worst_late_, std::chrono::duration_cast<std::chrono::nanoseconds>(late));
      if (measure_ && late_at_.size() < kLateKept) {
        const double wall = std::chrono::duration<double>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
        late_at_.emplace_back(wall, std::chrono::duration<double, std::milli>(late).count());
      }
    }
    if (running_) read_all();
    lock.lock();
  }
}

void MediaClock::read_all() {
  for (MediaStream* media : streams_) {
    mpf_audio_stream_t* stream = media->stream;
    mpf_frame_t frame{};
    frame.type = MEDIA_FRAME_TYPE_NONE;
    frame.codec_frame.buffer = frame_.data();
    frame.codec_frame.size = frame_bytes_;
    std::memset(frame_.data(), 0x55, frame_bytes_);  // shows frames left untouched
    if (measure_) {
      const bool before = teardowns_.load(std::memory_order_relaxed) > 0;
      const auto t0 = Clock::now();
      stream->vtable->read_frame(stream, &frame);
      const auto ns = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      reads_.add(ns);
      if (before || teardowns_.load(std::memory_order_relaxed) > 0) {
        ++reads_during_teardown_;
        max_read_during_teardown_ns_ = std::max(max_read_during_teardown_ns_, ns);
      }
    } else {
      stream->vtable->read_frame(stream, &frame);
    }
    if (frame.type & MEDIA_FRAME_TYPE_AUDIO) {
      ++media->audio_frames;
      if (media->wav) media->wav->write(frame_.data(), frame_bytes_);
    }
  }
}

json MediaClock::report() const {
  apr_uint64_t underrun_frames = 0, underrun_bytes = 0;
  standin_media_underruns_get(&underrun_frames, &underrun_bytes);
  const double worst_late_ms =
      std::round(std::chrono::duration<double, std::milli>(worst_late_).count() * 100.0) / 100.0;
  return {{"kind", "measure"},
          {"sample_rate", sample_rate_},
          {"frame_bytes", frame_bytes_},
          {"max_channels", max_streams_},
          {"read_frame",
           {{"calls", reads_.count()},
            {"median_us", micros(reads_.percentile(0.5))},
            {"p99_us", micros(reads_.percentile(0.99))},
            {"max_us", micros(reads_.max())},
            {"calls_during_teardown", reads_during_teardown_},
            {"max_during_teardown_us", micros(max_read_during_teardown_ns_)}}},
          {"ticks",
           {{"count", ticks_},
            {"late", late_ticks_},
            {"worst_late_ms", worst_late_ms},
            {"late_at", late_at_}}},
          {"underrun", {{"frames", underrun_frames}, {"bytes", underrun_bytes}}}};
}
