// Engines and engine channels: creation, and the answers and messages a
// plug-in hands to the server through the server's event tables.
#include <atomic>

#include "standin_host.h"

namespace {
// Shared by every engine in the process; each channel takes the next value, and the atomic
// increment keeps ids distinct when channels are created on several threads at once.
std::atomic<unsigned> g_channel_seq{0};
}

extern "C" {

mrcp_engine_t *mrcp_engine_create(mrcp_resource_id resource_id, void *obj,
                                  const mrcp_engine_method_vtable_t *vtable, apr_pool_t *pool) {
  // Zeroed from pool, so event_vtable starts NULL; until it is set, the engine respond functions
  // below return FALSE without calling anything.
  auto *engine = static_cast<mrcp_engine_t *>(apr_pcalloc(pool, sizeof(mrcp_engine_t)));
  engine->resource_id = resource_id;
  engine->obj = obj;
  engine->method_vtable = vtable;
  engine->pool = pool;
  return engine;
}

// Hands the plug-in's open result to the server's on_open handler and returns that handler's
// result.
apt_bool_t mrcp_engine_open_respond(mrcp_engine_t *engine, apt_bool_t status) {
  if (!engine->event_vtable || !engine->event_vtable->on_open) return FALSE;
  return engine->event_vtable->on_open(engine, status);
}

// Same pattern as the open answer: FALSE when the server installed no on_close handler.
apt_bool_t mrcp_engine_close_respond(mrcp_engine_t *engine) {
  if (!engine->event_vtable || !engine->event_vtable->on_close) return FALSE;
  return engine->event_vtable->on_close(engine);
}

mpf_termination_t *mrcp_engine_audio_termination_create(
    void *obj, const mpf_audio_stream_vtable_t *stream_vtable,
    mpf_stream_capabilities_t *capabilities, apr_pool_t *pool) {
  // The stream only wraps the plug-in's object and vtable; the termination owns no other media
  // state.
  auto *stream = static_cast<mpf_audio_stream_t *>(apr_pcalloc(pool, sizeof(mpf_audio_stream_t)));
  stream->obj = obj;
  stream->vtable = stream_vtable;
  stream->capabilities = capabilities;
  // With NULL capabilities the stream gets no direction.
  stream->direction = capabilities ? capabilities->direction : STREAM_DIRECTION_NONE;
  auto *termination =
      static_cast<mpf_termination_t *>(apr_pcalloc(pool, sizeof(mpf_termination_t)));
  termination->pool = pool;
  termination->audio_stream = stream;
  return termination;
}

mrcp_engine_channel_t *mrcp_engine_channel_create(
    mrcp_engine_t *engine, const mrcp_engine_channel_method_vtable_t *method_vtable,
    void *method_obj, mpf_termination_t *termination, apr_pool_t *pool) {
  auto *channel =
      static_cast<mrcp_engine_channel_t *>(apr_pcalloc(pool, sizeof(mrcp_engine_channel_t)));
  channel->engine = engine;
  channel->method_vtable = method_vtable;
  channel->method_obj = method_obj;
  channel->termination = termination;
  channel->pool = pool;
  // The counter is pre-incremented and padded to eight hex digits, so the first channel is
  // 00000001@speechsynth and the 26th is 0000001a@speechsynth.
  apt_string_assign(&channel->id, apr_psprintf(pool, "%08x@speechsynth", ++g_channel_seq), pool);
  return channel;
}

apt_bool_t mrcp_engine_channel_open_respond(mrcp_engine_channel_t *channel, apt_bool_t status) {
  if (!channel->event_vtable || !channel->event_vtable->on_open) return FALSE;
  return channel->event_vtable->on_open(channel, status);
}

apt_bool_t mrcp_engine_channel_close_respond(mrcp_engine_channel_t *channel) {
  if (!channel->event_vtable || !channel->event_vtable->on_close) return FALSE;
  return channel->event_vtable->on_close(channel);
}

apt_bool_t mrcp_engine_channel_message_send(mrcp_engine_channel_t *channel,
                                            mrcp_message_t *message) {
  // Unlike the open and close answers, this also checks channel and message for NULL; the return
  // value is the server handler's, so FALSE can mean either no handler or a refused message.
  if (!channel || !message || !channel->event_vtable || !channel->event_vtable->on_message)
    return FALSE;
  return channel->event_vtable->on_message(channel, message);
}

}  // extern "C"
