#include "plugin_host.h"

#include <apr_allocator.h>
#include <apr_general.h>
#include <apr_thread_mutex.h>
#include <dlfcn.h>
#include <strings.h>

#include <chrono>
#include <cstring>

using nlohmann::json;

namespace {

apt_bool_t on_engine_open(mrcp_engine_t* engine, apt_bool_t status) {
  static_cast<PluginHost*>(engine->event_obj)->post_answer("engine-open", nullptr, status);
  return TRUE;
}

apt_bool_t on_engine_close(mrcp_engine_t* engine) {
  static_cast<PluginHost*>(engine->event_obj)->post_answer("engine-close", nullptr, true);
  return TRUE;
}

const mrcp_engine_event_vtable_t kEngineEvents = {on_engine_open, on_engine_close};

apt_bool_t on_channel_open(mrcp_engine_channel_t* channel, apt_bool_t status) {
  auto* host_channel = static_cast<HostChannel*>(channel->event_obj);
  host_channel->host->post_answer("channel-open", host_channel, status);
  return TRUE;
}

apt_bool_t on_channel_close(mrcp_engine_channel_t* channel) {
  auto* host_channel = static_cast<HostChannel*>(channel->event_obj);
  host_channel->host->post_answer("channel-close", host_channel, true);
  return TRUE;
}

apt_bool_t on_channel_message(mrcp_engine_channel_t* channel, mrcp_message_t* message) {
  auto* host_channel = static_cast<HostChannel*>(channel->event_obj);
  return host_channel->host->post_message(host_channel, message) ? TRUE : FALSE;
}

const mrcp_engine_channel_event_vtable_t kChannelEvents = {on_channel_open, on_channel_close,
                                                           on_channel_message};

std::string str(const apt_str_t& s) { return s.buf ? std::string(s.buf, s.length) : ""; }

// A top-level pool with an allocator of its own, owned by the pool, with its
// own mutex: the plug-in's threads allocate from request pools while the
// scenario thread creates others. APR's global allocator stays untouched.
apr_pool_t* locked_root_pool(apr_allocator_t** allocator_out) {
  apr_allocator_t*& allocator = *allocator_out;
  if (apr_allocator_create(&allocator) != APR_SUCCESS) return nullptr;
  apr_pool_t* pool = nullptr;
  if (apr_pool_create_ex(&pool, nullptr, nullptr, allocator) != APR_SUCCESS) {
    apr_allocator_destroy(allocator);
    allocator = nullptr;
    return nullptr;
  }
  apr_allocator_owner_set(allocator, pool);
  apr_thread_mutex_t* mutex = nullptr;
  if (apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, pool) == APR_SUCCESS)
    apr_allocator_mutex_set(allocator, mutex);
  return pool;
}

}  // namespace

PluginHost::PluginHost(Recorder* recorder, HostOptions options)
    : recorder_(recorder),
      options_(std::move(options)),
      media_(recorder, options_.sample_rate, options_.media, options_.measure) {
  apr_initialize();
  root_pool_ = locked_root_pool(&root_allocator_);
  logger_ = standin_logger_create(options_.log_out);
  standin_logger_source_add(logger_, "DEFAULT", options_.log_level);
  standin_logger_source_add(logger_, "SYNTH-PLUGIN", options_.log_level);
  if (options_.measure) standin_media_underrun_count_set(TRUE);
  server_thread_ = std::thread(&PluginHost::server_loop, this);
}

PluginHost::~PluginHost() {
  (void)unload();
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    quit_ = true;
    held_ = false;
  }
  events_cv_.notify_all();
  server_thread_.join();
  apt_log_instance_set(nullptr);
  standin_logger_destroy(logger_);
  apr_pool_destroy(root_pool_);  // and its allocator
  apr_terminate();
}

bool PluginHost::load() {
  handle_ = dlopen(options_.plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    recorder_->emit({{"kind", "error"}, {"what", std::string("dlopen: ") + dlerror()}});
    return false;
  }
  auto* version = static_cast<mrcp_plugin_version_t*>(dlsym(handle_, "mrcp_plugin_version"));
  auto logger_set =
      reinterpret_cast<mrcp_plugin_logger_set_f>(dlsym(handle_, "mrcp_plugin_logger_set"));
  auto source_set =
      reinterpret_cast<mrcp_plugin_log_source_set_f>(dlsym(handle_, "mrcp_plugin_log_source_set"));
  auto create = reinterpret_cast<mrcp_plugin_creator_f>(dlsym(handle_, "mrcp_plugin_create"));
  if (!version || !logger_set || !source_set || !create) {
    recorder_->emit({{"kind", "error"}, {"what", "missing entry point"}});
    return false;
  }
  // Optional: only a plug-in with a status service has them.
  status_start_ =
      reinterpret_cast<nemra_status_svc_start_f>(dlsym(handle_, NEMRA_STATUS_SVC_START));
  status_stop_ = reinterpret_cast<nemra_status_svc_stop_f>(dlsym(handle_, NEMRA_STATUS_SVC_STOP));
  recorder_->emit({{"kind", "loaded"},
                   {"version", {version->major, version->minor, version->patch, version->is_dev}}});
  apt_log_source_t* default_source =
      standin_logger_source_add(logger_, "DEFAULT", options_.log_level);
  logger_set(logger_);
  source_set(default_source);
  apr_pool_create(&plugin_pool_, root_pool_);
  engine_ = create(plugin_pool_);
  recorder_->emit({{"kind", "created"}, {"engine", engine_ != nullptr}});
  if (!engine_) return false;
  engine_->event_vtable = &kEngineEvents;
  engine_->event_obj = this;
  media_.start();
  return true;
}

// ---- the server thread: answers and messages in arrival order ----

void PluginHost::post_answer(const char* kind, HostChannel* channel, bool status) {
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_.push_back({kind, channel, nullptr, status});
    ++posted_;
  }
  events_cv_.notify_one();
}

bool PluginHost::post_message(HostChannel* channel, mrcp_message_t* message) {
  if (!message) return false;
  if (options_.fail_message_send) {
    // Refused on the sender's thread, which still owns the message.
    const mrcp_start_line_t& start = message->start_line;
    const bool event = start.message_type == MRCP_MESSAGE_TYPE_EVENT;
    recorder_->emit({{"kind", "send-refused"},
                     {"channel", channel->name},
                     {"message", event ? "event" : "response"},
                     {"method", event ? standin_synth_event_name(start.method_id)
                                      : standin_synth_method_name(start.method_id)},
                     {"request_id", start.request_id}});
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_.push_back({"message", channel, message, true});
    ++posted_;
  }
  events_cv_.notify_one();
  return true;
}

void PluginHost::server_loop() {
  std::unique_lock<std::mutex> lock(events_mutex_);
  for (;;) {
    events_cv_.wait(lock, [this] { return (!events_.empty() && !held_) || quit_; });
    if (events_.empty() || held_) return;  // quit
    Event event = events_.front();
    events_.pop_front();
    lock.unlock();
    handle(event);
    lock.lock();
    ++handled_;
    handled_cv_.notify_all();
  }
}

void PluginHost::handle(const Event& event) {
  if (event.message) {
    print_message(event.channel, event.message);
    return;
  }
  const std::string kind = event.kind;
  HostChannel* channel = event.channel;
  json line = {{"kind", kind}, {"status", event.status}};
  if (channel) line["channel"] = channel->name;
  recorder_->emit(line);
  std::lock_guard<std::mutex> lock(answers_mutex_);
  if (channel && kind == "channel-open" && channel->state == HostChannel::State::kOpening) {
    channel->state = event.status ? HostChannel::State::kOpen : HostChannel::State::kOpenFailed;
    if (event.status) {
      // From now on the media clock opens and reads the stream.
      channel->in_media = true;
      media_.add(&channel->media);
    }
  } else if (channel && kind == "channel-close") {
    channel->state = HostChannel::State::kClosed;
  }
  answers_[kind + "/" + (channel ? channel->name : std::string())]++;
  answers_cv_.notify_all();
}

void PluginHost::print_message(const HostChannel* channel, const mrcp_message_t* message) {
  const mrcp_start_line_t& start = message->start_line;
  json line = {{"channel", channel->name}, {"request_id", start.request_id}};
  if (start.message_type == MRCP_MESSAGE_TYPE_EVENT) {
    line["kind"] = "event";
    line["method"] = standin_synth_event_name(start.method_id);
  } else {
    line["kind"] = "response";
    line["method"] = standin_synth_method_name(start.method_id);
    line["status_code"] = static_cast<int>(start.status_code);
  }
  line["request_state"] = standin_request_state_name(start.request_state);
  json fields = json::array();
  for (apt_header_field_t* f = mrcp_message_next_header_field_get(message, nullptr); f;
       f = mrcp_message_next_header_field_get(message, f)) {
    fields.push_back({str(f->name), str(f->value)});
    if (str(f->name) == "Completion-Cause") line["completion_cause"] = std::atoi(str(f->value).c_str());
  }
  if (!fields.empty()) line["headers"] = fields;
  recorder_->emit(line);
}

void PluginHost::set_delivery(bool on) {
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    held_ = !on;
  }
  events_cv_.notify_all();
}

void PluginHost::flush_events() {
  set_delivery(true);
  std::unique_lock<std::mutex> lock(events_mutex_);
  const uint64_t target = posted_;
  handled_cv_.wait(lock, [&] { return handled_ >= target; });
}

bool PluginHost::wait_answer(const std::string& key, long timeout_ms) {
  std::unique_lock<std::mutex> lock(answers_mutex_);
  bool ok = answers_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return answers_[key] > 0; });
  if (ok) answers_[key]--;
  return ok;
}

// ---- engine ----

bool PluginHost::engine_open(long timeout_ms) {
  if (!engine_) return false;
  engine_->method_vtable->open(engine_);
  return wait_answer("engine-open/", timeout_ms);
}

bool PluginHost::engine_stop(long timeout_ms) {
  if (!engine_ || engine_destroyed_) return false;
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    for (auto& entry : channels_) names.push_back(entry.first);
  }
  bool ok = true;
  for (auto& name : names) {
    HostChannel* channel = find_channel(name);
    {
      // Already reported: its close is still unanswered.
      std::lock_guard<std::mutex> lock(answers_mutex_);
      if (channel->state == HostChannel::State::kClosing) continue;
    }
    ok = channel_destroy(name, timeout_ms) && ok;
  }
  flush_events();
  engine_->method_vtable->close(engine_);
  ok = wait_answer("engine-close/", timeout_ms) && ok;
  engine_->method_vtable->destroy(engine_);
  engine_destroyed_ = true;
  // The engine's task has ended: channels whose close was never answered
  // are no longer held by it.
  names.clear();
  {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    for (auto& entry : channels_) names.push_back(entry.first);
  }
  for (auto& name : names) destroy_channel(name);
  return ok;
}

// ---- channels ----

HostChannel* PluginHost::find_channel(const std::string& name) {
  std::lock_guard<std::mutex> lock(channels_mutex_);
  auto it = channels_.find(name);
  return it == channels_.end() ? nullptr : it->second.get();
}

bool PluginHost::channel_open(const std::string& name, const std::string& session_id,
                              long timeout_ms) {
  if (!engine_ || engine_destroyed_) return false;
  if (find_channel(name)) {
    recorder_->emit({{"kind", "error"}, {"channel", name}, {"what", "channel exists"}});
    return false;
  }
  auto host_channel = std::make_unique<HostChannel>();
  host_channel->host = this;
  host_channel->name = name;
  host_channel->session_id = session_id;
  apr_pool_create(&host_channel->pool, root_pool_);
  host_channel->channel = engine_->method_vtable->create_channel(engine_, host_channel->pool);
  if (!host_channel->channel) {
    recorder_->emit({{"kind", "channel-create"}, {"channel", name}, {"status", false}});
    apr_pool_destroy(host_channel->pool);
    return false;
  }
  mrcp_engine_channel_t* channel = host_channel->channel;
  channel->event_vtable = &kChannelEvents;
  channel->event_obj = host_channel.get();
  mpf_audio_stream_t* stream = channel->termination->audio_stream;
  json codecs = json::array();
  const apr_array_header_t& arr = stream->capabilities->codecs.attrib_arr;
  for (int i = 0; i < arr.nelts; ++i) {
    const auto& attribs = APR_ARRAY_IDX(&arr, i, mpf_codec_attribs_t);
    json rates = json::array();
    if (attribs.sample_rates & MPF_SAMPLE_RATE_8000) rates.push_back(8000);
    if (attribs.sample_rates & MPF_SAMPLE_RATE_16000) rates.push_back(16000);
    if (attribs.sample_rates & ~(MPF_SAMPLE_RATE_8000 | MPF_SAMPLE_RATE_16000)) rates.push_back(-1);
    codecs.push_back({{"name", str(attribs.name)}, {"rates", rates}});
  }
  recorder_->emit(
      {{"kind", "channel-create"},
       {"channel", name},
       {"status", true},
       {"id", str(channel->id)},
       {"direction", stream->direction == STREAM_DIRECTION_RECEIVE ? "source" : "other"},
       {"codecs", codecs}});
  MediaStream& media = host_channel->media;
  media.channel = name;
  media.stream = stream;
  media.codec = standin_codec_create("LPCM", options_.sample_rate, host_channel->pool);
  if (!options_.wav_dir.empty()) {
    media.wav =
        std::make_unique<WavWriter>(options_.wav_dir + "/" + name + ".wav", options_.sample_rate);
  }
  HostChannel* raw = host_channel.get();
  {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    channels_[name] = std::move(host_channel);
  }
  {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    raw->state = HostChannel::State::kOpening;
  }
  if (!channel->method_vtable->open(channel)) {
    {
      std::lock_guard<std::mutex> lock(answers_mutex_);
      raw->state = HostChannel::State::kCreated;
    }
    recorder_->emit({{"kind", "post"}, {"channel", name}, {"what", "open"}, {"result", false}});
    return false;
  }
  return wait_answer("channel-open/" + name, timeout_ms);
}

bool PluginHost::close_channel(HostChannel* channel, long timeout_ms) {
  bool in_media;
  {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    in_media = channel->in_media;
    channel->in_media = false;
    channel->state = HostChannel::State::kClosing;
  }
  // No frame is read once the close has been posted.
  if (in_media) media_.remove(&channel->media);
  set_delivery(true);
  if (!channel->channel->method_vtable->close(channel->channel)) {
    recorder_->emit(
        {{"kind", "post"}, {"channel", channel->name}, {"what", "close"}, {"result", false}});
    return false;
  }
  if (wait_answer("channel-close/" + channel->name, timeout_ms)) return true;
  recorder_->emit({{"kind", "timeout"}, {"channel", channel->name}, {"what", "channel-close"}});
  return false;
}

bool PluginHost::channel_close(const std::string& name, long timeout_ms) {
  HostChannel* channel = find_channel(name);
  if (!channel) return false;
  {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    if (channel->state != HostChannel::State::kOpening &&
        channel->state != HostChannel::State::kOpen) {
      recorder_->emit({{"kind", "error"}, {"channel", name}, {"what", "channel not open"}});
      return false;
    }
  }
  media_.teardown_begin();
  bool ok = close_channel(channel, timeout_ms);
  media_.teardown_end();
  return ok;
}

bool PluginHost::channel_destroy(const std::string& name, long timeout_ms) {
  HostChannel* channel = find_channel(name);
  if (!channel) return false;
  media_.teardown_begin();
  HostChannel::State state;
  {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    state = channel->state;
  }
  if (state == HostChannel::State::kOpening || state == HostChannel::State::kOpen) {
    close_channel(channel, timeout_ms);
    std::lock_guard<std::mutex> lock(answers_mutex_);
    state = channel->state;
  }
  if (state == HostChannel::State::kClosing) {
    // The engine's task may still hold the channel and its requests.
    recorder_->emit({{"kind", "error"},
                     {"channel", name},
                     {"what", "close not answered: destroyed when the engine stops"}});
    media_.teardown_end();
    return false;
  }
  destroy_channel(name);
  media_.teardown_end();
  return true;
}

void PluginHost::destroy_channel(const std::string& name) {
  std::unique_ptr<HostChannel> host_channel;
  {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    auto it = channels_.find(name);
    if (it == channels_.end()) return;
    host_channel = std::move(it->second);
    channels_.erase(it);
  }
  bool in_media;
  {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    in_media = host_channel->in_media;
    host_channel->in_media = false;
  }
  if (in_media) media_.remove(&host_channel->media);
  mrcp_engine_channel_t* channel = host_channel->channel;
  channel->method_vtable->destroy(channel);
  mpf_audio_stream_t* stream = channel->termination->audio_stream;
  if (stream->vtable->destroy) stream->vtable->destroy(stream);
  // Messages sent before destroy returned still point into the request pools.
  flush_events();
  MediaStream& media = host_channel->media;
  json line = {{"kind", "channel-destroy"}, {"channel", name}, {"audio_frames", media.audio_frames}};
  if (media.wav) line["wav_bytes"] = media.wav->data_bytes();
  media.wav.reset();
  recorder_->emit(line);
  for (apr_pool_t* pool : host_channel->request_pools) apr_pool_destroy(pool);
  apr_pool_destroy(host_channel->pool);
  // Answers nobody waited for must not satisfy a later channel of that name.
  std::lock_guard<std::mutex> lock(answers_mutex_);
  answers_.erase("channel-open/" + name);
  answers_.erase("channel-close/" + name);
}

bool PluginHost::request(
    const std::string& name, const std::string& method, mrcp_request_id id,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& headers,
    const std::string* body, bool resource_header, bool content_length) {
  HostChannel* host_channel = find_channel(name);
  if (!host_channel) return false;
  {
    // The server sends no request on a channel that is not (being) opened:
    // the engine's task could still hold it when the channel is destroyed.
    std::lock_guard<std::mutex> lock(answers_mutex_);
    if (host_channel->state != HostChannel::State::kOpening &&
        host_channel->state != HostChannel::State::kOpen) {
      recorder_->emit({{"kind", "error"}, {"channel", name}, {"what", "channel not open"}});
      return false;
    }
  }
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, root_pool_);
  host_channel->request_pools.push_back(pool);
  mrcp_message_t* message = standin_request_create(standin_synth_method_id(method.c_str()), id,
                                                   host_channel->session_id.c_str(), pool);
  bool has_length = false;
  for (const auto& [field, value] : headers) {
    standin_message_header_add(message, field.c_str(), value ? value->c_str() : nullptr);
    if (strcasecmp(field.c_str(), "Content-Length") == 0) has_length = true;
  }
  if (body) {
    if (content_length && !has_length)
      standin_message_header_add(message, "Content-Length", std::to_string(body->size()).c_str());
    standin_message_body_set(message, body->c_str());
  }
  if (!resource_header) standin_message_resource_header_drop(message);
  bool ok = host_channel->channel->method_vtable->process_request(host_channel->channel, message);
  recorder_->emit({{"kind", "post"},
                   {"channel", name},
                   {"method", method},
                   {"request_id", id},
                   {"result", ok}});
  return ok;
}

int PluginHost::status_start(const std::string& addr, const std::vector<std::string>& allow) {
  if (!handle_ || !status_start_ || !status_stop_) return -1;
  std::vector<const char*> texts;
  for (const auto& text : allow) texts.push_back(text.c_str());
  const int port = status_start_(addr.c_str(), texts.data(), texts.size());
  if (port > 0) status_started_ = true;
  return port;
}

void PluginHost::status_stop() {
  if (!status_started_) return;
  status_stop_();
  status_started_ = false;
}

bool PluginHost::unload() {
  if (!handle_) return true;
  // The service's request threads read tables that unloading destroys.
  status_stop();
  bool ok = true;
  if (engine_ && !engine_destroyed_) ok = engine_stop(5000);
  media_.stop();
  flush_events();
  if (options_.measure) recorder_->emit(media_.report());
  if (plugin_pool_) apr_pool_destroy(plugin_pool_);
  plugin_pool_ = nullptr;
  dlclose(handle_);
  handle_ = nullptr;
  status_start_ = nullptr;
  status_stop_ = nullptr;
  recorder_->emit({{"kind", "unloaded"}});
  return ok;
}
