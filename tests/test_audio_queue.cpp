// The session's audio queue (src/audio_queue.h): what one read takes from it,
// and one writer thread racing one reader thread without a lock.
#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio_queue.h"

namespace {

// Byte i of the audio: never zero, so padding cannot pass for audio.
char pattern_byte(size_t i) { return static_cast<char>(1 + i % 251); }

std::string pattern(size_t from, size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = pattern_byte(from + i);
  return bytes;
}

// A pool of its own for each test, as each session has.
class AudioQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
    queue = AudioQueue::create(pool);
    ASSERT_NE(queue, nullptr);
  }
  void TearDown() override {
    AudioQueue::destroy(queue);
    if (pool) apr_pool_destroy(pool);
    apr_terminate();
  }

  apr_pool_t* pool = nullptr;
  AudioQueue* queue = nullptr;
};

// Written chunks, then reads of one frame size: the audio each read takes,
// whether it takes the end marker, and zeros for the rest of the frame.
TEST_F(AudioQueueTest, ReadsFillFramesKeepSamplesWholeAndStopAtTheMarker) {
  struct Step {
    size_t audio;  // bytes read into the frame
    bool end;      // the end marker taken
  };
  const struct {
    const char* what;
    std::vector<size_t> chunks;
    bool end;
    size_t frame;
    std::vector<Step> reads;
  } cases[] = {
      {"empty queue: silence", {}, false, 320, {{0, false}, {0, false}}},
      {"short frame padded", {100}, false, 320, {{100, false}, {0, false}}},
      {"odd byte held back until more comes", {101}, false, 320, {{100, false}, {0, false}}},
      {"odd byte plays once the marker is in", {101}, true, 320, {{101, true}, {0, false}}},
      {"frames across chunks", {1, 159, 320, 77, 641, 2}, true, 320,
       {{320, false}, {320, false}, {320, false}, {240, true}}},
      {"full frame leaves the marker for the next read", {320}, true, 320,
       {{320, false}, {0, true}, {0, false}}},
      {"empty chunks add nothing", {0, 3, 0, 0, 4, 0}, false, 160, {{6, false}, {0, false}}},
      {"marker alone", {}, true, 160, {{0, true}, {0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    size_t written = 0;
    for (size_t n : c.chunks) {
      ASSERT_TRUE(queue->write(pattern(written, n).data(), n));
      written += n;
    }
    if (c.end) {
      ASSERT_TRUE(queue->write_end());
    }
    EXPECT_EQ(queue->queued(), written);
    size_t read = 0;
    for (const Step& want : c.reads) {
      std::string frame(c.frame, '\x55');
      const AudioQueue::Read got = queue->read(&frame[0], frame.size());
      EXPECT_EQ(got.audio, want.audio);
      EXPECT_EQ(got.end, want.end);
      EXPECT_EQ(frame.substr(0, got.audio), pattern(read, got.audio));
      EXPECT_EQ(frame.substr(got.audio), std::string(c.frame - got.audio, '\0'));
      read += got.audio;
    }
    EXPECT_EQ(queue->queued(), written - read);
  }
}

// The odd byte held back in a gap is the first byte of the next read, once
// the next chunk has come.
TEST_F(AudioQueueTest, HeldBackByteLeadsTheNextRead) {
  ASSERT_TRUE(queue->write(pattern(0, 5).data(), 5));
  char frame[8];
  EXPECT_EQ(queue->read(frame, sizeof(frame)).audio, 4u);
  ASSERT_TRUE(queue->write(pattern(5, 9).data(), 9));
  const AudioQueue::Read got = queue->read(frame, sizeof(frame));
  EXPECT_EQ(got.audio, 8u);
  EXPECT_EQ(std::string(frame, 8), pattern(4, 8));
}

// One writer and one reader on two threads, no lock: chunks of random sizes
// (empty ones included) against reads of random frame sizes that race them.
// Every byte arrives once and in order, a short frame before the end marker
// takes whole samples only, and the end marker is taken last.
TEST_F(AudioQueueTest, WriterAndReaderRaceEveryByteOnceInOrder) {
  const size_t kTotal = 1000000;
  const auto kLimit = std::chrono::seconds(60);
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TearDown();
    SetUp();
    bool write_failed = false;
    std::thread writer([&] {
      std::mt19937 random(seed);
      std::uniform_int_distribution<size_t> size(0, 700);
      std::vector<char> chunk;
      for (size_t sent = 0; sent < kTotal;) {
        size_t n = std::min(size(random) % 4 == 0 ? size_t{0} : size(random), kTotal - sent);
        chunk.resize(n);
        for (size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(sent + i);
        if (!queue->write(chunk.data(), n)) write_failed = true;
        sent += n;
        if (random() % 64 == 0) std::this_thread::yield();
      }
      if (!queue->write_end()) write_failed = true;
    });

    std::mt19937 random(seed + 100);
    std::uniform_int_distribution<size_t> samples(1, 320);  // frames of 2 to 640 bytes
    std::vector<char> frame;
    size_t received = 0, reads = 0, mismatches = 0, odd_gaps = 0, bad_padding = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!ended && reads < 50000000 && std::chrono::steady_clock::now() < deadline) {
      frame.assign(2 * samples(random), '\x55');
      const AudioQueue::Read got = queue->read(frame.data(), frame.size());
      ++reads;
      for (size_t i = 0; i < got.audio; ++i)
        if (frame[i] != pattern_byte(received + i)) ++mismatches;
      for (size_t i = got.audio; i < frame.size(); ++i)
        if (frame[i] != 0) ++bad_padding;
      received += got.audio;
      if (!got.end && got.audio < frame.size() && received % 2 != 0) ++odd_gaps;
      ended = got.end;
    }
    writer.join();
    EXPECT_FALSE(write_failed);
    EXPECT_TRUE(ended) << "after " << reads << " reads, " << received << " bytes";
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(bad_padding, 0u);
    EXPECT_EQ(odd_gaps, 0u);
    char after[64];
    const AudioQueue::Read last = queue->read(after, sizeof(after));
    EXPECT_EQ(last.audio, 0u);
    EXPECT_FALSE(last.end);
  }
}

}  // namespace
