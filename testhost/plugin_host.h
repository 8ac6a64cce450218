// Plays the UniMRCP server around one plug-in: loads it, hands it the logger,
// creates, opens, closes and destroys the engine and its channels, posts
// requests, and runs the media clock that reads every open channel's source
// stream once per 10 ms frame.
//
// Owned by main; its methods run on the scenario thread. The server callbacks
// (answers and messages) arrive on the plug-in's threads and only touch the
// Recorder and the answer flags.
#ifndef NEMRA_TESTHOST_PLUGIN_HOST_H
#define NEMRA_TESTHOST_PLUGIN_HOST_H

#include <standin_host.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recorder.h"
#include "wav_writer.h"

struct HostOptions {
  std::string plugin_path;
  std::string wav_dir;  // empty: no WAV files
  apt_log_priority_e log_level = APT_PRIO_DEBUG;
  FILE* log_out = stderr;
  bool media = true;
  uint32_t sample_rate = 8000;
};

class PluginHost;

struct HostChannel {
  PluginHost* host = nullptr;
  std::string name;
  std::string session_id;
  apr_pool_t* pool = nullptr;
  mrcp_engine_channel_t* channel = nullptr;
  std::unique_ptr<WavWriter> wav;  // media clock thread only
  uint64_t audio_frames = 0;       // media clock thread only
  std::vector<apr_pool_t*> request_pools;
};

class PluginHost {
 public:
  PluginHost(Recorder* recorder, HostOptions options);
  ~PluginHost();

  // dlopen, version check, logger, log source, mrcp_plugin_create.
  bool load();
  bool engine_open(long timeout_ms);
  bool engine_stop(long timeout_ms);  // close and destroy
  bool channel_open(const std::string& name, const std::string& session_id, long timeout_ms);
  bool channel_close(const std::string& name, long timeout_ms);
  bool channel_destroy(const std::string& name);
  // Builds and posts a request; returns the channel method's result.
  bool request(const std::string& name, const std::string& method, mrcp_request_id id,
               const std::vector<std::pair<std::string, std::string>>& headers,
               const std::string* body, bool resource_header);
  void set_media(bool on);
  // Full teardown, then dlclose of the plug-in.
  void unload();
  bool loaded() const { return handle_ != nullptr; }

  // Server callbacks.
  void on_answer(const std::string& kind, const std::string& channel, bool status);
  void on_message(HostChannel* channel, const mrcp_message_t* message);

 private:
  bool wait_answer(const std::string& key, long timeout_ms);
  void media_loop();
  void read_frames();

  Recorder* recorder_;
  HostOptions options_;
  apr_pool_t* root_pool_ = nullptr;
  apr_pool_t* plugin_pool_ = nullptr;
  void* handle_ = nullptr;
  apt_logger_t* logger_ = nullptr;
  mrcp_engine_t* engine_ = nullptr;
  bool engine_destroyed_ = false;

  std::mutex answers_mutex_;
  std::condition_variable answers_cv_;
  std::map<std::string, int> answers_;  // guarded by answers_mutex_

  std::mutex channels_mutex_;  // guards channels_ against the media clock
  std::map<std::string, std::unique_ptr<HostChannel>> channels_;
  std::atomic<bool> media_on_{true};
  std::atomic<bool> media_quit_{false};
  std::thread media_thread_;
};

#endif  // NEMRA_TESTHOST_PLUGIN_HOST_H
