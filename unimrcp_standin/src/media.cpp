// Stream capabilities, codecs and the media buffer that queues audio chunks
// and events between a network thread and the media thread; the buffer
// counts its underruns while the host measures.
#include <atomic>
#include <cstring>
#include <mutex>

#include "mpf_buffer.h"
#include "standin_host.h"

namespace {
// One queue item: audio bytes when event_type is 0, otherwise an event marker with no payload.
// Audio chunks are allocated with size extra bytes so data holds the whole payload.
struct chunk_t {
  chunk_t *next;
  int event_type;  // 0: audio
  apr_size_t size;
  apr_size_t offset;  // bytes already read
  char data[1];
};
}  // namespace

// Shared by a writer thread and the reading media thread. It holds a std::mutex, so it is built
// with placement new in pool memory and mpf_buffer_destroy must run its destructor before the pool
// goes away.
struct mpf_buffer_t {
  apr_pool_t *pool;
  std::mutex mutex;  // guards every field below
  chunk_t *head = nullptr;
  chunk_t *tail = nullptr;
  // Counts audio only; event markers add nothing here.
  apr_size_t size = 0;       // audio bytes queued, not yet read
  bool audio_read = false;   // a read has taken audio (underrun counting)
  bool event_read = false;   // a read has taken an event marker (underrun counting)
};

struct mpf_codec_t {
  apt_str_t name;
  apr_uint32_t sample_rate;
};

namespace {
// Switch and totals are process-wide, summed over every buffer.
std::atomic<bool> g_count_underruns{false};
std::atomic<apr_uint64_t> g_underrun_frames{0};
std::atomic<apr_uint64_t> g_underrun_bytes{0};

// Caller holds the buffer mutex.
void chunk_push(mpf_buffer_t *buffer, chunk_t *chunk) {
  chunk->next = nullptr;
  if (buffer->tail)
    buffer->tail->next = chunk;
  else
    buffer->head = chunk;
  buffer->tail = chunk;
}

// Unlinks the head without freeing it, since chunks live in the pool; caller holds the mutex and
// has checked head is not NULL.
void chunk_pop(mpf_buffer_t *buffer) {
  buffer->head = buffer->head->next;
  if (!buffer->head) buffer->tail = nullptr;
}
}  // namespace

extern "C" {

// A receive-direction capability with an empty codec list; codecs are then added with
// mpf_codec_capabilities_add.
mpf_stream_capabilities_t *mpf_source_stream_capabilities_create(apr_pool_t *pool) {
  auto *caps = static_cast<mpf_stream_capabilities_t *>(
      apr_pcalloc(pool, sizeof(mpf_stream_capabilities_t)));
  caps->direction = STREAM_DIRECTION_RECEIVE;
  apr_array_header_t *arr = apr_array_make(pool, 1, sizeof(mpf_codec_attribs_t));
  // The array header is copied by value into caps; later pushes go through caps' copy, which keeps
  // the pool of the original.
  caps->codecs.attrib_arr = *arr;
  return caps;
}

apt_bool_t mpf_codec_capabilities_add(mpf_codec_capabilities_t *capabilities, int sample_rates,
                                      const char *codec_name) {
  if (!capabilities || !codec_name) return FALSE;
  auto *attribs = static_cast<mpf_codec_attribs_t *>(apr_array_push(&capabilities->attrib_arr));
  apt_string_assign(&attribs->name, codec_name, capabilities->attrib_arr.pool);
  attribs->sample_rates = sample_rates;
  return TRUE;
}

mpf_buffer_t *mpf_buffer_create(apr_pool_t *pool) {
  void *mem = apr_palloc(pool, sizeof(mpf_buffer_t));
  auto *buffer = new (mem) mpf_buffer_t;
  buffer->pool = pool;
  return buffer;
}

void mpf_buffer_destroy(mpf_buffer_t *buffer) {
  if (buffer) buffer->~mpf_buffer_t();
}

// Each write copies data into a new chunk; pool memory is not returned when the chunk is read, so
// a long stream grows the pool until it is cleared.
apt_bool_t mpf_buffer_audio_write(mpf_buffer_t *buffer, void *data, apr_size_t size) {
  std::lock_guard<std::mutex> lock(buffer->mutex);
  auto *chunk = static_cast<chunk_t *>(apr_palloc(buffer->pool, sizeof(chunk_t) + size));
  chunk->event_type = 0;
  chunk->size = size;
  chunk->offset = 0;
  if (size) std::memcpy(chunk->data, data, size);
  chunk_push(buffer, chunk);
  buffer->size += size;
  return TRUE;
}

apt_bool_t mpf_buffer_event_write(mpf_buffer_t *buffer, int event_type) {
  std::lock_guard<std::mutex> lock(buffer->mutex);
  // Zeroed, so size and offset are 0 and the reader takes no bytes from a marker.
  auto *chunk = static_cast<chunk_t *>(apr_pcalloc(buffer->pool, sizeof(chunk_t)));
  chunk->event_type = event_type;
  chunk_push(buffer, chunk);
  return TRUE;
}

// Fills exactly codec_frame.size bytes and ORs what it found into frame->type, keeping bits the
// caller already set.
apt_bool_t mpf_buffer_frame_read(mpf_buffer_t *buffer, mpf_frame_t *frame) {
  std::lock_guard<std::mutex> lock(buffer->mutex);
  auto *out = static_cast<char *>(frame->codec_frame.buffer);
  apr_size_t want = frame->codec_frame.size;
  apr_size_t filled = 0;
  bool took_event = false;
  // Example with want 320 and two queued chunks of 200: the first gives 200 and is popped, the
  // second gives 120 and stays at the head with offset 120.
  while (buffer->head && filled < want) {
    chunk_t *chunk = buffer->head;
    // A marker ends the read even when the frame is short; its bits join frame->type and the rest
    // of the frame is zero-filled below.
    if (chunk->event_type) {
      frame->type |= chunk->event_type;
      chunk_pop(buffer);
      took_event = true;
      break;
    }
    apr_size_t n = chunk->size - chunk->offset;
    if (n > want - filled) n = want - filled;
    std::memcpy(out + filled, chunk->data + chunk->offset, n);
    chunk->offset += n;
    filled += n;
    buffer->size -= n;
    if (chunk->offset == chunk->size) chunk_pop(buffer);
  }
  if (filled) frame->type |= MEDIA_FRAME_TYPE_AUDIO;
  // Zero-fill keeps the frame full length whether the queue ran dry or a marker stopped the read.
  if (filled < want) std::memset(out + filled, 0, want - filled);
  if (g_count_underruns.load(std::memory_order_relaxed)) {
    // Zeros between the first audio and the end marker are an underrun: the
    // writer fell behind the media clock.
    if (filled) buffer->audio_read = true;
    if (took_event) buffer->event_read = true;
    // Example: after audio has been read once, a read that gets 100 of 320 bytes adds 1 frame and
    // 220 bytes. Reads before the first audio, or in or after the call that took the marker, add
    // nothing.
    if (filled < want && buffer->audio_read && !buffer->event_read) {
      g_underrun_frames.fetch_add(1, std::memory_order_relaxed);
      g_underrun_bytes.fetch_add(want - filled, std::memory_order_relaxed);
    }
  }
  // TRUE only when audio was copied; a read that took just a marker returns FALSE although
  // frame->type carries the event.
  return filled ? TRUE : FALSE;
}

apr_size_t mpf_buffer_get_size(const mpf_buffer_t *buffer) {
  // The mutex is locked through a const_cast so a const buffer can still be read consistently.
  std::lock_guard<std::mutex> lock(const_cast<mpf_buffer_t *>(buffer)->mutex);
  return buffer->size;
}

mpf_codec_t *standin_codec_create(const char *name, apr_uint32_t sample_rate, apr_pool_t *pool) {
  auto *codec = static_cast<mpf_codec_t *>(apr_pcalloc(pool, sizeof(mpf_codec_t)));
  apt_string_assign(&codec->name, name, pool);
  codec->sample_rate = sample_rate;
  return codec;
}

apr_uint32_t standin_codec_sample_rate_get(const mpf_codec_t *codec) {
  return codec ? codec->sample_rate : 0;
}

const char *standin_codec_name_get(const mpf_codec_t *codec) {
  return codec ? codec->name.buf : nullptr;
}

// Takes effect at the next read of every buffer; the totals are not reset.
void standin_media_underrun_count_set(apt_bool_t on) { g_count_underruns = on != FALSE; }

void standin_media_underruns_get(apr_uint64_t *frames, apr_uint64_t *bytes) {
  if (frames) *frames = g_underrun_frames.load();
  if (bytes) *bytes = g_underrun_bytes.load();
}

}  // extern "C"
