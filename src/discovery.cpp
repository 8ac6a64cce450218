#include "discovery.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <thread>

#include "plugin_config.h"
#include "synth_log.h"
#include "url_easy_io.h"

namespace {

constexpr unsigned long kTokenTimeoutMs = 5000;
constexpr std::chrono::seconds kPassInterval(5);
const char kTokenHeader[] = "X-Auth-Token";

// What a token request needs, copied out of the state.
struct Credentials {
  std::string iam_url;
  std::string user_name;
  std::string user_password;
  std::string user_domain_name;
  std::string scope_project_name;
};

// The process-wide discovery state, built at library load.
struct DiscoveryState {
  std::shared_mutex mutex;
  Discovery::Headers auth_headers;  // guarded by mutex; only "X-Auth-Token"
  std::string api_url;              // guarded by mutex
  Credentials credentials;          // guarded by mutex
  std::string appkey;               // guarded by mutex; nothing assigns it
  std::atomic<bool> need_scan{true};
};
DiscoveryState state;

// Lets the owner of the refresh thread cut its sleep short at unload.
class StopSignal {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
  }
  // Sleeps for interval; false when stopping.
  bool sleep_for(std::chrono::seconds interval) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, interval, [this] { return stop_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
};
StopSignal stop_signal;

// Owns the refresh thread. Its one instance is created by Discovery::run after
// the configuration singleton, so static destruction at unload (or exit) runs
// this destructor before the configuration, the state above and libcurl's
// global clean-up go: the thread is stopped and joined while all of them still
// exist. A pass in progress is finished first, so unloading may wait up to the
// token request's time-out.
class RefreshThread {
 public:
  explicit RefreshThread(void (*body)()) : thread_(body) {}
  ~RefreshThread() {
    stop_signal.raise();
    if (thread_.joinable()) thread_.join();
  }
  RefreshThread(const RefreshThread&) = delete;
  RefreshThread& operator=(const RefreshThread&) = delete;

 private:
  std::thread thread_;
};

// Placeholder for looking the service up in a registry; nothing uses it yet.
// The refresh thread holds one, and so one idle easy handle, for its life.
class AccessConsul {
 public:
  AccessConsul() = default;

 private:
  std::string name_;
  UrlEasyIO io_;
};

std::string setting(const char* key) { return PluginConfig::Param()->get(key).to_string(); }

// The password-authentication document. Built with the JSON library so that
// every value is escaped: a '"' or '\' in a credential can neither break the
// document nor add members to it. Throws for text that is not UTF-8.
std::string token_request_body(const Credentials& cred) {
  nlohmann::ordered_json user;
  user["name"] = cred.user_name;
  user["password"] = cred.user_password;
  user["domain"]["name"] = cred.user_domain_name;
  nlohmann::ordered_json doc;
  doc["auth"]["identity"]["methods"] = nlohmann::ordered_json::array({"password"});
  doc["auth"]["identity"]["password"]["user"] = std::move(user);
  doc["auth"]["scope"]["project"]["name"] = cred.scope_project_name;
  return doc.dump();
}

// One token request with token; "" with the reason in reason on failure.
std::string request_token(AccessToken& token, const Credentials& cred, std::string& reason) {
  std::string body;
  try {
    body = token_request_body(cred);
  } catch (const nlohmann::json::exception&) {
    // The library's message would quote the offending bytes.
    reason = "the credentials are not UTF-8 text";
    return {};
  }
  std::string value = token.post(cred.iam_url, body);
  if (value.empty()) reason = token.last_error();
  return value;
}

// Step 1 of a pass: in "standalone" mode (exactly) take the service settings
// from the configuration. The configuration's own lock is released before
// ours is taken.
void copy_settings() {
  if (setting("server.mode") != "standalone") return;
  Credentials cred;
  cred.iam_url = setting("standalone.iam_addr");
  cred.user_name = setting("standalone.user_name");
  cred.user_password = setting("standalone.user_password");
  cred.user_domain_name = setting("standalone.user_domain_name");
  cred.scope_project_name = setting("standalone.scope_project_name");
  std::string api_url = setting("standalone.quon_addr");

  std::unique_lock<std::shared_mutex> lock(state.mutex);
  state.credentials = std::move(cred);
  state.api_url = std::move(api_url);
}

// Step 2: a new token when the current one has expired or one was asked for.
// The exclusive lock is held for the whole request so that readers wait for
// its outcome instead of taking a token that is about to be replaced.
void refresh_token(AccessToken& token) {
  if (!token.is_expire() && !state.need_scan) return;
  std::unique_lock<std::shared_mutex> lock(state.mutex);
  std::string reason;
  std::string value = request_token(token, state.credentials, reason);
  if (value.empty()) {
    SYNTH_LOG(APT_PRIO_ERROR, "=> IAM_ADDR:[%s]:%s", state.credentials.iam_url.c_str(),
              reason.c_str());
    state.need_scan = true;  // retried on the next pass; the old token stays
  } else {
    state.auth_headers[kTokenHeader] = value;
    state.need_scan = false;
  }
}

}  // namespace

bool Discovery::run() {
  // The configuration singleton must be older than the thread's owner so that
  // it is destroyed after the thread has been joined.
  PluginConfig::Param();
  try {
    static RefreshThread refresh_thread(&Discovery::refresh_loop);
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "=> discovery thread not started: %s", e.what());
  }
  return true;
}

void Discovery::refresh_loop() {
  try {
    AccessToken token;
    AccessConsul consul;
    do {
      copy_settings();
      refresh_token(token);
    } while (stop_signal.sleep_for(kPassInterval));
  } catch (const std::exception& e) {
    // Only resource exhaustion gets here; without the thread no token is
    // renewed, so say so loudly.
    SYNTH_LOG(APT_PRIO_ERROR, "=> discovery thread ended: %s", e.what());
  }
}

std::string Discovery::api_addr() {
  std::shared_lock<std::shared_mutex> lock(state.mutex);
  return state.api_url;
}

Discovery::Headers Discovery::sys_headers() {
  std::shared_lock<std::shared_mutex> lock(state.mutex);
  return state.auth_headers;
}

void Discovery::force_scan() { state.need_scan = true; }

void Discovery::get_temp_header(Headers& headers) {
  Credentials cred;
  {
    std::shared_lock<std::shared_mutex> lock(state.mutex);
    cred = state.credentials;
  }
  AccessToken token;
  std::string reason;
  std::string value = request_token(token, cred, reason);
  if (value.empty()) {
    SYNTH_LOG(APT_PRIO_ERROR, "=> IAM_ADDR:[%s]:%s", cred.iam_url.c_str(), reason.c_str());
    return;
  }
  headers[kTokenHeader] = value;
}

std::string Discovery::sys_addr() {
  std::shared_lock<std::shared_mutex> lock(state.mutex);
  return state.credentials.iam_url;
}

std::string Discovery::api_uri(const std::string& name) {
  std::shared_lock<std::shared_mutex> lock(state.mutex);
  return "/v10/tts/synth/" + name + "/stream?appkey=" + state.appkey;
}

std::string AccessToken::post(const std::string& url, const std::string& body) {
  UrlEasyIO io;
  std::string reply = io.post(url, body, kTokenTimeoutMs);
  if (reply.empty()) {
    error_text_ = io.last_error();
    issued_at_ = 0;
    return {};
  }
  std::string value;
  try {
    value = io.get_resp_hdr_value("x_subject_token");
  } catch (const std::exception& e) {
    error_text_ = reply + "#" + e.what();
    issued_at_ = 0;
    return {};
  }
  if (value.empty()) {
    error_text_ = "no X-Subject-Token header in the reply";
    issued_at_ = 0;
    return {};
  }
  issued_at_ = time(nullptr);
  return value;
}

bool AccessToken::is_expire() const {
  const time_t now = time(nullptr);
  const int64_t lifetime = PluginConfig::Param()->get("standalone.token_expire").to_int();
  return static_cast<int64_t>(now) > static_cast<int64_t>(issued_at_) + lifetime;
}
