// Test plug-in: a minimal synthesizer plug-in that records, in the server's
// log (lines starting "FAKE"), how the test host drives it: the order and the
// threads of the stream calls, the frames it is given, the header fields of
// each request, and the results of the server operations it calls. A line
// "FAKE ERROR ..." marks something the server must never do.
//
// Requests are handled at once on the calling thread. Header fields that the
// tests use to steer it:
//   X-Slow-Read: <ms>   every later read of this channel sleeps that long
//   X-Block-Read: 1     the next read of this channel waits (up to 10 s) for
//                       a later request on any channel
//   X-Defer-Close: 1    this channel's close is answered by the next read of
//                       another channel
//   X-Underrun: 1       the channel's media buffer gets 100 bytes of audio;
//                       the first read after it adds the end marker
//   X-Complete-On-Read: 1  (SPEAK) SPEAK-COMPLETE goes out from the next read
// SPEAK is answered 200 COMPLETE, then SPEAK-COMPLETE (cause 0) is sent.
#include <apt_consumer_task.h>
#include <mpf_buffer.h>
#include <mrcp_synth_engine.h>
#include <standin_host.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
// Exported unmangled and with default visibility, so the server can look the version up by this
// symbol name once the module is loaded.
__attribute__((visibility("default"))) mrcp_plugin_version_t mrcp_plugin_version = {1, 7, 0, 0};
}

namespace {

// Starts as the default log source; mrcp_plugin_log_source_set later points it at the
// "SYNTH-PLUGIN" source, so lines logged before then go to the default one.
apt_log_source_t* g_source = &def_log_source;

// Every line this plug-in logs goes through here at INFO priority; tests find them by the "FAKE"
// prefix that each format string starts with.
#define FAKE_LOG(...) apt_log(g_source, "fake_plugin.cpp", __LINE__, APT_PRIO_INFO, __VA_ARGS__)

// Expected stream order is Created, then Open (open_rx), then Closed (close_rx), then Destroyed;
// each stream handler logs a FAKE ERROR when it finds another state, but still moves to its own.
enum StreamState { kStreamCreated, kStreamOpen, kStreamClosed, kStreamDestroyed };

// One per engine channel, built inside the channel's pool, and touched by the request thread, the
// opener thread and the media thread, which is why the cross-thread fields are atomics.
struct FakeChannel {
  mrcp_engine_channel_t* channel = nullptr;
  std::string id;
  // Joined in channel_destroy, so the answer thread never outlives the channel.
  std::thread opener;  // answers open after a while
  std::atomic<bool> open_answered{false};
  std::atomic<bool> close_posted{false};
  std::atomic<bool> destroyed{false};
  std::atomic<int> stream_state{kStreamCreated};
  std::atomic<int> slow_read_ms{0};
  std::atomic<bool> block_read{false};
  std::atomic<bool> underrun{false};
  // The SPEAK request whose SPEAK-COMPLETE waits for a read; reads swap it for null, so only one
  // read sends it.
  std::atomic<mrcp_message_t*> complete_on_read{nullptr};
  // Created in engine_channel_create from the channel's pool and destroyed in channel_destroy.
  mpf_buffer_t* buffer = nullptr;
  // Media thread only.
  std::thread::id media_thread;
  uint64_t reads = 0;
  bool marker_written = false;
};

std::mutex g_mutex;  // guards g_request_seq, g_block_until, g_deferred; close_posted is set under it
std::condition_variable g_cv;
// Counts requests on all channels; a blocked read waits until this reaches g_block_until.
uint64_t g_request_seq = 0;
uint64_t g_block_until = 0;
std::vector<FakeChannel*> g_deferred;  // closes waiting for a read
// Thread of the most recent channel_request; check_media_thread flags stream calls made on it.
std::atomic<std::thread::id> g_request_thread{};

// Copies exactly length bytes, so the value need not be NUL-terminated; a null buffer gives an
// empty string.
std::string text(const apt_str_t& s) { return s.buf ? std::string(s.buf, s.length) : ""; }

// stream->obj is the FakeChannel handed to mrcp_engine_audio_termination_create.
FakeChannel* of(mpf_audio_stream_t* stream) { return static_cast<FakeChannel*>(stream->obj); }

// Two checks: never the request thread, and always the thread that ran open_rx; before open_rx has
// recorded a thread the second check is skipped.
void check_media_thread(FakeChannel* fake, const char* what) {
  if (std::this_thread::get_id() == g_request_thread.load())
    FAKE_LOG("FAKE ERROR %s <%s> on the thread that posts requests", what, fake->id.c_str());
  if (fake->media_thread != std::thread::id() && fake->media_thread != std::this_thread::get_id())
    FAKE_LOG("FAKE ERROR %s <%s> on another thread than open_rx", what, fake->id.c_str());
}

// Destroying an open stream is logged as an error but the state still becomes Destroyed.
apt_bool_t stream_destroy(mpf_audio_stream_t* stream) {
  FakeChannel* fake = of(stream);
  if (fake->stream_state == kStreamOpen)
    FAKE_LOG("FAKE ERROR stream destroy <%s> while open", fake->id.c_str());
  fake->stream_state = kStreamDestroyed;
  FAKE_LOG("FAKE stream destroy <%s>", fake->id.c_str());
  return TRUE;
}

apt_bool_t stream_open_rx(mpf_audio_stream_t* stream, mpf_codec_t* codec) {
  FakeChannel* fake = of(stream);
  // Recorded before the check, so for open_rx only the request-thread test can fire; later calls
  // are compared with this id.
  fake->media_thread = std::this_thread::get_id();
  check_media_thread(fake, "open_rx");
  // open_answered is set by the opener thread just before it responds, so an open_rx before it
  // means the server opened the stream ahead of the open answer.
  if (!fake->open_answered) FAKE_LOG("FAKE ERROR open_rx <%s> before the open answer", fake->id.c_str());
  if (fake->stream_state != kStreamCreated)
    FAKE_LOG("FAKE ERROR open_rx <%s> in state %d", fake->id.c_str(), fake->stream_state.load());
  fake->stream_state = kStreamOpen;
  FAKE_LOG("FAKE open_rx <%s> codec=%s rate=%u", fake->id.c_str(),
           standin_codec_name_get(codec) ? standin_codec_name_get(codec) : "none",
           standin_codec_sample_rate_get(codec));
  return TRUE;
}

apt_bool_t stream_close_rx(mpf_audio_stream_t* stream) {
  FakeChannel* fake = of(stream);
  check_media_thread(fake, "close_rx");
  if (fake->stream_state != kStreamOpen)
    FAKE_LOG("FAKE ERROR close_rx <%s> in state %d", fake->id.c_str(), fake->stream_state.load());
  fake->stream_state = kStreamClosed;
  FAKE_LOG("FAKE close_rx <%s> reads=%" APR_UINT64_T_FMT, fake->id.c_str(),
           static_cast<apr_uint64_t>(fake->reads));
  return TRUE;
}

void speak_complete(mrcp_engine_channel_t* channel, mrcp_message_t* request) {
  // The event is built in the request's pool, so the request must still be alive when a deferred
  // completion is sent from a read.
  mrcp_message_t* event = mrcp_event_create(request, SYNTHESIZER_SPEAK_COMPLETE, request->pool);
  if (!event) {
    FAKE_LOG("FAKE event none");
    return;
  }
  auto* header = static_cast<mrcp_synth_header_t*>(mrcp_resource_header_prepare(event));
  if (header) {
    header->completion_cause = SYNTHESIZER_COMPLETION_CAUSE_NORMAL;
    // Marks the completion-cause field as present; setting the value alone would not add it to the
    // event's header.
    mrcp_resource_header_property_add(event, SYNTHESIZER_HEADER_COMPLETION_CAUSE);
  } else {
    FAKE_LOG("FAKE resource header none");
  }
  event->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
  apt_bool_t sent = mrcp_engine_channel_message_send(channel, event);
  FAKE_LOG("FAKE event sent=%d", sent ? 1 : 0);
}

// A deferred close is answered only once its close has been posted and only by a read of some
// other channel; entries whose close has not arrived yet stay queued.
void answer_deferred_closes(FakeChannel* reader) {
  std::vector<FakeChannel*> due;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_deferred.begin(); it != g_deferred.end();) {
      // Checking close_posted under the same lock that channel_close sets it under means each
      // deferred close is either answered here or by channel_close itself, never by both.
      if (*it == reader || !(*it)->close_posted) {
        ++it;
        continue;
      }
      due.push_back(*it);
      it = g_deferred.erase(it);
    }
  }
  // Responses go out after the lock is released, so g_mutex is not held during the server call.
  for (FakeChannel* fake : due) {
    FAKE_LOG("FAKE close answered <%s> by a read of <%s>", fake->id.c_str(), reader->id.c_str());
    mrcp_engine_channel_close_respond(fake->channel);
  }
}

apt_bool_t stream_read(mpf_audio_stream_t* stream, mpf_frame_t* frame) {
  FakeChannel* fake = of(stream);
  check_media_thread(fake, "read_frame");
  // Reads are allowed only between open_rx and close_rx, after the open answer and before a close
  // request.
  if (fake->stream_state != kStreamOpen || !fake->open_answered || fake->close_posted)
    FAKE_LOG("FAKE ERROR read_frame <%s> outside open (state %d, answered %d, closing %d)",
             fake->id.c_str(), fake->stream_state.load(), fake->open_answered ? 1 : 0,
             fake->close_posted ? 1 : 0);
  if (fake->reads == 0)
    FAKE_LOG("FAKE first read <%s> bytes=%" APR_SIZE_T_FMT " type=%d", fake->id.c_str(),
             frame->codec_frame.size, frame->type);
  ++fake->reads;
  if (int ms = fake->slow_read_ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // exchange clears the flag, so only the first read after an X-Block-Read request waits.
  if (fake->block_read.exchange(false)) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // Example: if X-Block-Read came with the 5th request, g_block_until is 6 and this read waits
    // until any channel's 6th request raises the count.
    bool released = g_cv.wait_for(lock, std::chrono::seconds(10),
                                  [] { return g_request_seq >= g_block_until; });
    lock.unlock();
    if (released)
      FAKE_LOG("FAKE read unblocked <%s>", fake->id.c_str());
    else
      FAKE_LOG("FAKE ERROR read block timed out <%s>", fake->id.c_str());
  }
  // The first underrun read takes audio from the buffer and then appends the event frame that
  // marks the end; later reads just drain the buffer.
  if (fake->underrun && !fake->marker_written) {
    mpf_buffer_frame_read(fake->buffer, frame);
    mpf_buffer_event_write(fake->buffer, MEDIA_FRAME_TYPE_EVENT);
    fake->marker_written = true;
  } else if (fake->underrun) {
    mpf_buffer_frame_read(fake->buffer, frame);
  }
  if (mrcp_message_t* request = fake->complete_on_read.exchange(nullptr))
    speak_complete(fake->channel, request);
  // Runs on every read, so a deferred close is answered by the first read of another channel after
  // that close was posted.
  answer_deferred_closes(fake);
  return TRUE;
}

// Only the four receive-side handlers are set; the remaining slots stay null.
const mpf_audio_stream_vtable_t kStreamVtable = {
    stream_destroy, stream_open_rx, stream_close_rx, stream_read, nullptr, nullptr, nullptr,
    nullptr};

apt_bool_t channel_destroy(mrcp_engine_channel_t* channel) {
  auto* fake = static_cast<FakeChannel*>(channel->method_obj);
  // Joined first so the opener cannot touch the channel after it is torn down; the FakeChannel
  // itself is destroyed later by the pool cleanup.
  if (fake->opener.joinable()) fake->opener.join();
  if (fake->stream_state == kStreamOpen)
    FAKE_LOG("FAKE ERROR channel destroy <%s> with the stream open", fake->id.c_str());
  fake->destroyed = true;
  FAKE_LOG("FAKE channel destroy <%s>", fake->id.c_str());
  if (fake->buffer) mpf_buffer_destroy(fake->buffer);
  return TRUE;
}

apt_bool_t channel_open(mrcp_engine_channel_t* channel) {
  auto* fake = static_cast<FakeChannel*>(channel->method_obj);
  FAKE_LOG("FAKE channel open <%s>", fake->id.c_str());
  // Answered later, from a thread of the plug-in.
  fake->opener = std::thread([fake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    fake->open_answered = true;
    FAKE_LOG("FAKE open answered <%s>", fake->id.c_str());
    mrcp_engine_channel_open_respond(fake->channel, TRUE);
  });
  return TRUE;
}

apt_bool_t channel_close(mrcp_engine_channel_t* channel) {
  auto* fake = static_cast<FakeChannel*>(channel->method_obj);
  FAKE_LOG("FAKE channel close <%s> stream state %d", fake->id.c_str(), fake->stream_state.load());
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    fake->close_posted = true;
    for (FakeChannel* deferred : g_deferred)
      if (deferred == fake) return TRUE;  // answered by a read of another channel
  }
  mrcp_engine_channel_close_respond(channel);
  return TRUE;
}

void log_request(FakeChannel* fake, mrcp_message_t* request) {
  std::ostringstream fields;
  for (apt_header_field_t* f = mrcp_message_next_header_field_get(request, nullptr); f;
       f = mrcp_message_next_header_field_get(request, f)) {
    // A field with a null value shows as "none", one with an empty value as "[]", so the tests can
    // tell the two apart.
    fields << " " << text(f->name) << "=" << (f->value.buf ? "[" + text(f->value) + "]" : "none");
  }
  mrcp_generic_header_t* generic = mrcp_generic_header_get(request);
  FAKE_LOG("FAKE request <%s> %s id=%" APR_SIZE_T_FMT " fields:%s length_field=%d length=%" APR_SIZE_T_FMT
           " body=[%s]",
           fake->id.c_str(), text(request->start_line.method_name).c_str(),
           request->start_line.request_id, fields.str().c_str(),
           mrcp_generic_header_property_check(request, GENERIC_HEADER_CONTENT_LENGTH) ? 1 : 0,
           generic ? generic->content_length : 0, request->body.buf ? request->body.buf : "");
}

// Exact, case-sensitive name match; the first such field wins and its value goes to *value.
bool has_field(mrcp_message_t* request, const char* name, std::string* value) {
  for (apt_header_field_t* f = mrcp_message_next_header_field_get(request, nullptr); f;
       f = mrcp_message_next_header_field_get(request, f)) {
    if (text(f->name) == name) {
      *value = text(f->value);
      return true;
    }
  }
  return false;
}

apt_bool_t channel_request(mrcp_engine_channel_t* channel, mrcp_message_t* request) {
  auto* fake = static_cast<FakeChannel*>(channel->method_obj);
  // Remembered so stream calls can be checked against it.
  g_request_thread = std::this_thread::get_id();
  log_request(fake, request);
  std::string value;
  // atoi turns a non-numeric value into 0, which switches slow reads off again.
  if (has_field(request, "X-Slow-Read", &value)) fake->slow_read_ms = std::atoi(value.c_str());
  if (has_field(request, "X-Underrun", &value)) {
    // Each X-Underrun request adds another 100 bytes of 0x11 to the buffer.
    char audio[100];
    std::memset(audio, 0x11, sizeof(audio));
    mpf_buffer_audio_write(fake->buffer, audio, sizeof(audio));
    fake->underrun = true;
  }
  if (has_field(request, "X-Defer-Close", &value)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_deferred.push_back(fake);
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_request_seq;
    if (has_field(request, "X-Block-Read", &value)) {
      // Plus one: the read waits for the next request after this one, from any channel.
      g_block_until = g_request_seq + 1;
      fake->block_read = true;
    }
  }
  // Notified after the lock is dropped; blocked reads then recheck the count themselves.
  g_cv.notify_all();

  mrcp_message_t* response = mrcp_response_create(request, request->pool);
  apt_bool_t sent = mrcp_engine_channel_message_send(channel, response);
  FAKE_LOG("FAKE response sent=%d", sent ? 1 : 0);
  // Every request gets a 200 response; only SPEAK also gets a completion event.
  if (request->start_line.method_id != SYNTHESIZER_SPEAK) return TRUE;
  if (has_field(request, "X-Complete-On-Read", &value))
    fake->complete_on_read = request;
  else
    speak_complete(channel, request);
  return TRUE;
}

const mrcp_engine_channel_method_vtable_t kChannelVtable = {channel_destroy, channel_open,
                                                            channel_close, channel_request};

apt_bool_t engine_destroy(mrcp_engine_t*) { return TRUE; }
apt_bool_t engine_open(mrcp_engine_t* engine) { return mrcp_engine_open_respond(engine, TRUE); }
apt_bool_t engine_close(mrcp_engine_t* engine) { return mrcp_engine_close_respond(engine); }

// The FakeChannel lives in pool memory via placement new; the registered cleanup runs its
// destructor when the pool goes, because the pool frees memory without calling destructors.
mrcp_engine_channel_t* engine_channel_create(mrcp_engine_t* engine, apr_pool_t* pool) {
  auto* fake = new (apr_palloc(pool, sizeof(FakeChannel))) FakeChannel;
  apr_pool_cleanup_register(
      pool, fake,
      [](void* p) -> apr_status_t {
        static_cast<FakeChannel*>(p)->~FakeChannel();
        return APR_SUCCESS;
      },
      apr_pool_cleanup_null);
  fake->buffer = mpf_buffer_create(pool);
  mpf_stream_capabilities_t* caps = mpf_source_stream_capabilities_create(pool);
  // Offers LPCM at 8 kHz and 16 kHz only, which is what open_rx then logs.
  mpf_codec_capabilities_add(&caps->codecs, MPF_SAMPLE_RATE_8000 | MPF_SAMPLE_RATE_16000, "LPCM");
  mpf_termination_t* termination =
      mrcp_engine_audio_termination_create(fake, &kStreamVtable, caps, pool);
  fake->channel = mrcp_engine_channel_create(engine, &kChannelVtable, fake, termination, pool);
  fake->id = text(fake->channel->id);
  return fake->channel;
}

const mrcp_engine_method_vtable_t kEngineVtable = {engine_destroy, engine_open, engine_close,
                                                   engine_channel_create};

}  // namespace

MRCP_PLUGIN_DECLARE(apt_bool_t) mrcp_plugin_logger_set(apt_logger_t* logger) {
  return apt_log_instance_set(logger);
}

MRCP_PLUGIN_DECLARE(apt_bool_t) mrcp_plugin_log_source_set(apt_log_source_t* source) {
  apt_def_log_source_set(source);
  // Sets the default source too, then stores the "SYNTH-PLUGIN" source in g_source for FAKE_LOG.
  return apt_log_source_assign("SYNTH-PLUGIN", &g_source);
}

MRCP_PLUGIN_DECLARE(mrcp_engine_t*) mrcp_plugin_create(apr_pool_t* pool) {
  // A synthesizer engine with no engine-specific object; all behaviour comes from the vtables
  // above.
  return mrcp_engine_create(MRCP_SYNTHESIZER_RESOURCE, nullptr, &kEngineVtable, pool);
}
