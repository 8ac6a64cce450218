// The status and management service: routes for the route list, the session
// counters, health, run-time configuration and server information, served over
// the embedded HTTP server; the allow-list of clients that may send PUT; the
// session counters and their export to the shared-memory statistics file.
//
// Threads: start and stop run on one caller thread at a time, never at once;
// _on_request and the routes run on the embedded server's work-pool threads,
// several at a time. Owner: StatusHttpSvc has static members only; the route
// table and the allow-list are built when the library is loaded, filled by
// start before the server runs, and destroyed at unload (stop first).
#ifndef NEMRA_STATUS_HTTP_SVC_H
#define NEMRA_STATUS_HTTP_SVC_H

#include <apt_log.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pm/http.h"
#include "pm/pm_alloc.h"
#include "synth_log.h"

// One IPv4 range of the allow-list, from "a.b.c.d" or "a.b.c.d/len". A text
// that is not such a range still makes an entry (no text is refused), but that
// entry admits nobody: a prefix that is not a number 0-32, an address part
// that is not a decimal 0-255, or more than four address parts ("10", "10.1"
// and "10.1.2" are short forms of 10.0.0.0, 10.1.0.0 and 10.1.2.0). Building
// and testing print debug lines on standard output.
class CIDRRange {
 public:
  explicit CIDRRange(const std::string& cidr);
  CIDRRange(const CIDRRange&) = default;
  ~CIDRRange() = default;

  // True when the dotted IPv4 address lies in the range (never for an entry
  // that admits nobody).
  bool IsInRange(const char* ip) const;

  std::string ip;       // the text before the first '/'
  int64_t first;        // first address of the range
  int64_t last;         // last address of the range
  uint8_t netmask[4];   // most significant byte first
  bool valid;           // false: the text was malformed and the entry admits nobody
};

// Clients that may send PUT; empty admits nobody. Only StatusHttpSvc::start
// appends, before the server runs; request threads only read.
extern std::vector<CIDRRange> _allowList;

// The four address bytes of "a.b.c.d" as atoi reads each part (missing parts
// stay 0, parts after the fourth are ignored); the caller zeroes bytes first.
void ip_to_bytes(const std::string& ip, uint8_t bytes[4]);
int64_t bytes_to_u32(const uint8_t bytes[4]);
void prefix_to_mask(int len, uint8_t mask[4]);
int64_t network_value(const std::string& ip, const uint8_t mask[4]);
int64_t broadcast_value(int64_t first, const uint8_t mask[4]);
// The client address text from the server ("a.b.c.d:port", "[v6]:port").
bool is_client_allowed(const char* client);

// True when the Content-Type value names application/json with no parameter
// that contradicts UTF-8.
bool is_json_content_type(const char* value);
bool is_token_char(int ch);
bool is_tspecial(int ch);

// The name of the plug-in log source's current priority, or "NONE".
std::string log_level_name();
// True when name is one of the eight level names, exactly as spelt.
bool is_log_level_name(const std::string& name);
// Sets the plug-in log source's priority by its exact name; nothing happens
// when no name matches or there is no log source.
void set_log_level(const std::string& name);

// The number inside the first <tag>...</tag> of text, as the search
// "<tag>(.*)</tag>" finds it (leftmost opening tag whose line holds a closing
// tag after it, up to the last closing tag of that line), read as atoi does;
// 0 when there is no such element. Linear in the text's length.
int xml_element_int(const std::string& text, const std::string& tag);
// The URL of the server's XML configuration: the plug-in directory's
// ../conf/<server executable>.xml.
std::string server_xml_url();
// The value of the element tag in the server's XML configuration, or nothing
// when the file could not be read (the reason in *why unless it is null;
// nothing is logged).
std::optional<int> read_server_xml_int(const std::string& tag, std::string* why = nullptr);

// The status service's ten counters; getters only. Each counter is read
// through its slot, which points at its own value until the export points it
// at the counter's value in the statistics file (once; atomically).
class StatusInfo {
 public:
  constexpr StatusInfo() = default;
  StatusInfo(const StatusInfo&) = delete;
  StatusInfo& operator=(const StatusInfo&) = delete;

  uint64_t session_total_num_get() const { return session_total_num.get(); }
  uint64_t session_success_num_get() const { return session_success_num.get(); }
  uint64_t session_failed_num_get() const { return session_failed_num.get(); }
  uint64_t session_current_num_get() const { return session_current_num.get(); }
  uint64_t session_current_num_max_get() const { return session_current_num_max.get(); }
  uint64_t tts_total_num_get() const { return tts_total_num.get(); }
  uint64_t tts_current_num_get() const { return tts_current_num.get(); }
  uint64_t tts_current_num_max_get() const { return tts_current_num_max.get(); }
  uint64_t tts_success_num_get() const { return tts_success_num.get(); }
  uint64_t tts_failed_num_get() const { return tts_failed_num.get(); }

  // Exports eight counters under the group "mrcp-tts" and the process name.
  // Returns true, or ends the process with status 1 after a warning line when
  // the statistics file cannot be created (also at a second call).
  bool init_pmon();

 private:
  struct Counter {
    uint64_t value = 0;
    std::atomic<uint64_t*> slot{&value};
    // One aligned 8-byte load: another process may write the value any time.
    uint64_t get() const { return __atomic_load_n(slot.load(), __ATOMIC_RELAXED); }
  };
  Counter session_total_num;
  Counter session_success_num;
  Counter session_failed_num;
  Counter session_current_num;
  Counter session_current_num_max;
  Counter tts_total_num;
  Counter tts_current_num;
  Counter tts_current_num_max;
  Counter tts_success_num;
  Counter tts_failed_num;
};

class StatusHttpSvc {
 public:
  // method, body, field ("field" query parameter), status (200 on entry).
  using RouteFunc = std::function<std::string(const std::string&, const std::string&,
                                              const std::string&, int&)>;

  StatusHttpSvc() = delete;

  // Starts the service on "host:port" (split at the last ':'; numeric hosts
  // only) with the allow-list texts. False, with nothing changed, for an empty
  // address, an address that is no numeric IPv4 or IPv6 address, a port that
  // is not a decimal number up to 65535 (0: a free port), or while the
  // service runs. Ends the process with status 1 when the statistics file
  // cannot be created (it can be only once per process) or the address cannot
  // be listened on.
  [[nodiscard]] static bool start(const std::string& addr, std::vector<std::string> allow);
  // Stops the running server, if any, and waits for its handlers. The
  // allow-list, the routes and the counters' export stay.
  static void stop();
  // The request handler: allow-list and Content-Type checks for PUT, route
  // lookup, reply headers. Null: the server answers 404.
  static pm::http_res_t* _on_request(const pm::http_req_t* req);
  // The process-wide counters.
  static StatusInfo* get_info();

  static std::string _on_uri_root(const std::string& method, const std::string& body,
                                  const std::string& field, int& status);
  static std::string _on_uri_status(const std::string& method, const std::string& body,
                                    const std::string& field, int& status);
  static std::string _on_uri_health(const std::string& method, const std::string& body,
                                    const std::string& field, int& status);
  static std::string _on_uri_config(const std::string& method, const std::string& body,
                                    const std::string& field, int& status);
  static std::string _on_uri_info(const std::string& method, const std::string& body,
                                  const std::string& field, int& status);

  static pm::httpsvc_options _options;
  static pm::http_svc_t* _http_service;  // null while stopped
  static sockaddr_in _v4addr;
  static sockaddr_in6 _v6addr;
  // Path -> route, in byte order of the path. Filled by start before the
  // server runs; request threads only read it.
  static std::map<std::string, RouteFunc> _map_uri_func;
};

inline bool StatusInfo::init_pmon() {
  // pm_alloc stores each value's address here; the slots then take it over.
  static void* where[8];
  static const pm_item_t fds[8] = {
      {"mrcp.session.total", &where[0], 0xF},   {"mrcp.session.current", &where[1], 0xF},
      {"mrcp.session.success", &where[2], 0xF}, {"mrcp.session.failed", &where[3], 0xF},
      {"tts.session.total", &where[4], 0xF},    {"tts.session.current", &where[5], 0xF},
      {"tts.session.success", &where[6], 0xF},  {"tts.session.failed", &where[7], 0xF},
  };
  Counter* const counters[8] = {&session_total_num, &session_current_num, &session_success_num,
                                &session_failed_num, &tts_total_num,      &tts_current_num,
                                &tts_success_num,    &tts_failed_num};
  char exe[256] = {0};
  const char* name = "ulvo_vocsynth";
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) >= 0) {
    const char* slash = strrchr(exe, '/');
    name = slash != nullptr ? slash + 1 : exe;
  }
  const int rc = pm_alloc("mrcp-tts", name, "", fds, 8);
  if (rc != 0) {
    // A failure, so not status 0: a supervisor must not take it for a clean stop.
    SYNTH_LOG(APT_PRIO_WARNING, "pm_alloc failed: %s", strerror(rc));
    exit(1);
  }
  for (int i = 0; i < 8; ++i) counters[i]->slot.store(static_cast<uint64_t*>(where[i]));
  SYNTH_LOG(APT_PRIO_INFO, "%s pm_alloc success!", name);
  return true;
}

#endif  // NEMRA_STATUS_HTTP_SVC_H
