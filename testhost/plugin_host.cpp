#include "plugin_host.h"

#include <apr_general.h>
#include <dlfcn.h>

#include <chrono>
#include <cstring>

using nlohmann::json;

namespace {

apt_bool_t on_engine_open(mrcp_engine_t* engine, apt_bool_t status) {
  static_cast<PluginHost*>(engine->event_obj)->on_answer("engine-open", "", status);
  return TRUE;
}

apt_bool_t on_engine_close(mrcp_engine_t* engine) {
  static_cast<PluginHost*>(engine->event_obj)->on_answer("engine-close", "", true);
  return TRUE;
}

const mrcp_engine_event_vtable_t kEngineEvents = {on_engine_open, on_engine_close};

apt_bool_t on_channel_open(mrcp_engine_channel_t* channel, apt_bool_t status) {
  auto* host_channel = static_cast<HostChannel*>(channel->event_obj);
  host_channel->host->on_answer("channel-open", host_channel->name, status);
  return TRUE;
}

apt_bool_t on_channel_close(mrcp_engine_channel_t* channel) {
  auto* host_channel = static_cast<HostChannel*>(channel->event_obj);
  host_channel->host->on_answer("channel-close", host_channel->name, true);
  return TRUE;
}

apt_bool_t on_channel_message(mrcp_engine_channel_t* channel, mrcp_message_t* message) {
  auto* host_channel = static_cast<HostChannel*>(channel->event_obj);
  host_channel->host->on_message(host_channel, message);
  return TRUE;
}

const mrcp_engine_channel_event_vtable_t kChannelEvents = {on_channel_open, on_channel_close,
                                                           on_channel_message};

std::string str(const apt_str_t& s) { return s.buf ? std::string(s.buf, s.length) : ""; }

}  // namespace

PluginHost::PluginHost(Recorder* recorder, HostOptions options)
    : recorder_(recorder), options_(std::move(options)) {
  apr_initialize();
  // Requests get pools of their own, created here and used by the plug-in's
  // threads: a top-level pool shares the allocator of APR's global pool, which
  // APR already guards with a mutex (one made in this pool would die with it
  // and leave the allocator locking a destroyed mutex).
  apr_pool_create(&root_pool_, nullptr);
  media_on_ = options_.media;
  logger_ = standin_logger_create(options_.log_out);
  standin_logger_source_add(logger_, "DEFAULT", options_.log_level);
  standin_logger_source_add(logger_, "SYNTH-PLUGIN", options_.log_level);
}

PluginHost::~PluginHost() {
  unload();
  apt_log_instance_set(nullptr);
  standin_logger_destroy(logger_);
  apr_pool_destroy(root_pool_);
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
  media_thread_ = std::thread(&PluginHost::media_loop, this);
  return true;
}

void PluginHost::on_answer(const std::string& kind, const std::string& channel, bool status) {
  json line = {{"kind", kind}, {"status", status}};
  if (!channel.empty()) line["channel"] = channel;
  recorder_->emit(line);
  std::lock_guard<std::mutex> lock(answers_mutex_);
  answers_[kind + "/" + channel]++;
  answers_cv_.notify_all();
}

bool PluginHost::wait_answer(const std::string& key, long timeout_ms) {
  std::unique_lock<std::mutex> lock(answers_mutex_);
  bool ok = answers_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return answers_[key] > 0; });
  if (ok) answers_[key]--;
  return ok;
}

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
  for (auto& name : names) channel_destroy(name);
  engine_->method_vtable->close(engine_);
  bool ok = wait_answer("engine-close/", timeout_ms);
  engine_->method_vtable->destroy(engine_);
  engine_destroyed_ = true;
  return ok;
}

bool PluginHost::channel_open(const std::string& name, const std::string& session_id,
                              long timeout_ms) {
  if (!engine_) return false;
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
  if (!options_.wav_dir.empty()) {
    host_channel->wav =
        std::make_unique<WavWriter>(options_.wav_dir + "/" + name + ".wav", options_.sample_rate);
  }
  {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    channels_[name] = std::move(host_channel);
  }
  if (!channel->method_vtable->open(channel)) {
    recorder_->emit({{"kind", "post"}, {"channel", name}, {"what", "open"}, {"result", false}});
    return false;
  }
  return wait_answer("channel-open/" + name, timeout_ms);
}

bool PluginHost::channel_close(const std::string& name, long timeout_ms) {
  mrcp_engine_channel_t* channel = nullptr;
  {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    auto it = channels_.find(name);
    if (it == channels_.end()) return false;
    channel = it->second->channel;
  }
  if (!channel->method_vtable->close(channel)) {
    recorder_->emit({{"kind", "post"}, {"channel", name}, {"what", "close"}, {"result", false}});
    return false;
  }
  return wait_answer("channel-close/" + name, timeout_ms);
}

bool PluginHost::channel_destroy(const std::string& name) {
  std::unique_ptr<HostChannel> host_channel;
  {
    // Out of the media clock's set first: no frame read once destroy runs.
    std::lock_guard<std::mutex> lock(channels_mutex_);
    auto it = channels_.find(name);
    if (it == channels_.end()) return false;
    host_channel = std::move(it->second);
    channels_.erase(it);
  }
  host_channel->channel->method_vtable->destroy(host_channel->channel);
  json line = {
      {"kind", "channel-destroy"}, {"channel", name}, {"audio_frames", host_channel->audio_frames}};
  if (host_channel->wav) line["wav_bytes"] = host_channel->wav->data_bytes();
  host_channel->wav.reset();
  recorder_->emit(line);
  for (apr_pool_t* pool : host_channel->request_pools) apr_pool_destroy(pool);
  apr_pool_destroy(host_channel->pool);
  return true;
}

bool PluginHost::request(const std::string& name, const std::string& method, mrcp_request_id id,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string* body, bool resource_header) {
  HostChannel* host_channel = nullptr;
  {
    std::lock_guard<std::mutex> lock(channels_mutex_);
    auto it = channels_.find(name);
    if (it == channels_.end()) return false;
    host_channel = it->second.get();
  }
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, root_pool_);
  host_channel->request_pools.push_back(pool);
  mrcp_message_t* message = standin_request_create(standin_synth_method_id(method.c_str()), id,
                                                   host_channel->session_id.c_str(), pool);
  for (const auto& [field, value] : headers)
    standin_message_header_add(message, field.c_str(), value.c_str());
  if (body) standin_message_body_set(message, body->c_str());
  if (!resource_header) standin_message_resource_header_drop(message);
  bool ok = host_channel->channel->method_vtable->process_request(host_channel->channel, message);
  recorder_->emit({{"kind", "post"},
                   {"channel", name},
                   {"method", method},
                   {"request_id", id},
                   {"result", ok}});
  return ok;
}

void PluginHost::on_message(HostChannel* channel, const mrcp_message_t* message) {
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

void PluginHost::set_media(bool on) { media_on_ = on; }

void PluginHost::media_loop() {
  auto next = std::chrono::steady_clock::now();
  while (!media_quit_) {
    next += std::chrono::milliseconds(10);
    if (media_on_) read_frames();
    std::this_thread::sleep_until(next);
  }
}

void PluginHost::read_frames() {
  const size_t frame_size = options_.sample_rate / 100 * 2;  // 10 ms of 16-bit mono
  std::vector<char> buffer(frame_size);
  std::lock_guard<std::mutex> lock(channels_mutex_);
  for (auto& entry : channels_) {
    HostChannel& channel = *entry.second;
    mpf_audio_stream_t* stream = channel.channel->termination->audio_stream;
    mpf_frame_t frame{};
    frame.type = MEDIA_FRAME_TYPE_NONE;
    frame.codec_frame.buffer = buffer.data();
    frame.codec_frame.size = frame_size;
    std::memset(buffer.data(), 0x55, frame_size);  // shows frames left untouched
    stream->vtable->read_frame(stream, &frame);
    if (frame.type & MEDIA_FRAME_TYPE_AUDIO) {
      ++channel.audio_frames;
      if (channel.wav) channel.wav->write(buffer.data(), frame_size);
    }
  }
}

void PluginHost::unload() {
  if (!handle_) return;
  if (engine_ && !engine_destroyed_) engine_stop(5000);
  media_quit_ = true;
  if (media_thread_.joinable()) media_thread_.join();
  if (plugin_pool_) apr_pool_destroy(plugin_pool_);
  plugin_pool_ = nullptr;
  dlclose(handle_);
  handle_ = nullptr;
  recorder_->emit({{"kind", "unloaded"}});
}
