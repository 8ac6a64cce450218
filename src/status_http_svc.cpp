#include "status_http_svc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "plugin_config.h"
#include "synth_log.h"
#include "url_easy_io.h"
#include "utils.h"

using json = nlohmann::json;

// The unit's statics, built when the library is loaded in this order and
// destroyed at unload in the reverse one. APR is initialised once for the
// whole library (utils.cpp), before all of them.
std::map<std::string, StatusHttpSvc::RouteFunc> StatusHttpSvc::_map_uri_func;
std::vector<CIDRRange> _allowList;

namespace {

const std::map<apt_log_priority_e, std::string> log_level_names = {
    {APT_PRIO_EMERGENCY, "EMERGENCFY"}, {APT_PRIO_ALERT, "ALERT"},   {APT_PRIO_CRITICAL, "CRITICAL"},
    {APT_PRIO_ERROR, "ERROR"},          {APT_PRIO_WARNING, "WARNING"}, {APT_PRIO_NOTICE, "NOTICE"},
    {APT_PRIO_INFO, "INFO"},            {APT_PRIO_DEBUG, "DEBUG"},
};

// The level of the log source the plug-in starts with (the server's default
// one): no entry point has run yet when this is built.
const std::string default_log_level_name = log_level_name();

// Serialises every "/v10/config" request, descriptions and changes alike.
std::mutex config_mutex;

// The server XML values, each kept once a read of the file has succeeded.
constexpr int kXmlValues = 5;
const char* const kXmlTags[kXmlValues] = {"sip-port", "rtp-port-max", "rtp-port-min", "mrcp-port",
                                          "max-connection-count"};
std::mutex xml_mutex;
bool xml_known[kXmlValues];  // guarded by xml_mutex
int xml_value[kXmlValues];   // guarded by xml_mutex
// While the file cannot be read, it is tried again at most this often, and
// the failure is logged once until a read succeeds: GET needs no allow-list
// entry, so any client could otherwise flood the log.
constexpr std::chrono::seconds kXmlRetry{5};
bool xml_failing = false;                        // guarded by xml_mutex
std::chrono::steady_clock::time_point xml_next;  // guarded by xml_mutex: the next try

// Reads the values not known yet, unless the last failure was too recent.
// Called with xml_mutex held.
void read_server_xml_values() {
  if (std::all_of(xml_known, xml_known + kXmlValues, [](bool known) { return known; })) return;
  const auto now = std::chrono::steady_clock::now();
  if (xml_failing && now < xml_next) return;
  for (int i = 0; i < kXmlValues; ++i) {
    if (xml_known[i]) continue;
    std::string why;
    std::optional<int> read = read_server_xml_int(kXmlTags[i], &why);
    if (!read) {
      // The rest is tried again with it: the same file, the same failure.
      if (!xml_failing) {
        SYNTH_LOG(APT_PRIO_WARNING,
                  "=>read server xml [%s] for <%s> failed:%s (tried again every %d s, "
                  "not logged again until it succeeds)",
                  server_xml_url().c_str(), kXmlTags[i], why.c_str(),
                  static_cast<int>(kXmlRetry.count()));
      }
      xml_failing = true;
      xml_next = now + kXmlRetry;
      return;
    }
    xml_value[i] = *read;
    xml_known[i] = true;
  }
  if (xml_failing) {
    SYNTH_LOG(APT_PRIO_INFO, "=>server xml [%s] values read", server_xml_url().c_str());
  }
  xml_failing = false;
}

// Compact JSON; text that is not valid UTF-8 is written with U+FFFD in its
// place rather than failing the reply.
std::string to_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The log source's priority is also read by the logger on every call, from
// any thread, without a lock: one atomic access of the whole field.
apt_log_priority_e load_priority(const apt_log_source_t* source) {
  return __atomic_load_n(&source->priority, __ATOMIC_RELAXED);
}

// atoi: white space, an optional sign, decimal digits; 0 without digits.
// Saturates instead of overflowing.
int atoi_like(const char* text) {
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Decimal digits only, at least one, with a value of at most max.
bool is_decimal_upto(const std::string& text, unsigned max) {
  if (text.empty()) return false;
  unsigned value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
    if (value > max) return false;
  }
  return true;
}

// The parts of an address text that ip_to_bytes reads: with one '.'
// appended, up to four texts before a '.'.
std::vector<std::string> address_parts(const std::string& ip) {
  std::string rest = ip + ".";
  std::vector<std::string> parts;
  for (size_t dot; parts.size() < 4 && (dot = rest.find('.')) != std::string::npos;) {
    parts.push_back(rest.substr(0, dot));
    rest.erase(0, dot + 1);
  }
  return parts;
}

bool is_white(int ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// Fills out from a numeric host and port of out's address family; null when
// they are not such a host and port. The port is a decimal number up to 65535
// (the resolver would take "" as 0 and wrap larger numbers); 0 lets the
// system pick a free port.
const sockaddr* resolve_listen_addr(const char* host, const char* port, sockaddr* out,
                                    size_t out_size) {
  if (!is_decimal_upto(port, 65535)) return nullptr;
  addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = out->sa_family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr) return nullptr;
  memcpy(out, found->ai_addr, std::min<size_t>(found->ai_addrlen, out_size));
  freeaddrinfo(found);
  return out;
}

json counters_json(uint64_t requests, uint64_t active, uint64_t success, uint64_t failed,
                   uint64_t max_active) {
  json part = json::object();
  part["session_requests"] = requests;
  part["session_active"] = active;
  part["session_success"] = success;
  part["session_failed"] = failed;
  part["session_max_active"] = max_active;
  return part;
}

json mrcp_status_json(const StatusInfo* info) {
  return counters_json(info->session_total_num_get(), info->session_current_num_get(),
                       info->session_success_num_get(), info->session_failed_num_get(),
                       info->session_current_num_max_get());
}

json tts_status_json(const StatusInfo* info) {
  return counters_json(info->tts_total_num_get(), info->tts_current_num_get(),
                       info->tts_success_num_get(), info->tts_failed_num_get(),
                       info->tts_current_num_max_get());
}

json config_description_json() {
  PluginConfig* config = PluginConfig::Param();
  json save_audio = json::object();
  save_audio["name"] = "save_audio";
  save_audio["type"] = "bool";
  save_audio["value"] = config->get("save.audio.working").to_bool();
  save_audio["default"] = config->get("save.audio.working.default").to_bool();
  json names = json::array();
  for (const auto& entry : log_level_names) names.push_back(entry.second);
  json log_level = json::object();
  log_level["name"] = "log_level";
  log_level["type"] = "enum";
  log_level["value"] = log_level_name();
  log_level["default"] = default_log_level_name;
  log_level["enum"] = names;
  json description = json::object();
  description["config"] = json::array({save_audio, log_level});
  return description;
}

// One checked change of a "/v10/config" PUT.
struct ConfigChange {
  bool log_level;     // else save_audio
  bool save_audio;    // the new switch
  std::string level;  // the new level name
};

// Every change of a PUT body, checked; throws the JSON library's exception
// (or invalid_argument for a level name that is not in the table) at the
// first change that cannot be made.
std::vector<ConfigChange> parse_config_changes(const std::string& body) {
  json doc = json::parse(body);
  // null counts as an object without members, an absent "config" as null;
  // any other kind of body makes operator[] throw.
  json config = doc["config"];
  std::vector<ConfigChange> changes;
  // null has no elements, an object gives its values in name order, and any
  // other single value is one element.
  for (const json& element : config) {
    const json& name = element.at("name");
    if (name == "save_audio") {
      changes.push_back({false, element.at("value").get<bool>(), {}});
    } else if (name == "log_level") {
      std::string level = element.at("value").get<std::string>();
      if (!is_log_level_name(level)) throw std::invalid_argument("unknown log_level:" + level);
      changes.push_back({true, false, level});
    }
  }
  return changes;
}

}  // namespace

// ---- allow-list ----

void ip_to_bytes(const std::string& ip, uint8_t bytes[4]) {
  std::vector<std::string> parts = address_parts(ip);
  for (size_t i = 0; i < parts.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(atoi_like(parts[i].c_str()) & 0xFF);
  }
}

int64_t bytes_to_u32(const uint8_t bytes[4]) {
  return (int64_t{bytes[0]} << 24) | (int64_t{bytes[1]} << 16) | (int64_t{bytes[2]} << 8) |
         int64_t{bytes[3]};
}

// Lengths outside 0 to 32 only matter for the debug lines (such an entry
// admits nobody): the all-ones mask shifted left by (32 - len) modulo 32.
void prefix_to_mask(int len, uint8_t mask[4]) {
  uint32_t bits;
  if (len == 0) {
    bits = 0;
  } else if (len > 0 && len <= 32) {
    bits = 0xFFFFFFFFu << (32 - len);
  } else {
    int rest = ((len % 32) + 32) % 32;
    bits = 0xFFFFFFFFu << ((32 - rest) % 32);
  }
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
}

int64_t network_value(const std::string& ip, const uint8_t mask[4]) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  ip_to_bytes(ip, bytes);
  printf("===ip:%d.%d.%d.%d\n", bytes[0], bytes[1], bytes[2], bytes[3]);
  printf("===mask:%d.%d.%d.%d\n", mask[0], mask[1], mask[2], mask[3]);
  for (int i = 0; i < 4; ++i) bytes[i] &= mask[i];
  printf("===ip&mask:%d.%d.%d.%d\n", bytes[0], bytes[1], bytes[2], bytes[3]);
  return bytes_to_u32(bytes);
}

int64_t broadcast_value(int64_t first, const uint8_t mask[4]) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(((first >> (24 - 8 * i)) & 0xFF) | (~mask[i] & 0xFF));
  }
  printf("===ip~mask:%d.%d.%d.%d\n", bytes[0], bytes[1], bytes[2], bytes[3]);
  return bytes_to_u32(bytes);
}

CIDRRange::CIDRRange(const std::string& cidr) {
  const size_t slash = cidr.find('/');
  int len = 32;
  bool prefix_ok = true;
  if (slash == std::string::npos) {
    ip = cidr;
  } else {
    ip = cidr.substr(0, slash);
    const std::string prefix = cidr.substr(slash + 1);
    len = atoi_like(prefix.c_str());
    prefix_ok = is_decimal_upto(prefix, 32);
  }
  prefix_to_mask(len, netmask);
  printf("===netmask:%d.%d.%d.%d\n", netmask[0], netmask[1], netmask[2], netmask[3]);
  first = network_value(ip, netmask);
  last = broadcast_value(first, netmask);
  printf("=========cidr:%s,ip:%s,maskLen:%d,%ld~%ld\r\n", cidr.c_str(), ip.c_str(), len,
         static_cast<long>(first), static_cast<long>(last));
  // A typo must not open PUT to unrelated clients ("300.0.0.0/8" would read
  // as 44.0.0.0/8, "10.0.0.0/abc" as /0).
  // At most four address parts: ip_to_bytes ignores a fifth, so
  // "127.0.0.1.999" would read as 127.0.0.1.
  valid = prefix_ok && std::count(ip.begin(), ip.end(), '.') <= 3;
  for (const std::string& part : address_parts(ip)) valid = valid && is_decimal_upto(part, 255);
}

bool CIDRRange::IsInRange(const char* address) const {
  uint8_t bytes[4] = {0, 0, 0, 0};
  ip_to_bytes(address, bytes);
  const int64_t value = bytes_to_u32(bytes);
  printf("client ip:%ld\n", static_cast<long>(value));
  return valid && first <= value && value <= last;
}

bool is_client_allowed(const char* client) {
  std::string address = client != nullptr ? client : "";
  const size_t colon = address.find(':');
  if (colon != std::string::npos) address.resize(colon);
  if (_allowList.empty()) return false;
  // Dotted-decimal IPv4 only: an IPv6 client ("[" once cut) never matches.
  in_addr parsed;
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  for (const CIDRRange& entry : _allowList) {
    if (entry.IsInRange(address.c_str())) return true;
  }
  return false;
}

// ---- content type ----

bool is_tspecial(int ch) { return ch == '\0' || (ch > 0 && ch < 0x80 && strchr("\"(),/:;<=>?@[\\]{}", ch)); }

bool is_token_char(int ch) {
  if (is_white(ch) || is_tspecial(ch)) return false;
  return (ch >= 0x21 && ch <= 0x7E) || ch >= 0x80;
}

bool is_json_content_type(const char* value) {
  if (value == nullptr) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
  while (is_white(*p)) ++p;
  if (strncasecmp(reinterpret_cast<const char*>(p), "application/json", 16) != 0) return false;
  p += 16;
  for (;;) {
    while (is_white(*p)) ++p;
    if (*p == '\0') return true;
    if (*p != ';') return false;
    ++p;
    while (is_white(*p)) ++p;
    if (*p == '\0') return true;  // a trailing ';'
    const unsigned char* name = p;
    while (is_token_char(*p)) ++p;
    const size_t name_len = static_cast<size_t>(p - name);
    if (name_len == 0 || *p != '=') return false;
    ++p;
    const bool quoted = *p == '"';
    if (quoted) ++p;
    const unsigned char* text = p;
    while (is_token_char(*p)) ++p;
    const size_t text_len = static_cast<size_t>(p - text);
    if (text_len == 0) return false;
    if (quoted) {
      if (*p != '"') return false;
      ++p;
    }
    if (name_len == 7 && strncasecmp(reinterpret_cast<const char*>(name), "charset", 7) == 0 &&
        !(text_len == 5 && strncasecmp(reinterpret_cast<const char*>(text), "utf-8", 5) == 0)) {
      return false;
    }
  }
}

// ---- log levels ----

std::string log_level_name() {
  const apt_log_source_t* source = SYNTH_PLUGIN;
  if (source == nullptr) return "NONE";
  auto found = log_level_names.find(load_priority(source));
  return found == log_level_names.end() ? "NONE" : found->second;
}

bool is_log_level_name(const std::string& name) {
  for (const auto& entry : log_level_names) {
    if (entry.second == name) return true;
  }
  return false;
}

void set_log_level(const std::string& name) {
  apt_log_source_t* source = SYNTH_PLUGIN;
  if (source == nullptr) return;
  for (const auto& entry : log_level_names) {
    if (entry.second == name) {
      __atomic_store_n(&source->priority, entry.first, __ATOMIC_RELAXED);
      return;
    }
  }
}

// ---- server XML ----

int xml_element_int(const std::string& text, const std::string& tag) {
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  size_t from = 0;
  while ((from = text.find(open, from)) != std::string::npos) {
    const size_t start = from + open.size();
    size_t line_end = text.find_first_of("\r\n", start);
    if (line_end == std::string::npos) line_end = text.size();
    if (line_end - start >= close.size()) {
      // Greedy: up to the last closing tag of the line.
      const size_t end = text.rfind(close, line_end - close.size());
      if (end != std::string::npos && end >= start) {
        return atoi_like(text.substr(start, end - start).c_str());
      }
    }
    // No closing tag on this line after this opening tag, so none after a
    // later one of the same line either.
    if (line_end == text.size()) break;
    from = line_end + 1;
  }
  return 0;
}

std::string server_xml_url() {
  const std::string exe = get_exe_name();
  return "file://" + get_dll_path() + "../conf/" + exe + ".xml";
}

std::optional<int> read_server_xml_int(const std::string& tag, std::string* why) {
  UrlEasyIO io;
  const std::string text = io.read(server_xml_url(), 10);
  if (text.empty()) {
    if (why != nullptr) *why = io.last_error();
    return std::nullopt;
  }
  return xml_element_int(text, tag);
}

// ---- the service ----

pm::httpsvc_options StatusHttpSvc::_options;
pm::http_svc_t* StatusHttpSvc::_http_service = nullptr;
sockaddr_in StatusHttpSvc::_v4addr;
sockaddr_in6 StatusHttpSvc::_v6addr;

StatusInfo* StatusHttpSvc::get_info() {
  static StatusInfo info;  // constant-initialised: no code runs to build it
  return &info;
}

bool StatusHttpSvc::start(const std::string& addr, std::vector<std::string> allow) {
  if (addr.empty()) return false;
  SYNTH_LOG(APT_PRIO_DEBUG, "alowlist:size:%d", static_cast<int>(allow.size()));
  const size_t colon = addr.rfind(':');
  const std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  const std::string port = colon == std::string::npos ? addr : addr.substr(colon + 1);
  SYNTH_LOG(APT_PRIO_INFO, "=>will start status http svc addr(%s:%s)", host.c_str(), port.c_str());
  // Request threads read the allow-list and the routes without a lock.
  if (_http_service != nullptr) {
    SYNTH_LOG(APT_PRIO_ERROR, "=>status http svc already running");
    return false;
  }

  sockaddr_in v4 = {};
  v4.sin_family = AF_INET;
  sockaddr_in6 v6 = {};
  v6.sin6_family = AF_INET6;
  const bool has_v4 = resolve_listen_addr(host.c_str(), port.c_str(),
                                          reinterpret_cast<sockaddr*>(&v4), sizeof v4) != nullptr;
  const bool has_v6 = resolve_listen_addr(host.c_str(), port.c_str(),
                                          reinterpret_cast<sockaddr*>(&v6), sizeof v6) != nullptr;
  if (!has_v4 && !has_v6) {
    SYNTH_LOG(APT_PRIO_ERROR, "=>status http svc addr(%s:%s) is no numeric IPv4 or IPv6 address",
              host.c_str(), port.c_str());
    return false;
  }

  // Before the server runs, so that a failed export never ends the process
  // while request threads read the tables below.
  get_info()->init_pmon();

  for (const std::string& text : allow) _allowList.emplace_back(text);
  _v4addr = v4;
  _v6addr = v6;
  _options.v4addr = has_v4 ? reinterpret_cast<const sockaddr*>(&_v4addr) : nullptr;
  _options.v6addr = has_v6 ? reinterpret_cast<const sockaddr*>(&_v6addr) : nullptr;
  _options.max_body_size = 1024;
  _options.worker_count = 2;
  _options.handler = _on_request;
  _map_uri_func["/"] = _on_uri_root;
  _map_uri_func["/v10/status"] = _on_uri_status;
  _map_uri_func["/v10/health"] = _on_uri_health;
  _map_uri_func["/v10/config"] = _on_uri_config;
  _map_uri_func["/v10/info"] = _on_uri_info;

  if (const char* error = pm::http_start_svc(&_options, &_http_service)) {
    SYNTH_LOG(APT_PRIO_ERROR, "=>failed start status http svc(%s)", error);
    exit(1);
  }
  SYNTH_LOG(APT_PRIO_INFO, "=>success start status http svc");
  return true;
}

void StatusHttpSvc::stop() {
  if (_http_service == nullptr) return;
  pm::http_stop_svc(_http_service);
  _http_service = nullptr;
}

pm::http_res_t* StatusHttpSvc::_on_request(const pm::http_req_t* req) {
  const char* method_text = req->method() != nullptr ? req->method() : "";
  const char* client = req->client_addr() != nullptr ? req->client_addr() : "";
  SYNTH_LOG(APT_PRIO_DEBUG, "==>>StatusHttpSvc OnRequest method:%s,uri:%s,cip:%s", method_text,
            req->url() != nullptr ? req->url() : "", client);
  if (req->url() == nullptr) return nullptr;
  const std::string method = method_text;
  const bool put = method == "PUT";
  if (put && !is_client_allowed(client)) {
    SYNTH_LOG(APT_PRIO_WARNING, "=>client ip:%s Forbidden", client);
    return new pm::http_res_t(403);
  }
  pm::http_url_t target(req->url());
  if (target.path() == nullptr) return nullptr;
  auto route = _map_uri_func.find(target.path());
  if (route == _map_uri_func.end()) return nullptr;
  if (put) {
    const char* type = req->header("Content-Type");
    if (!is_json_content_type(type)) {
      const char* shown = type != nullptr ? type : "null";
      SYNTH_LOG(APT_PRIO_ERROR, "=>Content-Type:%s not supported", shown);
      auto* res = new pm::http_res_t(400);
      fprintf(res->body_fp(), "Content-Type:%s not supported", shown);
      return res;
    }
  }
  try {
    const char* field = target.param("field");
    const std::string body =
        req->body() != nullptr ? std::string(req->body(), req->body_size()) : std::string();
    int status = 200;
    const std::string text = route->second(method, body, field != nullptr ? field : "", status);
    std::unique_ptr<pm::http_res_t> res(new pm::http_res_t(status));
    res->add_header("Content-Type", "application/json; charset=utf-8");
    res->add_header("Cache-Control", "no-store");
    fwrite(text.data(), 1, text.size(), res->body_fp());
    return res.release();
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "%s", e.what());
    return nullptr;
  }
}

// ---- routes ----

std::string StatusHttpSvc::_on_uri_root(const std::string&, const std::string&, const std::string&,
                                        int&) {
  json paths = json::array();
  for (const auto& route : _map_uri_func) paths.push_back(route.first);
  return to_text(paths);
}

std::string StatusHttpSvc::_on_uri_status(const std::string&, const std::string&,
                                          const std::string& field, int& status) {
  const StatusInfo* info = get_info();
  json reply = json::object();
  if (field.empty()) {
    reply["mrcp"] = mrcp_status_json(info);
    reply["tts"] = tts_status_json(info);
  } else if (field == "mrcp") {
    reply["mrcp"] = mrcp_status_json(info);
  } else if (field == "tts") {
    reply["tts"] = tts_status_json(info);
  } else {
    status = 400;
    return "Bad Request";
  }
  return to_text(reply);
}

std::string StatusHttpSvc::_on_uri_health(const std::string&, const std::string&,
                                          const std::string&, int&) {
  return to_text(json::parse(R"({"health":"NORMAL"})"));
}

// Any method but PUT reads the description. A PUT is checked whole before any
// change is made: a failure answers 400 with the reason and changes nothing.
std::string StatusHttpSvc::_on_uri_config(const std::string& method, const std::string& body,
                                          const std::string&, int& status) {
  std::lock_guard<std::mutex> lock(config_mutex);
  if (method != "PUT") return to_text(config_description_json());
  SYNTH_LOG(APT_PRIO_DEBUG, "=>config change:%s", body.c_str());
  std::vector<ConfigChange> changes;
  try {
    changes = parse_config_changes(body);
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_WARNING, "=>put config:%s,failed:%s", body.c_str(), e.what());
    status = 400;
    return e.what();
  }
  for (const ConfigChange& change : changes) {
    if (change.log_level) {
      set_log_level(change.level);
    } else {
      PluginConfig::Param()->set("save.audio.working", change.save_audio);
    }
  }
  return "{}";
}

std::string StatusHttpSvc::_on_uri_info(const std::string&, const std::string&, const std::string&,
                                        int&) {
  int values[kXmlValues];
  {
    // A request that comes while the file is read waits for the result.
    std::lock_guard<std::mutex> lock(xml_mutex);
    read_server_xml_values();
    for (int i = 0; i < kXmlValues; ++i) values[i] = xml_known[i] ? xml_value[i] : 0;
  }
  auto port = [](const char* name, int number) {
    json entry = json::object();
    entry["name"] = name;
    entry["port"] = number;
    return entry;
  };
  PluginConfig* config = PluginConfig::Param();
  json reply = json::object();
  reply["ports"] = json::array({port("sip", values[0]), port("mrcp", values[3]),
                                port("rtp-max", values[1]), port("rtp-min", values[2])});
  reply["max_session_count"] = values[4];
  reply["log"]["level"] = log_level_name();
  reply["mode"] = config->get("server.mode").to_string();
  reply["save_audio"]["working"] = config->get("save.audio.working").to_bool();
  reply["save_audio"]["basedir"] = config->get("save.audio.basedir").to_string();
  return to_text(reply);
}
