// Plays the UniMRCP server around one plug-in: loads it, hands it the logger,
// creates, opens, closes and destroys the engine and its channels, posts
// requests, and runs the media clock that opens every open channel's source
// stream and reads it once per 10 ms frame.
//
// Threads, as in the server: the scenario thread (owner, main) calls every
// method below and the plug-in's engine and channel methods. The plug-in's
// answers and messages, from whatever thread it sends them, are queued and
// handled in arrival order on the host's own server thread, which prints them
// and wakes the scenario thread. The media thread (MediaClock) calls the
// stream methods.
#ifndef NEMRA_TESTHOST_PLUGIN_HOST_H
#define NEMRA_TESTHOST_PLUGIN_HOST_H

#include <standin_host.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_clock.h"
#include "recorder.h"
#include "status_entry.h"

struct HostOptions {
  std::string plugin_path;
  std::string wav_dir;  // empty: no WAV files
  apt_log_priority_e log_level = APT_PRIO_DEBUG;
  FILE* log_out = stderr;
  bool media = true;
  uint32_t sample_rate = 8000;     // 8000 or 16000
  bool measure = false;            // read times, late ticks, underruns: one "measure" line
  bool fail_message_send = false;  // the server refuses every message the plug-in sends
};

class PluginHost;

// One channel the host has created, owned by the host's channel map. state
// and in_media change under the host's answers_mutex_ (scenario and server
// threads); the rest is set before the channel is opened.
struct HostChannel {
  enum class State {
    kCreated,     // open not posted (or refused by the plug-in)
    kOpening,     // open posted, no answer yet
    kOpen,        // open answered TRUE: the stream is in the media clock
    kOpenFailed,  // open answered FALSE
    kClosing,     // close posted (or refused), no answer yet
    kClosed,      // close answered
  };

  PluginHost* host = nullptr;
  std::string name;
  std::string session_id;
  apr_pool_t* pool = nullptr;
  mrcp_engine_channel_t* channel = nullptr;
  State state = State::kCreated;  // guarded by PluginHost::answers_mutex_
  bool in_media = false;          // guarded by PluginHost::answers_mutex_
  MediaStream media;              // see MediaStream
  std::vector<apr_pool_t*> request_pools;  // scenario thread
};

class PluginHost {
 public:
  PluginHost(Recorder* recorder, HostOptions options);
  ~PluginHost();

  // dlopen, version check, logger, log source, mrcp_plugin_create.
  [[nodiscard]] bool load();
  [[nodiscard]] bool engine_open(long timeout_ms);
  // Destroys every channel (closing it first), then closes and destroys the engine.
  [[nodiscard]] bool engine_stop(long timeout_ms);
  // True while a channel of that name exists (opened and not yet destroyed).
  [[nodiscard]] bool has_channel(const std::string& name) { return find_channel(name) != nullptr; }
  [[nodiscard]] bool channel_open(const std::string& name, const std::string& session_id, long timeout_ms);
  // Takes the stream out of the media clock (close_rx), posts the close and
  // waits for its answer.
  [[nodiscard]] bool channel_close(const std::string& name, long timeout_ms);
  // Closes an open channel first, as the server does; then destroys the
  // channel and its stream once every message sent so far has been handled.
  // A channel whose close is not answered is destroyed only after the
  // engine's task has ended (at stop).
  [[nodiscard]] bool channel_destroy(const std::string& name, long timeout_ms);
  // Builds and posts a request; returns the channel method's result. A header
  // without a value has no second member. Content-Length is added from the
  // body unless the headers hold one or content_length is false.
  bool request(const std::string& name, const std::string& method, mrcp_request_id id,
               const std::vector<std::pair<std::string, std::optional<std::string>>>& headers,
               const std::string* body, bool resource_header, bool content_length);
  void set_media(bool on) { media_.set_running(on); }
  // Holds (false) or resumes (true) the handling of the plug-in's answers and
  // messages; closing, destroying, stopping and unloading resume it.
  void set_delivery(bool on);
  // Starts the plug-in's status service on addr with the allow-list texts;
  // the port it listens on, 0 when the service refused the address or was
  // already running, -1 when the plug-in has no status service (or is not
  // loaded). The service may end the process (see status_entry.h).
  [[nodiscard]] int status_start(const std::string& addr, const std::vector<std::string>& allow);
  // Stops the status service, if it was started; also done by unload.
  void status_stop();
  // Stops the status service, then full teardown and dlclose of the plug-in;
  // false when a step of the teardown failed (an answer missing).
  [[nodiscard]] bool unload();
  bool loaded() const { return handle_ != nullptr; }

  // Server callbacks (any thread): queue the answer or message for the server thread.
  void post_answer(const char* kind, HostChannel* channel, bool status);
  bool post_message(HostChannel* channel, mrcp_message_t* message);

 private:
  struct Event {
    const char* kind;  // "engine-open", "engine-close", "channel-open", "channel-close", "message"
    HostChannel* channel;
    mrcp_message_t* message;
    bool status;
  };

  void server_loop();
  void handle(const Event& event);
  void print_message(const HostChannel* channel, const mrcp_message_t* message);
  // Waits until every event queued so far has been handled.
  void flush_events();
  bool wait_answer(const std::string& key, long timeout_ms);
  HostChannel* find_channel(const std::string& name);
  // Close steps of channel_close; false when the close was not answered.
  bool close_channel(HostChannel* channel, long timeout_ms);
  // Destroys the channel now; the caller has made sure that no task of the
  // plug-in still holds it.
  void destroy_channel(const std::string& name);

  Recorder* recorder_;
  HostOptions options_;
  apr_pool_t* root_pool_ = nullptr;
  // root_pool_'s own allocator, owned by it. Kept here as well: APR may keep
  // the pool itself in mapped memory that a leak checker does not scan, and a
  // plug-in may end the process with exit() while the host is on the stack.
  apr_allocator_t* root_allocator_ = nullptr;
  apr_pool_t* plugin_pool_ = nullptr;
  void* handle_ = nullptr;
  // The plug-in's status service entry pair, null when it has none.
  nemra_status_svc_start_f status_start_ = nullptr;
  nemra_status_svc_stop_f status_stop_ = nullptr;
  bool status_started_ = false;  // scenario thread
  apt_logger_t* logger_ = nullptr;
  mrcp_engine_t* engine_ = nullptr;
  bool engine_destroyed_ = false;
  MediaClock media_;

  std::mutex answers_mutex_;  // guards answers_ and every HostChannel's state and in_media
  std::condition_variable answers_cv_;
  std::map<std::string, int> answers_;  // guarded by answers_mutex_

  std::mutex channels_mutex_;  // guards channels_ (scenario thread writes, lookups anywhere)
  std::map<std::string, std::unique_ptr<HostChannel>> channels_;

  std::mutex events_mutex_;  // guards events_, posted_, handled_, held_, quit_
  std::condition_variable events_cv_;
  std::condition_variable handled_cv_;
  std::deque<Event> events_;
  uint64_t posted_ = 0;
  uint64_t handled_ = 0;
  bool held_ = false;
  bool quit_ = false;
  std::thread server_thread_;
};

#endif  // NEMRA_TESTHOST_PLUGIN_HOST_H
