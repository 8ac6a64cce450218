#include "tts_engine.h"

#include <cstring>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>

#include "auto_func_test.h"
#include "discovery.h"
#include "synth_log.h"
#include "utils.h"
#include "ws_client_normal.h"
#include "ws_client_tls.h"

namespace {

constexpr int kHandshakeTimeoutMs = 5000;

// "wss://" anywhere in the address selects TLS.
std::shared_ptr<WSClient> make_client(const std::string& address) {
  if (address.find("wss://") != std::string::npos) return std::make_shared<WSClientTls>();
  return std::make_shared<WSClientNormal>();
}

ws_conn_vtable_t callbacks() {
  ws_conn_vtable_t vtable;
  vtable.on_connect = &TTSEngine::on_connect;
  vtable.on_disconnect = &TTSEngine::on_disconnect;
  vtable.on_message = &TTSEngine::on_message;
  vtable.on_error = &TTSEngine::on_error;
  return vtable;
}

}  // namespace

std::shared_ptr<TTSEngine> TTSEngine::fetch(std::shared_ptr<ParamBase> params) {
  auto session = std::make_shared<TTSEngine>();
  session->set_vals(std::move(params));
  if (session->create()) session->set_busy();
  return session;
}

TTSEngine::TTSEngine() = default;

TTSEngine::~TTSEngine() { destroy(); }

void TTSEngine::set_busy() { state = TTS_STATE_BUSY; }

void TTSEngine::set_vals(std::shared_ptr<ParamBase> values) {
  params = std::move(values);
  channel_id = params ? params->get("Channel-Id").to_string() : std::string();
}

bool TTSEngine::create() {
  AUTO_FUNC_TEST("create", this);
  int http_status = 0;
  connected = false;
  std::string address;
  try {
    address = Discovery::api_addr();
    set_client(make_client(address));
    address = Discovery::api_addr();
    connected = client->connect(address, Discovery::sys_headers(), kHandshakeTimeoutMs, this,
                                callbacks(), http_status);
    if (cancelled) return connected;  // given up: no token refresh, no retry
    if (!connected) Discovery::force_scan();
    if (http_status == 401) {
      Discovery::Headers headers;
      Discovery::get_temp_header(headers);
      if (cancelled) return false;
      address = Discovery::api_addr();
      // Replacing the first transport closes it and joins its network thread,
      // so its failure report has arrived before the second attempt starts.
      set_client(make_client(address));
      SYNTH_LOG(APT_PRIO_WARNING, "retry connect [%s]", address.c_str());
      connected =
          client->connect(address, headers, kHandshakeTimeoutMs, this, callbacks(), http_status);
    }
  } catch (const std::exception& e) {
    // Only a transport that cannot be built gets here (resource exhaustion).
    SYNTH_LOG(APT_PRIO_ERROR, "<%s> [0x%pp] => %s", channel_id.c_str(), this, e.what());
    connected = false;
  }
  if (!connected) {
    // A failed final attempt fails the session whether or not the transport
    // reports it: an address it cannot parse, a thread it cannot start or a
    // TLS set-up that fails end connect without a failure report, and the
    // SPEAK must end with an error instead of staying in progress.
    result = TTS_STATUS_FAILED;
    SYNTH_LOG(APT_PRIO_ERROR, "<%s> [0x%pp] => connect failed [%s]", channel_id.c_str(), this,
              address.c_str());
  }
  return connected;
}

bool TTSEngine::start(std::string cmd) {
  AUTO_FUNC_TEST("start", this);
  if (!client) return false;
  start_acked = false;
  if (!abuff_pool) {
    apr_pool_t* pool = nullptr;
    if (apr_pool_create_ex(&pool, parent_pool(), nullptr, nullptr) == APR_SUCCESS) {
      abuff_pool = pool;
      abuff = AudioQueue::create(pool);
    }
  }
  SYNTH_LOG(APT_PRIO_DEBUG, "<%s> [0x%pp] new abuff_pool[0x%pp] abuff[0x%pp]", channel_id.c_str(),
            this, abuff_pool, abuff.load());
  if (!abuff.load()) {
    // Out of memory: the audio could not be queued, nor its end reached, so
    // the SPEAK would stay in progress for ever. The session fails instead,
    // and the service is not asked for a synthesis that nobody could play.
    SYNTH_LOG(APT_PRIO_ERROR, "<%s> [0x%pp] => %s", channel_id.c_str(), this,
              "no audio queue: out of memory");
    result = TTS_STATUS_FAILED;
    return false;
  }
  audio_done = false;
  if (params) audio_file.open(params);
  // A failed final connection attempt keeps its failure report, whether it
  // arrived before this point or arrives later: the SPEAK then ends with an
  // error instead of staying in progress. Only a session that is connected
  // starts afresh (clearing the report of a first attempt refused with 401).
  if (connected) result = TTS_STATUS_RUNNING;
  SYNTH_LOG(APT_PRIO_INFO, "<%s> [0x%pp] => %s", channel_id.c_str(), this, "Send cmd START");
  return client->send(cmd.data(), cmd.size(), FRAME_TEXT);
}

unsigned int TTSEngine::status() const {
  const unsigned int now = result.load();
  if (now == TTS_STATUS_END && audio_done.load()) return TTS_STATUS_END | TTS_STATUS_DONE;
  return now;
}

size_t TTSEngine::apull(void* buffer, size_t size) {
  if (!start_acked.load() || audio_done.load()) return 0;
  // abuff and abuff_pool are set and cleared together.
  AudioQueue* queue = abuff.load();
  if (!queue) return 0;

  // The service may send chunks of any length. Until the end marker is
  // queued, a short frame takes only whole 16-bit samples (the queue keeps an
  // odd byte back), so every later frame stays aligned on a sample; once the
  // marker is in reach everything before it plays.
  const AudioQueue::Read got = queue->read(buffer, size);
  audio_file.write(static_cast<const char*>(buffer), size);
  if (got.end) {
    audio_done = true;
    SYNTH_LOG(APT_PRIO_DEBUG, "<%s> [0x%pp] PULL Audio Done", channel_id.c_str(), this);
  }
  return size;
}

void TTSEngine::stop(const std::string& cmd) {
  AUTO_FUNC_TEST("stop", this);
  audio_file.close();
  if (client && state.load() == TTS_STATE_STARTED) {
    client->send(cmd.data(), cmd.size(), FRAME_TEXT);
    SYNTH_LOG(APT_PRIO_INFO, "<%s> [0x%pp] => %s", channel_id.c_str(), this, "Send cmd STOP");
  }
  {
    // END is handed over: from here on a cut may drop the connection (the
    // END's write goes out first).
    std::lock_guard<std::mutex> lock(client_mutex);
    end_passed = true;
    if (cut_short && client) client->abort();
  }
  destroy();
  AudioQueue* queue = abuff.load();
  SYNTH_LOG(APT_PRIO_DEBUG, "<%s> [0x%pp] del abuff_pool[0x%pp] abuff[0x%pp]", channel_id.c_str(),
            this, abuff_pool, queue);
  // The network thread has ended: nothing writes to the queue any more.
  abuff = nullptr;
  AudioQueue::destroy(queue);
  if (abuff_pool) apr_pool_destroy(abuff_pool);
  abuff_pool = nullptr;
  state = TTS_STATE_IDLE;
}

void TTSEngine::destroy() {
  if (!client) return;
  client->close();
  set_client(nullptr);
}

void TTSEngine::begin_close() {
  if (client) client->begin_close();
}

void TTSEngine::set_client(std::shared_ptr<WSClient> next) {
  std::shared_ptr<WSClient> old;
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    old = std::move(client);
    client = std::move(next);
    // A transport made after cancel never starts its connection.
    if (client && cancelled) client->cancel();
  }
  // Released outside the lock: releasing a transport closes it and joins its
  // network thread.
  old.reset();
}

void TTSEngine::cancel() {
  std::lock_guard<std::mutex> lock(client_mutex);
  cancelled = true;
  if (client) client->cancel();
}

void TTSEngine::cut() {
  std::lock_guard<std::mutex> lock(client_mutex);
  cut_short = true;
  if (end_passed && client) client->abort();
}

void TTSEngine::note_first_audio(const AudioQueue& queue) {
  if (first_audio_noted || queue.queued() == 0) return;
  first_audio_noted = true;
  SYNTH_LOG(APT_PRIO_DEBUG, "<%s> [0x%pp] => FIRST AUDIO PULLABLE", channel_id.c_str(), this);
}

void TTSEngine::get_audio(std::string cmd) {
  if (client && state.load() == TTS_STATE_STARTED) client->send(cmd.data(), cmd.size(), FRAME_TEXT);
}

void TTSEngine::on_connect(void*) {}

void TTSEngine::on_disconnect(void*) {}

void TTSEngine::on_error(void* user) { static_cast<TTSEngine*>(user)->result = TTS_STATUS_FAILED; }

void TTSEngine::on_message(void* user, const char* data, size_t len, FrameType type) {
  auto* self = static_cast<TTSEngine*>(user);
  const char* channel = self->channel_id.c_str();
  if (type == FRAME_BINARY) {
    AudioQueue* queue = self->abuff.load();
    if (!queue) return;  // before start: dropped
    if (!queue->write(data, len)) {
      // The pool has no memory left: the audio would play with a hole in it.
      SYNTH_LOG(APT_PRIO_ERROR, "<%s> [0x%pp] <= %s", channel, self, "audio dropped: out of memory");
      self->result = TTS_STATUS_FAILED;
      return;
    }
    if (self->start_acked.load()) self->note_first_audio(*queue);
    SYNTH_LOG(APT_PRIO_INFO, "<%s> => RECV Audio Size: %ld Bytes,total: %ld", channel,
              static_cast<long>(len), static_cast<long>(queue->queued()));
    return;
  }

  // The reply's text ends at its first NUL byte.
  const std::string text(data, strnlen(data, len));
  try {
    const nlohmann::json reply = nlohmann::json::parse(text);
    const std::string trace_id = reply.at("trace_id").get<std::string>();
    (void)trace_id;
    const auto kind = reply.find("resp_type");
    const std::string resp_type =
        kind != reply.end() && kind->is_string() ? kind->get<std::string>() : std::string();
    if (resp_type == "START") {
      self->state = TTS_STATE_STARTED;
      self->start_acked = true;
      SYNTH_LOG(APT_PRIO_INFO, "<%s> [0x%pp] <= %s", channel, self, text.c_str());
      if (AudioQueue* queue = self->abuff.load()) self->note_first_audio(*queue);
      return;
    }
    if (resp_type == "END") {
      AudioQueue* queue = self->abuff.load();
      if (queue && !queue->write_end()) {
        // Without the marker the pulls would never end.
        SYNTH_LOG(APT_PRIO_ERROR, "<%s> [0x%pp] <= %s", channel, self,
                  "end marker dropped: out of memory");
        self->result = TTS_STATUS_FAILED;
      }
      // The state first: whoever sees the END status (stop, on the media
      // thread) must also see the synthesis ended, or it sends END to a
      // service that has finished.
      self->state = TTS_STATE_ENDED;
      unsigned int running = TTS_STATUS_RUNNING;
      self->result.compare_exchange_strong(running, TTS_STATUS_END);
      SYNTH_LOG(APT_PRIO_INFO, "<%s> [0x%pp] <= %s", channel, self, text.c_str());
      return;
    }
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "<%s> [0x%pp] <= %s", channel, self, e.what());
  }
  SYNTH_LOG(APT_PRIO_ERROR, "<%s> [0x%pp] <= %s", channel, self, text.c_str());
  self->result = TTS_STATUS_FAILED;
}
