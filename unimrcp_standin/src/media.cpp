// Stream capabilities and the media buffer that queues audio chunks and
// events between a network thread and the media thread.
#include <cstring>
#include <mutex>

#include "mpf_buffer.h"

namespace {
struct chunk_t {
  chunk_t *next;
  int event_type;  // 0: audio
  apr_size_t size;
  apr_size_t offset;  // bytes already read
  char data[1];
};
}  // namespace

struct mpf_buffer_t {
  apr_pool_t *pool;
  std::mutex mutex;  // guards every field below
  chunk_t *head = nullptr;
  chunk_t *tail = nullptr;
  apr_size_t size = 0;  // audio bytes queued, not yet read
};

namespace {
void chunk_push(mpf_buffer_t *buffer, chunk_t *chunk) {
  chunk->next = nullptr;
  if (buffer->tail)
    buffer->tail->next = chunk;
  else
    buffer->head = chunk;
  buffer->tail = chunk;
}

void chunk_pop(mpf_buffer_t *buffer) {
  buffer->head = buffer->head->next;
  if (!buffer->head) buffer->tail = nullptr;
}
}  // namespace

extern "C" {

mpf_stream_capabilities_t *mpf_source_stream_capabilities_create(apr_pool_t *pool) {
  auto *caps = static_cast<mpf_stream_capabilities_t *>(
      apr_pcalloc(pool, sizeof(mpf_stream_capabilities_t)));
  caps->direction = STREAM_DIRECTION_RECEIVE;
  apr_array_header_t *arr = apr_array_make(pool, 1, sizeof(mpf_codec_attribs_t));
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
  auto *chunk = static_cast<chunk_t *>(apr_pcalloc(buffer->pool, sizeof(chunk_t)));
  chunk->event_type = event_type;
  chunk_push(buffer, chunk);
  return TRUE;
}

apt_bool_t mpf_buffer_frame_read(mpf_buffer_t *buffer, mpf_frame_t *frame) {
  std::lock_guard<std::mutex> lock(buffer->mutex);
  auto *out = static_cast<char *>(frame->codec_frame.buffer);
  apr_size_t want = frame->codec_frame.size;
  apr_size_t filled = 0;
  while (buffer->head && filled < want) {
    chunk_t *chunk = buffer->head;
    if (chunk->event_type) {
      frame->type |= chunk->event_type;
      chunk_pop(buffer);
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
  if (filled < want) std::memset(out + filled, 0, want - filled);
  return filled ? TRUE : FALSE;
}

apr_size_t mpf_buffer_get_size(const mpf_buffer_t *buffer) {
  std::lock_guard<std::mutex> lock(const_cast<mpf_buffer_t *>(buffer)->mutex);
  return buffer->size;
}

}  // extern "C"
