// The status and management service. Its pieces (allow-list entries, the
// content-type rule, the XML search, log levels) are tested in this process;
// the service itself over real HTTP on loopback. A service starts once per
// process and exports its counters to a statistics file named after the
// executable, so each one runs in a child: this test executable linked into a
// fresh tree as bin/<unique name> (conf/<name>.xml beside it), serving until
// the test closes its standard input, with its log on its standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <standin_host.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_config.h"
#include "status_http_svc.h"
#include "synth_log.h"
#include "test_http_support.h"
#include "test_support.h"

// posix_spawn gets an explicit environment, so the child sees only what is passed; the constructor
// copies this whole list first so the child keeps the parent's variables, then appends the five
// below.
extern char** environ;

namespace fs = std::filesystem;
using json = nlohmann::json;
using pm_test::RawClient;

namespace {

// What the serving child reads from its environment.
constexpr char kAddrEnv[] = "NEMRA_STATUS_ADDR";
// Parsed in the child with json::parse into a vector of strings, so an empty allow list travels as
// "[]" and still parses.
constexpr char kAllowEnv[] = "NEMRA_STATUS_ALLOW";     // JSON array of allow-list texts
// The child splits each line at its first '=', so a value may hold '=' but a key may not, and
// neither may hold a line end.
constexpr char kConfigEnv[] = "NEMRA_STATUS_CONFIG";   // "key=value" lines of configuration
// Read with atoi and cast to apt_log_priority_e, so it is the number of the priority, not its
// name.
constexpr char kLevelEnv[] = "NEMRA_STATUS_LOG_LEVEL"; // the log source's first priority
// Empty means no second start. With "stopped" the child stops the service before starting again.
// With "running" it starts again while serving. Either way it prints "status-again: 1" or
// "status-again: 0".
constexpr char kAgainEnv[] = "NEMRA_STATUS_AGAIN";     // "running" or "stopped": start again

// Reads the whole file as bytes. A file that cannot be opened gives "", which the host's
// destructor relies on when no statistics file exists.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search restarts one byte past each match, so overlapping matches all count: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The pid keeps names apart between test processes running at once, and the atomic serial keeps
// them apart within one, e.g. "svc4711-1", then "svc4711-2".
std::string fresh_name() {
  static std::atomic<int> serial{0};
  return "svc" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

// The group is fixed as "mrcp-tts" and the directory carries the effective user id, so the path is
// the one the service's pm_alloc call makes for an executable of this name.
std::string stats_path_of(const std::string& name) {
  return "/dev/shm/ulvo-mrcp-tts." + std::to_string(geteuid()) + "/" + name;
}

// Port 0 lets the kernel pick a free port, which the child then reports; by default only the
// loopback client may PUT.
struct HostOptions {
  std::string addr = "127.0.0.1:0";
  std::vector<std::string> allow = {"127.0.0.1"};
  std::vector<std::pair<std::string, std::string>> config;  // set before start
  // DEBUG by default, so the service's debug lines reach stderr.txt and the tests can search them.
  int log_level = APT_PRIO_DEBUG;
  std::string again;  // "running" or "stopped": a second start after the first
  std::string name;   // the executable's name: a fresh one when empty
  std::string xml;    // conf/<name>.xml, written when not empty
};

// One serving child, ended and cleaned up (tree and statistics file) on
// destruction.
class ServiceHost {
 public:
  // The name is chosen first because the executable, its XML file and its statistics file are all
  // named after it. When it is empty, the tree below calls fresh_name again, so name and tree get
  // different serials.
  explicit ServiceHost(const HostOptions& o) : name_(o.name.empty() ? fresh_name() : o.name) {
    // Each host has a tree of its own, so hosts alive at the same time never share a log, an XML
    // file or an executable.
    root_ = std::string(NEMRA_BINARY_DIR) + "/tests/status-trees/" + fresh_name();
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/conf");
    const std::string exe = root_ + "/bin/" + name_;
    // The executable's file name becomes the process's name and so the statistics file's name. A
    // hard link is tried first; when it fails (for instance across file systems) the binary is
    // copied instead.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    if (link(self.c_str(), exe.c_str()) != 0) fs::copy_file(self, exe);
    // Written before the spawn, so the service's first read of its XML already finds the file.
    if (!o.xml.empty()) write_xml(o.xml);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kAddrEnv) + "=" + o.addr);
    env.push_back(std::string(kAllowEnv) + "=" + json(o.allow).dump());
    std::string config;
    // With no configuration the variable is empty, and the child's getline loop runs zero times.
    for (const auto& [key, value] : o.config) config += key + "=" + value + "\n";
    env.push_back(std::string(kConfigEnv) + "=" + config);
    env.push_back(std::string(kLevelEnv) + "=" + std::to_string(o.log_level));
    env.push_back(std::string(kAgainEnv) + "=" + o.again);
    // The filter makes the child run only the serving test, which stays inside until its standard
    // input ends.
    std::vector<std::string> args = {exe, "--gtest_filter=StatusServiceHost.Serve"};
    // The pointers point into the strings of args and env, which live until the constructor
    // returns and so outlast posix_spawn.
    auto pointers = [](std::vector<std::string>& words) {
      std::vector<char*> out;
      for (auto& w : words) out.push_back(w.data());
      out.push_back(nullptr);
      return out;
    };
    std::vector<char*> argv = pointers(args), envp = pointers(env);
    int in[2];
    // With O_CLOEXEC the child's inherited write end closes on exec, so the parent holds the only
    // write end and closing it gives the child end of file; dup2 onto stdin clears the flag on the
    // read end. If pipe2 fails, pid_ stays -1 and port() returns 0.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    // stdout.txt carries the status lines the constructor polls for; stderr.txt carries the
    // logger's output, which log() reads back.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (root_ + "/stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (root_ + "/stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed spawn leaves pid_ at -1, so the wait loop and finish do nothing and port() is 0.
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Once the parent's read end is closed, the child's stdin is the only reader of the pipe.
    close(in[0]);
    stdin_ = in[1];
    // Until the child tells its port, or ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The line counts only once a line end follows it, so a half-written line is never parsed. 13
    // is the length of "status-host: ": "status-host: started 40321\n" gives state_ "started" and
    // port_ 40321.
    while (pid_ > 0 && status_ == kRunning && std::chrono::steady_clock::now() < deadline) {
      std::string out = this->out();
      size_t at = out.find("status-host: ");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        std::istringstream line(out.substr(at + 13));
        line >> state_ >> port_;
        break;
      }
      // A child that ends without printing, as a failed start does, leaves kRunning here and stops
      // the loop with state_ still "".
      poll_exit();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The child must be gone before its statistics file and tree are removed.
  ~ServiceHost() {
    finish();
    std::error_code ec;
    // Only a file this child made: another one may own the name.
    std::string head = read_text(stats_path()).substr(0, 8);
    uint32_t owner = 0;
    if (head.size() == 8) memcpy(&owner, head.data() + 4, sizeof owner);
    if (owner == static_cast<uint32_t>(pid_)) fs::remove(stats_path(), ec);
    // Setting NEMRA_KEEP_TREES keeps each tree for inspection after the test.
    if (std::getenv("NEMRA_KEEP_TREES") == nullptr) fs::remove_all(root_, ec);
  }

  // The object owns a child's pid and a pipe end; a copy would close and kill them a second time.
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // The port served on; 0 when start refused the address or the child ended.
  int port() const { return state_ == "started" ? port_ : 0; }
  // "started", "refused", or "" when the child ended before saying.
  const std::string& state() const { return state_; }
  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  std::string stats_path() const { return stats_path_of(name_); }
  // Read afresh on each call, so it holds whatever the child has logged so far.
  std::string log() const { return read_text(root_ + "/stderr.txt"); }
  std::string out() const { return read_text(root_ + "/stdout.txt"); }
  // Truncates and rewrites the file, so a running service sees the new text on its next read.
  void write_xml(const std::string& text) const {
    std::ofstream(root_ + "/conf/" + name_ + ".xml", std::ios::binary) << text;
  }

  // Ends the child (closing its standard input) and returns its exit status;
  // -1 when it was killed or did not end within 60 s.
  int finish() {
    // Closing the write end ends Serve's read loop; the child then stops the service and exits
    // with the test's result. A second call finds stdin_ at -1 and status_ set, and only returns
    // the stored status.
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && status_ == kRunning && std::chrono::steady_clock::now() < deadline) {
      poll_exit();
      if (status_ == kRunning) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After 60 s the child is killed and reaped, and its status is -1.
    if (pid_ > 0 && status_ == kRunning) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = -1;
    }
    return status_;
  }

 private:
  // -2 cannot be confused with -1 (killed) or with any exit status from 0 to 255.
  static constexpr int kRunning = -2;
  // WNOHANG returns at once while the child runs. Once it is reaped, status_ leaves kRunning, so
  // no caller waits on the same pid again; a child ended by a signal counts as -1.
  void poll_exit() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }

  std::string name_;
  std::string root_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = kRunning;
  std::string state_;
  // Meaningful only while state_ is "started"; port() checks that.
  int port_ = 0;
};

// The reply to one request on a new connection ("" when none came).
std::string round_trip(int port, const std::string& request, const char* source = nullptr,
                     int family = AF_INET) {
  // Each call opens a fresh connection. When the connection fails the text "(no connection)" comes
  // back; it holds no line end, so status_line returns it whole.
  RawClient c(port, family, source);
  if (!c.connected()) return "(no connection)";
  c.send(request);
  return c.read_reply();
}

std::string get(int port, const std::string& target) {
  // A minimal HTTP/1.1 request; the Host value is arbitrary.
  return round_trip(port, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
}

// Content-Length counts the body's bytes, so "{}" sends 2.
std::string put(int port, const std::string& target, const std::string& body,
                const char* source = nullptr, int family = AF_INET) {
  return round_trip(port,
                  "PUT " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                  source, family);
}

// The reply with the Date header's value replaced by "DATE".
std::string undated(const std::string& reply) {
  // 8 is the length of "\r\nDate: ", so only the value is replaced, and only in the first Date
  // header; replies are then compared byte for byte.
  std::string out = reply;
  size_t at = out.find("\r\nDate: ");
  if (at != std::string::npos) {
    size_t end = out.find("\r\n", at + 8);
    out.replace(at + 8, end - (at + 8), "DATE");
  }
  return out;
}

// A reply with no line end is returned whole.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The whole reply of a route (undated).
std::string route_reply(const std::string& status, const std::string& body) {
  // The tests compare whole replies, so the header order here must match the server's exactly; an
  // empty body gives "Content-Length: 0".
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
         "Server: ulvo-watch\r\nDate: DATE\r\nConnection: keep-alive\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The whole reply without the route headers, after the given header lines.
std::string plain_reply(const std::string& status, const std::string& body,
                        const std::string& headers = "") {
  // Each header line passed in must end with "\r\n"; they come before the Server line.
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Server: ulvo-watch\r\nDate: DATE\r\nConnection: keep-alive\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The 404 body is "Not Found!\r\n", 12 bytes, sent with a plain-text type.
const std::string kNotFound = plain_reply("404 Not Found", "Not Found!\r\n", "Content-Type: text/plain\r\n");
// A refused PUT gets an empty body and no Content-Type.
const std::string kForbidden = plain_reply("403 Forbidden", "");

// The keys are in alphabetical order, the order in which nlohmann::json dumps a default object.
const std::string kZeroCounters =
    R"({"session_active":0,"session_failed":0,"session_max_active":0,"session_requests":0,"session_success":0})";
const std::string kZeroStatus = R"({"mrcp":)" + kZeroCounters + R"(,"tts":)" + kZeroCounters + "}";

// The configuration description for a switch and a level.
std::string description(bool save_audio, const std::string& level) {
  // save_audio's value is a bare JSON boolean; log_level's value is a quoted name from the enum
  // list shown, which is what set_log_level accepts.
  return std::string(R"({"config":[{"default":false,"name":"save_audio","type":"bool","value":)") +
         (save_audio ? "true" : "false") +
         R"(},{"default":"INFO","enum":["EMERGENCFY","ALERT","CRITICAL","ERROR","WARNING","NOTICE","INFO","DEBUG"],"name":"log_level","type":"enum","value":")" +
         level + "\"}]}";
}

// The reply of "/v10/info" once it is the expected one, or the last one
// within 20 s: each read of the server XML has a 10 ms limit, which a busy
// machine can miss, and a failed read is tried again 5 s later.
std::string info_reply(int port, const std::string& expected) {
  // The do-while asks at least once, even past the deadline. The last reply is returned so that a
  // failing comparison shows what the server sent.
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    reply = undated(get(port, "/v10/info"));
    if (reply == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return reply;
}

// The text of the JSON library's exception for what fn does.
template <typename Fn>
std::string json_error(Fn fn) {
  // The expected 400 bodies are built from the same linked JSON library, so they follow its exact
  // wording. When fn throws nothing, "(no error)" comes back.
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

// The serving child. Skipped unless a test started this executable as a
// service host.
TEST(StatusServiceHost, Serve) {
  // The address variable marks a child started by ServiceHost; in a normal run this test skips
  // itself.
  const char* addr = std::getenv(kAddrEnv);
  if (addr == nullptr) GTEST_SKIP() << "runs only as the service host of another test";
  // The logger writes to stderr, which the parent redirected into stderr.txt.
  apt_logger_t* logger = standin_logger_create(stderr);
  apt_log_instance_set(logger);
  // ServiceHost always sets this variable, so getenv does not return null here.
  const int level = std::atoi(std::getenv(kLevelEnv));
  SYNTH_PLUGIN =
      standin_logger_source_add(logger, "SYNTH-PLUGIN", static_cast<apt_log_priority_e>(level));
  // Each line is split at its first '=', as the host wrote it, and set before start so start sees
  // it.
  std::istringstream config(std::getenv(kConfigEnv));
  for (std::string line; std::getline(config, line);) {
    const size_t eq = line.find('=');
    PluginConfig::Param()->set(line.substr(0, eq), line.substr(eq + 1));
  }
  const auto allow = json::parse(std::getenv(kAllowEnv)).get<std::vector<std::string>>();
  const bool started = StatusHttpSvc::start(addr, allow);
  int port = 0;
  if (started) {
    // With port 0 the kernel chose the port, so it is read back from the bound listener: the IPv4
    // one when an IPv4 address was configured, else the IPv6 one.
    pm::http_svc_t* svc = StatusHttpSvc::_http_service;
    port = pm_test::bound_port(StatusHttpSvc::_options.v4addr != nullptr ? &svc->tcp4 : &svc->tcp6);
  }
  const std::string again = std::getenv(kAgainEnv);
  if (again == "stopped") StatusHttpSvc::stop();
  // Printed before the status-host line, so when the parent stops at that line, this one is
  // already in stdout.txt.
  if (!again.empty()) printf("status-again: %d\n", StatusHttpSvc::start(addr, allow) ? 1 : 0);
  printf("status-host: %s %d\n", started ? "started" : "refused", port);
  // stdout is a file here and fully buffered; without the flush the parent would see nothing until
  // the child exits.
  fflush(stdout);
  char byte;
  // Blocks until the parent closes its end of the pipe (finish) or dies, which reads as end of
  // file.
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  // After the stop the test returns, and the process exits 0 only if every check in it passed.
  StatusHttpSvc::stop();
}

// ---- allow-list entries ----

TEST(CIDRRangeTest, RangesFromTexts) {
  struct Case {
    const char* text;
    int64_t first, last;
    std::vector<int> mask;
    bool valid;
  } cases[] = {
      {"192.168.1.0/24", 3232235776, 3232236031, {255, 255, 255, 0}, true},
      {"10.1.2.3/8", 167772160, 184549375, {255, 0, 0, 0}, true},
      {"1.2.3.4", 16909060, 16909060, {255, 255, 255, 255}, true},
      {"1.2.3.4/32", 16909060, 16909060, {255, 255, 255, 255}, true},
      {"0.0.0.0/0", 0, 4294967295, {0, 0, 0, 0}, true},
      {"10.1.2.3/0", 0, 4294967295, {0, 0, 0, 0}, true},
      {"255.255.255.255/32", 4294967295, 4294967295, {255, 255, 255, 255}, true},
      {"10", 167772160, 167772160, {255, 255, 255, 255}, true},
      {"10.1/16", 167837696, 167903231, {255, 255, 0, 0}, true},
      {"10.1.2", 167838208, 167838208, {255, 255, 255, 255}, true},
      {"010.001.0.0/16", 167837696, 167903231, {255, 255, 0, 0}, true},
      // Typos: the entries are made as before but admit nobody.
      {"10.0.0.0/abc", 0, 4294967295, {0, 0, 0, 0}, false},
      {"10.0.0.0/", 0, 4294967295, {0, 0, 0, 0}, false},
      {"10.0.0.0/ 8", 167772160, 184549375, {255, 0, 0, 0}, false},
      {"10.0.0.0/8x", 167772160, 184549375, {255, 0, 0, 0}, false},
      {"10.0.0.0/33", 0, 2147483647, {128, 0, 0, 0}, false},
      {"10.0.0.0/64", 167772160, 167772160, {255, 255, 255, 255}, false},
      {"10.0.0.0/-1", 167772160, 167772161, {255, 255, 255, 254}, false},
      {"300.0.0.0/8", 738197504, 754974719, {255, 0, 0, 0}, false},
      {"2001:db8::/16", 3506438144, 3506503679, {255, 255, 0, 0}, false},
      {"10.+1.0.0/16", 167837696, 167903231, {255, 255, 0, 0}, false},
      {" 10.0.0.0/8", 167772160, 184549375, {255, 0, 0, 0}, false},
      {"10..0.0/8", 167772160, 184549375, {255, 0, 0, 0}, false},
      // A fifth part is not read, so it must not pass unseen.
      {"127.0.0.1.999", 2130706433, 2130706433, {255, 255, 255, 255}, false},
      {"127.0.0.1./32", 2130706433, 2130706433, {255, 255, 255, 255}, false},
      {"10.1.2.3.4/8", 167772160, 184549375, {255, 0, 0, 0}, false},
      {"", 0, 0, {255, 255, 255, 255}, false},
  };
  // Each construction prints one "=========cidr:" line. The count below equals the number of
  // cases, so the copies made in the loop print nothing.
  testing::internal::CaptureStdout();  // the debug lines, checked below
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    CIDRRange range{std::string(k.text)};
    EXPECT_EQ(range.first, k.first);
    EXPECT_EQ(range.last, k.last);
    EXPECT_EQ(std::vector<int>(range.netmask, range.netmask + 4), k.mask);
    EXPECT_EQ(range.valid, k.valid);
    // The copy must keep valid too, or a copied typo entry would admit clients again.
    CIDRRange copy(range);
    EXPECT_EQ(copy.ip, range.ip);
    EXPECT_EQ(copy.last, range.last);
    EXPECT_EQ(copy.valid, range.valid);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "=========cidr:"), std::size(cases));
  // The text is printed as written while the number wraps: 300 becomes 44 in the top byte, and
  // 44·16777216 = 738197504.
  EXPECT_NE(out.find("=========cidr:300.0.0.0/8,ip:300.0.0.0,maskLen:8,738197504~754974719\r\n"),
            std::string::npos);
}

TEST(CIDRRangeTest, DebugLinesAndMembership) {
  testing::internal::CaptureStdout();
  CIDRRange range{std::string("192.168.1.7/24")};
  const bool inside = range.IsInRange("192.168.1.77");
  const bool outside = range.IsInRange("192.168.2.1");
  CIDRRange typo{std::string("383.168.1.7/24")};  // 383 would read as 127
  const bool typo_admits = typo.IsInRange("127.168.1.7");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "===netmask:255.255.255.0\n===ip:192.168.1.7\n===mask:255.255.255.0\n"
            "===ip&mask:192.168.1.0\n===ip~mask:192.168.1.255\n"
            "=========cidr:192.168.1.7/24,ip:192.168.1.7,maskLen:24,3232235776~3232236031\r\n"
            "client ip:3232235853\nclient ip:3232236033\n"
            "===netmask:255.255.255.0\n===ip:127.168.1.7\n===mask:255.255.255.0\n"
            "===ip&mask:127.168.1.0\n===ip~mask:127.168.1.255\n"
            "=========cidr:383.168.1.7/24,ip:383.168.1.7,maskLen:24,2141716736~2141716991\r\n"
            "client ip:2141716743\n");
  EXPECT_TRUE(inside);
  EXPECT_FALSE(outside);
  EXPECT_FALSE(typo_admits);
}

// The list as a PUT client sees it; entries are tested in order until one
// admits the client.
TEST(CIDRRangeTest, ClientsAgainstTheList) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    const char* client;
    bool allowed;
    // Counting these lines shows how many entries were tried: the search stops at the first entry
    // that admits, and IPv6, IPv4-mapped and empty clients are refused before any entry is tried.
    size_t client_lines;  // "client ip" lines printed
  } cases[] = {
      {"empty list", {}, "127.0.0.1:5000", false, 0},
      {"first entry admits", {"10.0.0.0/8", "10.1.0.0/16"}, "10.1.2.3:80", true, 1},
      {"second entry admits", {"10.1.0.0/16", "127.0.0.1"}, "127.0.0.1:80", true, 2},
      {"none admits", {"10.1.0.0/16"}, "10.2.0.1:80", false, 1},
      {"IPv6 client", {"0.0.0.0/0", "0.0.0.0"}, "[::1]:5000", false, 0},
      {"IPv4-mapped IPv6 client", {"0.0.0.0/0"}, "[::ffff:127.0.0.1]:5000", false, 0},
      {"no address", {"0.0.0.0/0"}, "", false, 0},
      {"typo that reads as the client", {"383.0.0.1", "127.0.0.1/33"}, "127.0.0.1:1", false, 2},
      {"fifth address part", {"127.0.0.1.999"}, "127.0.0.1:1", false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::internal::CaptureStdout();
    // The global list is filled directly and cleared after each case, so later tests find it
    // empty, as StatusStart checks.
    for (const std::string& text : k.list) _allowList.emplace_back(text);
    const bool allowed = is_client_allowed(k.client);
    _allowList.clear();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(allowed, k.allowed);
    EXPECT_EQ(count_of(out, "client ip:"), k.client_lines) << out;
  }
}

// ---- content type ----

TEST(StatusContentType, JsonWithUtf8OrNoCharset) {
  // The media type matches in any letter case and may be surrounded by blanks. Parameters must be
  // token=token or token=quoted string with no blanks around '=', and a charset, when present,
  // must be utf-8 in any case.
  struct Case {
    const char* value;
    bool accepted;
  } cases[] = {
      {"application/json", true},
      {"APPLICATION/Json", true},
      {"application/json;charset=utf-8", true},
      {"application/json; charset=UTF-8", true},
      {"application/json ; charset=\"utf-8\"", true},
      {"application/json;", true},
      {"application/json; version=2", true},
      {" \tapplication/json \t", true},
      {"application/json; a=1; charset=utf-8; b=\"x\"", true},
      {"application/json; charset=utf8", false},
      {"application/json; charset=iso-8859-1", false},
      {"application/jsonp", false},
      {"application/json-patch+json", false},
      {"application/json; charset = utf-8", false},
      {"application/json; q", false},
      {"application/json; q=", false},
      {"application/json; q=\"\"", false},
      {"application/json; q=\"a", false},
      {"application/json; q=a/b", false},
      {"application/json; charset=\"utf-8", false},
      {"text/json", false},
      {"", false},
      {"application/jso", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    EXPECT_EQ(is_json_content_type(k.value), k.accepted);
  }
  // A request without the header reaches this check as null and is refused.
  EXPECT_FALSE(is_json_content_type(nullptr));
  // These pin the character classes at their edges: NUL counts as a separator, and a byte of 0x80
  // or above counts as a token character.
  EXPECT_TRUE(is_tspecial('\0'));
  EXPECT_TRUE(is_tspecial('{'));
  EXPECT_FALSE(is_token_char(' '));
  EXPECT_TRUE(is_token_char(0x80));
}

// ---- server XML search ----

// The plain search finds what the expression "<tag>(.*)</tag>" finds (GCC's
// std::regex, on texts short enough for its recursion), and stays linear on
// a long line.
TEST(StatusServerXml, SearchAgreesWithTheExpression) {
  // The value is read as atoi reads it: leading blanks (tab, vertical tab, form feed included), an
  // optional sign, then digits up to the first other byte. As with the expression, the opening tag
  // and the closing tag must lie on one line, the first opening tag wins even inside an XML
  // comment, and the capture runs to the last closing tag on that line, so "4<sip-port>5" gives 4.
  struct Case {
    std::string text;
    int value;
  } cases[] = {
      {"<sip-port>8060</sip-port>", 8060},
      {"  <sip-port> 8060 </sip-port>\n", 8060},
      {"<!-- <sip-port>1</sip-port> -->\n<sip-port>2</sip-port>", 1},
      {"<sip-port>1</sip-port><sip-port>2</sip-port>", 1},
      {"<sip-port>-5</sip-port>", -5},
      {"<sip-port>+7</sip-port>", 7},
      {"<sip-port>abc</sip-port>", 0},
      {"<sip-port>\n8060</sip-port>", 0},
      {"<sip-port>8060\r</sip-port>", 0},
      {"<sip-port>8060</sip-port\n>", 0},
      {"<sip-port>1\n<sip-port>2</sip-port>", 2},
      {"</sip-port><sip-port>3", 0},
      {"<sip-port>4<sip-port>5</sip-port>\n<sip-port>6</sip-port>", 4},
      {"<sip-port><sip-port>7</sip-port>", 0},
      {"<sip-port>", 0},
      {"<sip-port></sip-port>", 0},
      {std::string("<sip-port>9\0x</sip-port>", 24), 9},
      {std::string("<sip-port>\0009</sip-port>", 23), 0},
      {"<sip-port>\t\v\f 12a</sip-port>", 12},
      {"<rtp-port-min>5000</rtp-port-min>", 0},
      {"<sip-port>99999999999</sip-port>", 2147483647},
  };
  const std::regex pattern("<sip-port>(.*)</sip-port>");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    std::smatch match;
    const int by_regex =
        std::regex_search(k.text, match, pattern) ? std::atoi(match[1].str().c_str()) : 0;
    // atoi's result is undefined for a number beyond int, so the expression is not compared on
    // that case, while xml_element_int must give INT_MAX.
    if (k.value != 2147483647) {
      EXPECT_EQ(by_regex, k.value);
    }
    EXPECT_EQ(xml_element_int(k.text, "sip-port"), k.value);
  }
  // A minified file: one line of over 100 000 characters, many opening tags.
  std::string line = "<unimrcpserver>";
  // 5000 opening tags with no closing tag on the same line; the size check makes sure the line is
  // long enough for a search that rescans from each opening tag to take noticeably long.
  for (int i = 0; i < 5000; ++i) line += "<sip-port><param name=\"x" + std::to_string(i) + "\"/>";
  line += "<mrcp-port>1544</mrcp-port></unimrcpserver>";
  ASSERT_GT(line.size(), 100000u);
  EXPECT_EQ(xml_element_int(line, "sip-port"), 0);
  EXPECT_EQ(xml_element_int(line, "mrcp-port"), 1544);
}

// ---- log levels ----

TEST(StatusLogLevel, NamesSetTheSourcesPriority) {
  // The test sets SYNTH_PLUGIN to null near its end, so the source is saved here and restored
  // last.
  apt_log_source_t* saved = SYNTH_PLUGIN;
  nemra_test::LogCapture log(&SYNTH_PLUGIN);
  set_log_level("INFO");
  EXPECT_EQ(log_level_name(), "INFO");
  SYNTH_LOG(APT_PRIO_DEBUG, "hidden-%d", 1);
  SYNTH_LOG(APT_PRIO_INFO, "shown-%d", 1);
  // Names match exactly, letter case included; an unknown name leaves the level as it was.
  set_log_level("debug");  // another letter case names nothing
  EXPECT_EQ(log_level_name(), "INFO");
  EXPECT_FALSE(is_log_level_name("debug"));
  // Only the spelling in the configuration description's enum list is accepted, so the ordinary
  // spelling is refused.
  EXPECT_FALSE(is_log_level_name("EMERGENCY"));
  EXPECT_TRUE(is_log_level_name("EMERGENCFY"));
  set_log_level("DEBUG");
  SYNTH_LOG(APT_PRIO_DEBUG, "shown-%d", 2);
  EXPECT_EQ(log_level_name(), "DEBUG");
  set_log_level("EMERGENCFY");
  EXPECT_EQ(SYNTH_PLUGIN->priority, APT_PRIO_EMERGENCY);
  EXPECT_EQ(log_level_name(), "EMERGENCFY");
  set_log_level("DEBUG");
  EXPECT_EQ(log.count("hidden-1"), 0u);
  EXPECT_EQ(log.count("shown-1"), 1u);
  EXPECT_EQ(log.count("shown-2"), 1u);
  // With no source the level reads "NONE" and setting one does nothing.
  SYNTH_PLUGIN = nullptr;
  EXPECT_EQ(log_level_name(), "NONE");
  set_log_level("INFO");  // nothing to set
  SYNTH_PLUGIN = saved;
}

// ---- start without a service ----

// An address that is no numeric host and port of either family starts
// nothing: no allow-list entry, no server, no export.
TEST(StatusStart, AddressWithoutListenerIsRefused) {
  // Everything here runs in this process, which is safe because start refuses before pm_alloc, so
  // no statistics file is made and no later start is used up.
  nemra_test::LogCapture log(&SYNTH_PLUGIN);
  // Ports the resolver would take as 0 or wrap round to another port.
  const std::vector<const char*> bad_ports = {"127.0.0.1:",       "127.0.0.1:99999", "127.0.0.1:65536",
                                              "127.0.0.1:-1",     "127.0.0.1:+80",   "127.0.0.1: 80",
                                              "127.0.0.1:80 ",    "::1:",            "::1:4294967376"};
  std::vector<const char*> addrs = {"",      "[::1]:18080",    "localhost:18080",
                                    ":18080", "127.0.0.1:http", "127.0.0.1"};
  addrs.insert(addrs.end(), bad_ports.begin(), bad_ports.end());
  for (const char* addr : addrs) {
    SCOPED_TRACE(addr);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(StatusHttpSvc::start(addr, {"0.0.0.0/0"}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The size line is logged, yet the list stays empty and no "=========cidr:" line appears, so
    // the address is refused before any entry is built.
    EXPECT_TRUE(_allowList.empty());
    EXPECT_TRUE(StatusHttpSvc::_map_uri_func.empty());
    EXPECT_EQ(StatusHttpSvc::_http_service, nullptr);
  }
  // Every address but the empty one logs the size line and the refusal, so both counts are one
  // short of the list.
  EXPECT_EQ(log.count("alowlist:size:1"), addrs.size() - 1);  // none for the empty address
  EXPECT_EQ(log.count("is no numeric IPv4 or IPv6 address"), addrs.size() - 1);
  EXPECT_EQ(log.count("=>status http svc addr(127.0.0.1:99999) is no numeric"), 1u);
  EXPECT_EQ(log.count("=>status http svc addr([::1]:18080) is no numeric IPv4 or IPv6 address"), 1u);
  EXPECT_EQ(log.count("pm_alloc"), 0u);
  EXPECT_EQ(log.count("success start"), 0u);
  EXPECT_EQ(StatusHttpSvc::get_info()->tts_total_num_get(), 0u);
  // With nothing running, stop is a no-op.
  StatusHttpSvc::stop();  // nothing runs: nothing to do
}

// ---- the service over HTTP ----

TEST(StatusRoutes, RepliesByteForByte) {
  ServiceHost host({});
  ASSERT_NE(host.port(), 0) << host.out() << host.log();
  // The route list is sorted, and "/" itself is one of the routes.
  const std::string routes = R"(["/","/v10/config","/v10/health","/v10/info","/v10/status"])";
  const std::string mrcp_only = R"({"mrcp":)" + kZeroCounters + "}";
  const std::string tts_only = R"({"tts":)" + kZeroCounters + "}";
  const std::string health = R"({"health":"NORMAL"})";
  const std::string json_put = "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  struct Case {
    const char* name;
    std::string request;  // after the method and the target: version, headers, body
    std::string reply;
  } cases[] = {
      {"route list", "GET / HTTP/1.1\r\n\r\n", route_reply("200 OK", routes)},
      {"status", "GET /v10/status HTTP/1.1\r\n\r\n", route_reply("200 OK", kZeroStatus)},
      {"status mrcp", "GET /v10/status?field=mrcp HTTP/1.1\r\n\r\n", route_reply("200 OK", mrcp_only)},
      {"status tts", "GET /v10/status?field=tts HTTP/1.1\r\n\r\n", route_reply("200 OK", tts_only)},
      {"empty field", "GET /v10/status?field= HTTP/1.1\r\n\r\n", route_reply("200 OK", kZeroStatus)},
      {"other name", "GET /v10/status?Field=tts HTTP/1.1\r\n\r\n", route_reply("200 OK", kZeroStatus)},
      {"first field wins", "GET /v10/status?field=mrcp&field=tts HTTP/1.1\r\n\r\n",
       route_reply("200 OK", mrcp_only)},
      {"field in capitals", "GET /v10/status?field=MRCP HTTP/1.1\r\n\r\n",
       route_reply("400 Bad Request", "Bad Request")},
      {"both fields joined", "GET /v10/status?field=mrcp,tts HTTP/1.1\r\n\r\n",
       route_reply("400 Bad Request", "Bad Request")},
      {"decoded path", "GET /v10/%73tatus HTTP/1.1\r\n\r\n", route_reply("200 OK", kZeroStatus)},
      {"health", "GET /v10/health HTTP/1.1\r\n\r\n", route_reply("200 OK", health)},
      {"POST reads", "POST /v10/health HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       route_reply("200 OK", health)},
      {"DELETE reads", "DELETE / HTTP/1.1\r\n\r\n", route_reply("200 OK", routes)},
      {"PUT from an allowed client", "PUT /v10/status HTTP/1.1\r\n" + json_put,
       route_reply("200 OK", kZeroStatus)},
      {"configuration", "GET /v10/config HTTP/1.1\r\n\r\n",
       route_reply("200 OK", description(false, "DEBUG"))},
      {"trailing slash", "GET /v10/status/ HTTP/1.1\r\n\r\n", kNotFound},
      {"capitals", "GET /V10/STATUS HTTP/1.1\r\n\r\n", kNotFound},
      {"no route", "GET /nothing HTTP/1.1\r\n\r\n", kNotFound},
      {"PUT without a route", "PUT /nothing HTTP/1.1\r\n" + json_put, kNotFound},
      {"PUT of text", "PUT /v10/config HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
       plain_reply("400 Bad Request", "Content-Type:text/plain not supported")},
      {"PUT without a type", "PUT /v10/config HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
       plain_reply("400 Bad Request", "Content-Type:null not supported")},
      {"PUT of text without a route",
       "PUT /nothing HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}", kNotFound},
      {"PUT of JSON with a UTF-8 charset",
       "PUT /v10/health HTTP/1.1\r\nContent-Type: application/json; charset=UTF-8\r\n"
       "Content-Length: 0\r\n\r\n",
       route_reply("200 OK", health)},
  };
  // Each request goes over a new connection, so no case depends on the one before.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(undated(round_trip(host.port(), k.request)), k.reply);
  }
  const std::string log = host.log();
  // Each refused Content-Type is logged once; the log line says "null" when the header is absent.
  EXPECT_EQ(count_of(log, "=>Content-Type:text/plain not supported"), 1u) << log;
  EXPECT_EQ(count_of(log, "=>Content-Type:null not supported"), 1u);
  // The request line is logged with the path as received, before decoding.
  EXPECT_NE(log.find("==>>StatusHttpSvc OnRequest method:GET,uri:/v10/%73tatus,cip:127.0.0.1:"),
            std::string::npos);
  // 0 means every check inside the child's serving test passed as well.
  EXPECT_EQ(host.finish(), 0);
}

// PUT from each kind of client; GET is open to all. Each list is a service of
// its own.
TEST(StatusAllowList, PutOnlyFromAdmittedClients) {
  struct Client {
    const char* source;  // IPv4 source address, or null for IPv6 (::1)
    bool admitted;
  };
  struct Case {
    const char* name;
    std::string addr;
    std::vector<std::string> allow;
    std::vector<Client> clients;
  } cases[] = {
      {"one address", "127.0.0.1:0", {"127.0.0.1"}, {{"127.0.0.1", true}, {"127.0.0.2", false}}},
      {"range", "127.0.0.1:0", {"10.0.0.0/8", "127.0.0.0/30"},
       {{"127.0.0.3", true}, {"127.0.0.4", false}}},
      {"empty list", "127.0.0.1:0", {}, {{"127.0.0.1", false}}},
      {"IPv6 client", "::1:0", {"0.0.0.0/0", "0.0.0.0"}, {{nullptr, false}}},
      {"typos that would admit 127.0.0.1",
       "127.0.0.1:0",
       {"10.0.0.0/abc", "127.0.0.1/", "383.0.0.1", "127.0.0.1/33", "127.0.0.1/-1", "127.0.0.+1",
        " 127.0.0.1", "127.0.0.1x", "127.0.0.1/ 32", "127.0.0.1/32x", "127.0.0.256/24",
        "127.0.0.1.999", "127.0.0.1.", "127.0.0.1.0/32"},
       {{"127.0.0.1", false}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HostOptions o;
    o.addr = k.addr;
    o.allow = k.allow;
    ServiceHost host(o);
    ASSERT_NE(host.port(), 0) << host.out() << host.log();
    for (const Client& c : k.clients) {
      SCOPED_TRACE(c.source != nullptr ? c.source : "::1");
      const int family = c.source != nullptr ? AF_INET : AF_INET6;
      // A client that is not admitted gets 403 even for a path with no route, so the list is
      // checked before the route is looked up; an admitted client gets 404 there.
      const std::string put_reply = undated(put(host.port(), "/v10/config", "{}", c.source, family));
      const std::string put_no_route = undated(put(host.port(), "/nothing", "{}", c.source, family));
      if (c.admitted) {
        EXPECT_EQ(put_reply, route_reply("200 OK", "{}"));
        EXPECT_EQ(put_no_route, kNotFound);
      } else {
        EXPECT_EQ(put_reply, kForbidden);
        EXPECT_EQ(put_no_route, kForbidden);
      }
      // GET is answered for every client, admitted or not.
      const std::string read = round_trip(host.port(), "GET /v10/health HTTP/1.1\r\n\r\n", c.source, family);
      EXPECT_EQ(status_line(read), "HTTP/1.1 200 OK");
    }
    const std::string log = host.log();
    const std::string out = host.out();
    EXPECT_NE(log.find("alowlist:size:" + std::to_string(k.allow.size())), std::string::npos) << log;
    // The child prints one "=========cidr:" line per entry, so this shows every entry was built,
    // typos included.
    EXPECT_EQ(count_of(out, "=========cidr:"), k.allow.size()) << out;
    if (k.addr == "::1:0") {
      EXPECT_NE(log.find("=>client ip:[::1]:"), std::string::npos) << log;
      // The server listens only on IPv6, so an IPv4 connection to the same port fails.
      EXPECT_EQ(status_line(get(host.port(), "/")), "(no connection)");  // IPv6 only
    }
    EXPECT_EQ(host.finish(), 0);
  }
}

// A PUT is checked whole and applied only when every change passes; a
// failure answers 400 with the JSON library's text and changes nothing.
TEST(StatusConfig, ChangesAreCheckedWholeThenApplied) {
  ServiceHost host({});
  ASSERT_NE(host.port(), 0) << host.out() << host.log();
  const int port = host.port();
  const std::string parse_empty = json_error([] { json j = json::parse(""); });
  const std::string parse_text = json_error([] { json j = json::parse("save_audio=1"); });
  // Indexing an array with a string key throws, the same error the service meets on a body of
  // "[1]".
  const std::string not_object = json_error([] {
    json j = json::array();
    j["config"];
  });
  const std::string value_not_bool = json_error([] { (void)json("yes").get<bool>(); });
  const std::string value_not_text = json_error([] { (void)json(1).get<std::string>(); });
  const std::string no_name = json_error([] { (void)json::object().at("name"); });
  const std::string element_not_object = json_error([] { (void)json(1).at("name"); });
  struct Case {
    const char* name;
    std::string body;
    int status;  // 200: the reply is "{}"
    std::string error;
    bool save_audio;    // afterwards
    std::string level;  // afterwards
  } cases[] = {
      {"switch on", R"({"config":[{"name":"save_audio","value":true}]})", 200, "", true, "DEBUG"},
      {"level", R"({"config":[{"name":"log_level","value":"ERROR"}]})", 200, "", true, "ERROR"},
      {"both", R"({"config":[{"name":"save_audio","value":false},{"name":"log_level","value":"NOTICE"}]})",
       200, "", false, "NOTICE"},
      {"empty body", "", 400, parse_empty, false, "NOTICE"},
      {"not JSON", "save_audio=1", 400, parse_text, false, "NOTICE"},
      {"an array", "[1]", 400, not_object, false, "NOTICE"},
      {"second element invalid",
       R"({"config":[{"name":"save_audio","value":true},{"name":"log_level","value":7}]})", 400,
       value_not_text, false, "NOTICE"},
      {"switch not a boolean",
       R"({"config":[{"name":"log_level","value":"DEBUG"},{"name":"save_audio","value":"yes"}]})", 400,
       value_not_bool, false, "NOTICE"},
      {"level in small letters",
       R"({"config":[{"name":"save_audio","value":true},{"name":"log_level","value":"debug"}]})", 400,
       "unknown log_level:debug", false, "NOTICE"},
      {"element without a name", R"({"config":[{"value":true}]})", 400, no_name, false, "NOTICE"},
      {"element not an object", R"({"config":[1]})", 400, element_not_object, false, "NOTICE"},
      {"null", "null", 200, "", false, "NOTICE"},
      {"no config", R"({"other":1})", 200, "", false, "NOTICE"},
      {"config null", R"({"config":null})", 200, "", false, "NOTICE"},
      {"config empty", R"({"config":[]})", 200, "", false, "NOTICE"},
      {"other names", R"({"config":[{"name":"other"},{"name":1,"value":2}]})", 200, "", false,
       "NOTICE"},
      {"object in name order",
       R"({"config":{"b":{"name":"log_level","value":"WARNING"},"a":{"name":"log_level","value":"ERROR"}}})",
       200, "", false, "WARNING"},
      {"one change, not in a list", R"({"config":{"name":"save_audio","value":true}})", 400,
       json_error([] { (void)json("save_audio").at("name"); }), false, "WARNING"},
      {"back to debug", R"({"config":[{"name":"log_level","value":"DEBUG"}]})", 200, "", false, "DEBUG"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string reply = undated(put(port, "/v10/config", k.body));
    if (k.status == 200) {
      EXPECT_EQ(reply, route_reply("200 OK", "{}"));
    } else {
      EXPECT_EQ(reply, route_reply("400 Bad Request", k.error));
    }
    // Both the configuration route and the info route are checked, so a change must reach the
    // state both read.
    EXPECT_EQ(undated(get(port, "/v10/config")), route_reply("200 OK", description(k.save_audio, k.level)));
    const json info = json::parse(pm_test::body_of(get(port, "/v10/info")));
    EXPECT_EQ(info["save_audio"]["working"], k.save_audio);
    EXPECT_EQ(info["log"]["level"], k.level);
  }
  // Any other method reads, whatever its body.
  EXPECT_EQ(undated(round_trip(port, "POST /v10/config HTTP/1.1\r\nContent-Length: 5\r\n\r\n[[[[[")),
            route_reply("200 OK", description(false, "DEBUG")));
  const std::string log = host.log();
  // Nine cases answer 400 and none of the others log this line, so it is written only for refused
  // bodies.
  EXPECT_EQ(count_of(log, "=>put config:"), 9u) << log;
  // The refused body and the library's error text appear on the same line.
  EXPECT_NE(log.find("=>put config:save_audio=1,failed:" + parse_text), std::string::npos);
  EXPECT_NE(log.find("=>config change:{\"config\":[{\"name\":\"save_audio\",\"value\":true}]}"),
            std::string::npos);
  EXPECT_EQ(host.finish(), 0);
}

// A client's configuration body with line ends and other control characters:
// each line that shows it stays one line, with the body escaped.
TEST(StatusConfig, BodyWithControlCharactersLogsOneLineEach) {
  ServiceHost host({});
  ASSERT_NE(host.port(), 0) << host.out() << host.log();
  // Each body holds control characters and is not a valid configuration, so each gets 400 and logs
  // one "config change" and one "put config" line.
  for (const auto& v : nemra_test::control_character_values()) {
    EXPECT_EQ(status_line(put(host.port(), "/v10/config", v.value)), "HTTP/1.1 400 Bad Request");
  }
  // The child ends first, so stderr.txt is complete before it is searched.
  EXPECT_EQ(host.finish(), 0);
  const std::string log = host.log();
  for (const auto& v : nemra_test::control_character_values()) {
    SCOPED_TRACE(v.what);
    EXPECT_EQ(count_of(log, "=>config change:" + v.shown + "\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "=>put config:" + v.shown + ",failed:"), 1u) << log;
  }
  std::istringstream lines(log);
  // No logged line may begin like the forged line carried in one of the bodies, nor keep a
  // carriage return or an escape byte.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind(nemra_test::kForgedLogLine, 0), 0u) << line;
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
  }
}

// The level set over HTTP decides which lines the plug-in's log source lets
// through (the service's own debug lines among them).
TEST(StatusConfig, LogLevelShowsOrHidesDebugLines) {
  HostOptions o;
  // The source starts at INFO, so the request lines (debug lines) of probe 1 are hidden, those of
  // probe 2 shown after the switch to DEBUG, and those of probe 3 hidden again.
  o.log_level = APT_PRIO_INFO;
  ServiceHost host(o);
  ASSERT_NE(host.port(), 0) << host.out() << host.log();
  const int port = host.port();
  auto request_line = [](int probe) { return "uri:/v10/health?probe=" + std::to_string(probe); };
  get(port, "/v10/health?probe=1");
  EXPECT_EQ(pm_test::body_of(put(port, "/v10/config", R"({"config":[{"name":"log_level","value":"DEBUG"}]})")),
            "{}");
  get(port, "/v10/health?probe=2");
  EXPECT_EQ(pm_test::body_of(put(port, "/v10/config", R"({"config":[{"name":"log_level","value":"INFO"}]})")),
            "{}");
  get(port, "/v10/health?probe=3");
  const std::string log = host.log();
  EXPECT_EQ(count_of(log, request_line(1)), 0u) << log;
  EXPECT_EQ(count_of(log, request_line(2)), 1u) << log;
  EXPECT_EQ(count_of(log, request_line(3)), 0u) << log;
  // The change to INFO was itself logged while the level was DEBUG.
  EXPECT_EQ(count_of(log, "[DEBUG] [SYNTH-PLUGIN] status_http_svc.cpp"), 3u) << log;
  EXPECT_EQ(host.finish(), 0);
}

// Counters: nothing in the plug-in changes them; once exported, another
// process reads the file's layout and writes a counter that the status route
// then shows.
TEST(StatusCounters, ExportedToTheStatisticsFile) {
  ServiceHost host({});
  ASSERT_NE(host.port(), 0) << host.out() << host.log();
  EXPECT_EQ(pm_test::body_of(get(host.port(), "/v10/status")), kZeroStatus);
  // The script reads the file's layout as another process would, writes the two named counters,
  // and prints the layout it read as JSON on stdout.
  const std::string script = std::string(NEMRA_SOURCE_DIR) + "/tests/stats_file.py";
  const std::string layout_text = pm_test::run(std::string(NEMRA_PYTHON) + " " + script + " " +
                                               host.stats_path() +
                                               " tts.session.total=7 mrcp.session.failed=3");
  // Parsed without exceptions, so output that is not JSON comes back discarded and the assertion
  // prints the raw text.
  const json layout = json::parse(layout_text, nullptr, false);
  ASSERT_FALSE(layout.is_discarded()) << layout_text;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // The same header as in the pm_alloc tests: the magic, the owner's pid, the file's name, an
  // empty description, one page of header and one of values.
  EXPECT_EQ(layout["magic"], 0x504D4F4Eu);
  EXPECT_EQ(layout["pid"], host.pid());
  EXPECT_EQ(layout["file_name"], host.name());
  EXPECT_EQ(layout["description"], "");
  EXPECT_EQ(layout["size"], 2 * page);
  const std::vector<std::string> names = {"mrcp.session.total", "mrcp.session.current",
                                          "mrcp.session.success", "mrcp.session.failed",
                                          "tts.session.total", "tts.session.current",
                                          "tts.session.success", "tts.session.failed"};
  ASSERT_EQ(layout["items"].size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const json& item = layout["items"][i];
    EXPECT_EQ(item["name"], names[i]);
    EXPECT_EQ(item["flags"], 0xF);
    // Eight 8-byte counters in a row after the header page; the values are read before the script
    // writes, hence 0.
    EXPECT_EQ(item["offset"], page + 8 * i);
    EXPECT_EQ(item["value"], 0u);  // before this process wrote
  }
  // The written counters appear as tts session_requests 7 and mrcp session_failed 3, so
  // "session.total" is shown as session_requests and "session.failed" as session_failed.
  const std::string counters_written =
      R"({"mrcp":{"session_active":0,"session_failed":3,"session_max_active":0,"session_requests":0,"session_success":0},)"
      R"("tts":{"session_active":0,"session_failed":0,"session_max_active":0,"session_requests":7,"session_success":0}})";
  EXPECT_EQ(pm_test::body_of(get(host.port(), "/v10/status")), counters_written);
  EXPECT_EQ(pm_test::body_of(get(host.port(), "/v10/status?field=tts")),
            R"({"tts":{"session_active":0,"session_failed":0,"session_max_active":0,"session_requests":7,"session_success":0}})");
  const std::string log = host.log();
  EXPECT_NE(log.find("status_http_svc.h"), std::string::npos) << log;
  EXPECT_NE(log.find(host.name() + " pm_alloc success!"), std::string::npos) << log;
  // Exported before the server started.
  EXPECT_LT(log.find("pm_alloc success!"), log.find("=>success start status http svc"));
  EXPECT_EQ(host.finish(), 0);
}

// The server XML beside the plug-in's configuration; values are kept once a
// read succeeded. While reads fail, the file is tried again at most every
// 5 s, and the failure is logged once, as is the success that ends it.
TEST(StatusInfoRoute, ServerXmlValues) {
  HostOptions o;
  // These two settings reach the reply as "mode" and "save_audio.basedir"; no XML is written at
  // first, so the first reads fail.
  o.config = {{"server.mode", "standalone"}, {"save.audio.basedir", "/var/capture"}};
  ServiceHost host(o);
  ASSERT_NE(host.port(), 0) << host.out() << host.log();
  const int port = host.port();
  const std::string zeros =
      R"({"log":{"level":"DEBUG"},"max_session_count":0,"mode":"standalone","ports":[{"name":"sip","port":0},{"name":"mrcp","port":0},{"name":"rtp-max","port":0},{"name":"rtp-min","port":0}],"save_audio":{"basedir":"/var/capture","working":false}})";
  const auto first_try = std::chrono::steady_clock::now();
  EXPECT_EQ(undated(get(port, "/v10/info")), route_reply("200 OK", zeros));
  // Any client may GET: many requests while the file is missing.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(undated(get(port, "/v10/info")), route_reply("200 OK", zeros));
  // 51 requests while the file is missing give a single warning, because a failed read is not
  // retried for 5 s.
  EXPECT_EQ(count_of(host.log(), "=>read server xml ["), 1u) << host.log();
  EXPECT_NE(host.log().find(".xml] for <sip-port> failed:"), std::string::npos) << host.log();

  // The commented-out element comes first, so sip reads 1. max-connection-count has a line end
  // after its opening tag, so it is not found and max_session_count stays 0.
  host.write_xml(
      "<unimrcpserver>\n"
      "  <!-- <sip-port>1</sip-port> first, so it wins -->\n"
      "  <sip-port> 8060 </sip-port>\n"
      "  <rtp-port-min>5000</rtp-port-min><rtp-port-max>6000</rtp-port-max>\n"
      "  <mrcp-port>1544</mrcp-port>\n"
      "  <max-connection-count>\n120</max-connection-count>\n"
      "</unimrcpserver>\n");
  const std::string values =
      R"({"log":{"level":"DEBUG"},"max_session_count":0,"mode":"standalone","ports":[{"name":"sip","port":1},{"name":"mrcp","port":1544},{"name":"rtp-max","port":6000},{"name":"rtp-min","port":5000}],"save_audio":{"basedir":"/var/capture","working":false}})";
  // Not read again before 5 s have passed since the failure.
  const std::string early = undated(get(port, "/v10/info"));
  // Compared only if less than 4 s have passed, because on a slow machine the 5 s retry may
  // already have come and read the new file.
  if (std::chrono::steady_clock::now() - first_try < std::chrono::seconds(4)) {
    EXPECT_EQ(early, route_reply("200 OK", zeros));
  }
  EXPECT_EQ(info_reply(port, route_reply("200 OK", values)), route_reply("200 OK", values));
  // The new values can arrive only after the retry interval, so at least 5 s have passed since the
  // first failed read.
  EXPECT_GE(std::chrono::steady_clock::now() - first_try, std::chrono::seconds(5));
  EXPECT_EQ(count_of(host.log(), "=>server xml ["), 1u) << host.log();
  EXPECT_EQ(count_of(host.log(), ".xml] values read"), 1u) << host.log();
  const size_t warnings = count_of(host.log(), "=>read server xml [");
  EXPECT_EQ(warnings, 1u) << host.log();
  // Kept from now on, whatever the file says; any method reads.
  host.write_xml("<sip-port>9</sip-port>\n<max-connection-count>9</max-connection-count>\n");
  EXPECT_EQ(undated(round_trip(port, "DELETE /v10/info?field=x HTTP/1.1\r\n\r\n")),
            route_reply("200 OK", values));
  EXPECT_EQ(count_of(host.log(), "=>read server xml ["), warnings);
  EXPECT_EQ(host.finish(), 0);
}

// A minified server XML (one long line) and configuration text that is not
// UTF-8 still get their reply.
TEST(StatusInfoRoute, LongLineAndInvalidUtf8) {
  HostOptions o;
  // The literal is split after \xff so that 'a', itself a hex digit, is not taken into the escape;
  // the invalid byte comes back as U+FFFD, EF BF BD in UTF-8.
  o.config = {{"server.mode", "stand\xff" "alone"}};
  std::string xml = "<unimrcpserver><properties><sip-port>5070</sip-port>";
  while (xml.size() < 100000) xml += "<param name=\"option\" value=\"long value text\"/>";
  xml += "<mrcp-port>1554</mrcp-port><max-connection-count>64</max-connection-count></unimrcpserver>";
  o.xml = xml;
  ServiceHost host(o);
  ASSERT_NE(host.port(), 0) << host.out() << host.log();
  // A read that misses its 10 ms limit is tried again 5 s later.
  json info = json::object();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A read that misses its 10 ms limit is retried only 5 s later, so the loop keeps asking until
  // max_session_count is no longer 0, or 20 s pass.
  while (info.value("max_session_count", 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string reply = get(host.port(), "/v10/info");
    ASSERT_EQ(status_line(reply), "HTTP/1.1 200 OK") << host.log();
    info = json::parse(pm_test::body_of(reply));
    if (info.value("max_session_count", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(info["mode"], "stand\xef\xbf\xbd" "alone");
  EXPECT_EQ(info["ports"][0]["port"], 5070);
  EXPECT_EQ(info["ports"][1]["port"], 1554);
  EXPECT_EQ(info["max_session_count"], 64);
  EXPECT_EQ(host.finish(), 0);
}

// ---- how start ends the process ----

TEST(StatusExit, FailuresEndTheProcessWithStatusOne) {
  // A port that another socket listens on.
  int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 and then asking getsockname gives a free port that stays in use while this
  // socket listens.
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string busy_addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // Its name is reused below, so a second process finds the statistics file held by a live owner.
  ServiceHost owner({});  // holds the statistics file of its name
  ASSERT_NE(owner.port(), 0) << owner.log();

  HostOptions in_use, bad_name, taken_name, second_start;
  // '+' is not among the characters pm_check_name accepts, so the "a+b" name fails with EINVAL. A
  // taken name fails with EAGAIN or EACCES, so only the common prefix of its log line is checked.
  // "stopped" makes a second pm_alloc in one process, which fails with EBUSY.
  in_use.addr = busy_addr;
  bad_name.name = "a+b" + fresh_name();
  taken_name.name = owner.name();
  second_start.again = "stopped";
  struct Case {
    const char* name;
    const HostOptions& options;
    const char* line;  // the reason in the log
  } cases[] = {
      {"address in use", in_use, "=>failed start status http svc(address already in use)"},
      {"name the statistics file refuses", bad_name, "pm_alloc failed: Invalid argument"},
      {"file held by another live process", taken_name, "pm_alloc failed: "},
      {"second start after stop", second_start, "pm_alloc failed: Device or resource busy"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServiceHost host(k.options);
    // start ends the process with status 1 before the status line is printed, so the state stays
    // "".
    EXPECT_EQ(host.state(), "");
    EXPECT_EQ(host.finish(), 1) << host.out() << host.log();
    const std::string log = host.log();
    EXPECT_NE(log.find(k.line), std::string::npos) << log;
    // Only the second start after a stop had a first start that succeeded, so only it logs one
    // success line.
    EXPECT_EQ(count_of(log, "=>success start status http svc"),
              std::string(k.name) == "second start after stop" ? 1u : 0u);
  }
  close(busy);
  // The owner went on serving.
  EXPECT_EQ(pm_test::body_of(get(owner.port(), "/v10/health")), R"({"health":"NORMAL"})");
  EXPECT_EQ(owner.finish(), 0);
}

// A second start while the service runs changes nothing and is refused.
TEST(StatusExit, StartWhileRunningIsRefused) {
  HostOptions o;
  o.again = "running";
  ServiceHost host(o);
  ASSERT_NE(host.port(), 0) << host.out() << host.log();
  EXPECT_NE(host.out().find("status-again: 0\n"), std::string::npos) << host.out();
  // A single "=========cidr:" line shows the refused second start built no allow-list entry of its
  // own.
  EXPECT_EQ(count_of(host.out(), "=========cidr:"), 1u);
  EXPECT_NE(host.log().find("=>status http svc already running"), std::string::npos);
  EXPECT_EQ(pm_test::body_of(get(host.port(), "/v10/health")), R"({"health":"NORMAL"})");
  EXPECT_EQ(host.finish(), 0);
}
