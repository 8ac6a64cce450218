// Where the synthesis service is and how to get in: the service address and
// the WebSocket handshake headers (one entry, "X-Auth-Token"), kept current by
// one background thread that copies the settings from the configuration every
// 5 seconds in "standalone" mode and requests an access token from the
// identity service when the current one has expired or a refresh was asked for.
//
// Threads: run() is called once on the server thread in mrcp_plugin_create,
// after the configuration is loaded. The refresh thread is the only writer of
// the state; synthesis threads call the readers, force_scan and
// get_temp_header concurrently. The state is written under the exclusive side
// of a reader/writer lock, held by the thread for a whole token request, so a
// reader that arrives during a request waits for it (at most its 5 s
// time-out) and then sees the new token. Everything is handed out as a copy.
//
// Lifetime: the state is static, built at library load. The refresh thread
// runs until the library is unloaded or the process exits; it is stopped and
// joined then, before the configuration, this state and libcurl are destroyed.
// The identity-service password is never written to the log.
#ifndef NEMRA_DISCOVERY_H
#define NEMRA_DISCOVERY_H

#include <ctime>
#include <map>
#include <string>

class Discovery {
 public:
  using Headers = std::map<std::string, std::string>;

  Discovery() = delete;

  // Starts the refresh thread; later calls do nothing. Always true.
  static bool run();
  // The synthesis service's URL ("wss://" selects TLS); empty before the
  // first pass in "standalone" mode.
  static std::string api_addr();
  // The handshake headers; empty before the first successful token request.
  // After a failed request the previous token stays.
  static Headers sys_headers();
  // Makes the next pass request a token even when the current one is fresh.
  static void force_scan();
  // Requests a token at once on the calling thread, for a retry after a
  // handshake refused with 401. On success sets headers["X-Auth-Token"]; on
  // failure logs the reason and leaves headers alone. The shared state is not
  // changed either way.
  static void get_temp_header(Headers& headers);
  // The identity service's URL.
  static std::string sys_addr();
  // "/v10/tts/synth/<name>/stream?appkey=<appkey>".
  static std::string api_uri(const std::string& name);

 private:
  static void refresh_loop();
};

// One token request: a POST of the password-authentication document; the token
// comes back in the X-Subject-Token response header. Used by the one thread that
// made it.
class AccessToken {
 public:
  AccessToken() = default;

  // The token, or "" with the reason in last_error(). The HTTP status is not
  // examined: only a non-empty reply carrying the header counts.
  std::string post(const std::string& url, const std::string& body);
  // True once more than "standalone.token_expire" seconds have passed since
  // the last token was obtained (always, before the first one).
  bool is_expire() const;
  const char* last_error() const { return error_text_.c_str(); }

 private:
  std::string error_text_;
  time_t issued_at_ = 0;  // 0 until a token was obtained, and after a failure
};

#endif  // NEMRA_DISCOVERY_H
