// A synthesis session's audio queue: the audio chunks that arrive on the
// session's network thread and the end marker behind them, on their way to
// the host's media thread, which reads them one frame at a time.
//
// Single producer, single consumer, without a lock: the media thread serves
// every channel and must never wait for a network thread that is allocating,
// mapping memory or logging. The writer copies each chunk into memory of the
// session's pool and links it behind the last one with one release store;
// the reader only follows links (acquire loads) and copies. Nothing is given
// back before the pool is destroyed: all audio of one synthesis stays in
// memory until then.
//
// Ownership: placed in the session's APR pool by create (on the synthesis
// thread, before the queue is published to the other two threads); its
// memory and every chunk go with the pool, which the session destroys only
// after its network thread has ended and the media thread can no longer
// reach the session.
//
// Threads, and the invariant this relies on:
// - one writer at a time (write, write_end, queued): the session's network
//   thread. A session has one network thread at a time: the retry after a
//   handshake refused with 401 joins the first transport's network thread
//   before the second starts. The writer is also the only user of the pool
//   after create.
// - one reader at a time (read): the media thread, always under the
//   synthesis task's engine lock.
// Fields: tail_ and written_'s updates belong to the writer, head_, offset_
// and read_'s updates to the reader; a chunk's contents are written before
// the release store that links it and never change afterwards.
#ifndef NEMRA_AUDIO_QUEUE_H
#define NEMRA_AUDIO_QUEUE_H

#include <apr_pools.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

class AudioQueue {
 public:
  // What one read took.
  struct Read {
    size_t audio = 0;  // audio bytes placed at the start of the frame
    bool end = false;  // the end marker was taken
  };

  // A new, empty queue in pool; null when the pool has no memory.
  [[nodiscard]] static AudioQueue* create(apr_pool_t* pool) {
    void* head_mem = apr_palloc(pool, sizeof(Chunk));
    void* mem = apr_palloc(pool, sizeof(AudioQueue));
    if (!head_mem || !mem) return nullptr;
    return new (mem) AudioQueue(pool, new (head_mem) Chunk());
  }
  // The queue's memory goes with the pool; nothing else to release.
  static void destroy(AudioQueue* queue) {
    if (queue) queue->~AudioQueue();
  }

  AudioQueue(const AudioQueue&) = delete;
  AudioQueue& operator=(const AudioQueue&) = delete;

  // Writer: appends a copy of size bytes. An empty chunk adds nothing. False
  // when the pool has no memory (the bytes are dropped).
  [[nodiscard]] bool write(const void* data, size_t size) {
    if (size == 0) return true;
    Chunk* chunk = make_chunk(size);
    if (!chunk) return false;
    std::memcpy(chunk->data(), data, size);
    link(chunk);
    written_.store(written_.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
    return true;
  }
  // Writer: appends the end marker; reads stop there.
  [[nodiscard]] bool write_end() {
    Chunk* chunk = make_chunk(0);
    if (!chunk) return false;
    chunk->end = true;
    link(chunk);
    return true;
  }
  // Writer: audio bytes written and not yet read (exact on the writer's
  // thread, which sees all it wrote; the reader's progress may lag).
  [[nodiscard]] size_t queued() const {
    return written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_relaxed);
  }

  // Reader: fills size bytes at out from the head of the queue, zeros for
  // what is missing. Stops at the end marker and takes it when it is reached
  // before the frame is full. Until the end marker is in reach, a frame that
  // the queue cannot fill takes only whole 16-bit samples: an odd last byte
  // stays queued, so the audio after a gap stays aligned on samples.
  Read read(void* out, size_t size) {
    Read got;
    auto* dest = static_cast<char*>(out);
    while (got.audio < size) {
      if (offset_ < head_->size) {
        size_t n = head_->size - offset_;
        if (n > size - got.audio) n = size - got.audio;
        std::memcpy(dest + got.audio, head_->data() + offset_, n);
        offset_ += n;
        got.audio += n;
        continue;
      }
      Chunk* next = head_->next.load(std::memory_order_acquire);
      if (!next) break;
      head_ = next;
      offset_ = 0;
      if (next->end) {
        got.end = true;
        break;
      }
    }
    // Short of the frame with no end marker in reach: the odd byte goes back.
    // It came from head_ (a chunk holds at least one byte, and head_ moves
    // only onto a chunk that it then reads from).
    if (!got.end && got.audio < size && (got.audio & 1) != 0) {
      --offset_;
      --got.audio;
    }
    if (got.audio < size) std::memset(dest + got.audio, 0, size - got.audio);
    read_.store(read_.load(std::memory_order_relaxed) + got.audio, std::memory_order_relaxed);
    return got;
  }

 private:
  struct Chunk {
    std::atomic<Chunk*> next{nullptr};
    size_t size = 0;   // audio bytes that follow the record
    bool end = false;  // the end marker (no audio)
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };

  AudioQueue(apr_pool_t* pool, Chunk* first) : pool_(pool), tail_(first), head_(first) {}
  ~AudioQueue() = default;

  Chunk* make_chunk(size_t size) {
    void* mem = apr_palloc(pool_, sizeof(Chunk) + size);
    if (!mem) return nullptr;
    Chunk* chunk = new (mem) Chunk();
    chunk->size = size;
    return chunk;
  }
  // Publishes chunk, whose contents are complete, to the reader.
  void link(Chunk* chunk) {
    tail_->next.store(chunk, std::memory_order_release);
    tail_ = chunk;
  }

  apr_pool_t* const pool_;  // the session's pool; the writer allocates from it
  Chunk* tail_;             // writer only: the last chunk linked
  Chunk* head_;             // reader only: the chunk being read
  size_t offset_ = 0;       // reader only: bytes of head_ already read
  std::atomic<size_t> written_{0};  // stored by the writer only
  std::atomic<size_t> read_{0};     // stored by the reader only
};

#endif  // NEMRA_AUDIO_QUEUE_H
