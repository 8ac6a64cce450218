// The synthesizer requests end to end: the test host loads the plug-in, which
// takes its token from the identity stub and synthesizes with the synthesis
// stub, both on loopback. Each behaviour is one scenario file in
// tests/scenarios/; the checks that need the whole output (order, absence,
// the audio, what the stub received) are made here.
//
// Scenario steps besides the host's and the driver's (scenario_driver.h):
//   {"op":"token-wait"}                 until the plug-in has asked for a token
//                                       (its service address is set by then)
//   {"op":"synth","get":PATH}           GET PATH on the synthesis stub
//   {"op":"synth-handshakes","count":N,"timeout_ms":T}
//                                       until the synthesis stub has read N
//                                       handshakes since the run started
//   {"op":"synth-wait","match":{...},"count":N,"timeout_ms":T}
//                                       until the stub has recorded N events
//                                       with every member of match
//   {"op":"log-wait","text":TEXT,"count":N,"timeout_ms":T}
//                                       until the server log holds N lines
//                                       with TEXT
//   {"op":"descriptors","exhausted":B,"channel":C}
//                                       true: once the host has C's WAV file
//                                       open, lowers its soft RLIMIT_NOFILE to
//                                       its lowest free descriptor, so that no
//                                       new one can be opened; false: puts the
//                                       limit back
//   {"op":"descriptors","limit":N}      sets the host's soft RLIMIT_NOFILE to N
//   {"op":"usage","idle":B,"channels":[C...]}
//                                       notes the host's threads and open
//                                       descriptors: with idle true (once the
//                                       host has each C's WAV file open) as the
//                                       idle figures, else into the peak
// Values: ${DIR} (a directory of files for the scenario), ${TEXT_URL} (the
// identity stub's /text route), ${IAM_PORT}, and those of each test.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_tree.h"
#include "scenario_driver.h"
#include "test_http_support.h"
#include "test_support.h"

namespace {

using nemra_test::PythonStub;
using nlohmann::json;

const char kScript[] = R"lua(
function get_property() return (VSP_a or "-") .. "|" .. (VSP_B or "-") end
function get_codepage() return "utf-8" end
function get_speed() return "3" end
)lua";

// Byte i of the synthesis stub's audio is 1 + i % 251 (never zero).
std::string pattern(size_t bytes) {
  std::string audio(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) audio[i] = static_cast<char>(1 + i % 251);
  return audio;
}

std::string scenario_text(const std::string& name) {
  return read_file(NEMRA_SOURCE_DIR "/tests/scenarios/" + name + ".jsonl");
}

std::vector<json> read_events(const std::string& path) {
  std::vector<json> events;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    try {
      events.push_back(json::parse(line));
    } catch (const std::exception&) {
      // A line being written right now.
    }
  }
  return events;
}

bool has_members(const json& value, const json& pattern) {
  for (auto it = pattern.begin(); it != pattern.end(); ++it) {
    if (!value.contains(it.key()) || value[it.key()] != it.value()) return false;
  }
  return true;
}

// The test host that drive() started: the child of this process running the
// tree's bin/<exe_name>; -1 when there is none.
pid_t host_pid(const HostTree& tree) {
  const std::string exe = tree.root + "/bin/" + tree.exe_name;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: comm may hold blanks, so read after its ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != getpid()) continue;
    char target[PATH_MAX];
    const ssize_t n = readlink((base + "/exe").c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == exe) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

// True when process pid has the file at path open.
bool has_open(pid_t pid, const std::string& path) {
  bool found = false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* fds = opendir(dir.c_str())) {
    while (dirent* entry = readdir(fds)) {
      char target[PATH_MAX];
      const ssize_t n =
          readlink((dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
    }
    closedir(fds);
  }
  return found;
}

// The lowest descriptor number that process pid has free.
int lowest_free_descriptor(pid_t pid) {
  std::set<int> used;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* fds = opendir(dir.c_str())) {
    while (dirent* entry = readdir(fds)) {
      if (entry->d_name[0] != '.') used.insert(std::atoi(entry->d_name));
    }
    closedir(fds);
  }
  int fd = 0;
  while (used.count(fd)) ++fd;
  return fd;
}

// Threads and open descriptors of process pid.
struct Usage {
  int threads = 0;
  int descriptors = 0;
};

Usage usage_of(pid_t pid) {
  Usage usage;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::atoi(line.c_str() + 8);
  }
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* fds = opendir(dir.c_str())) {
    while (dirent* entry = readdir(fds)) usage.descriptors += entry->d_name[0] != '.';
    closedir(fds);
  }
  return usage;
}

size_t count_lines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

class SynthRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    iam_ = std::make_unique<PythonStub>("testhost/stubs/identity_stub.py");
    record_ = dir_.path() + "/synth.jsonl";
    synth_ = std::make_unique<PythonStub>("testhost/stubs/synth_stub.py",
                                          std::vector<std::string>{"--record", record_});
    ASSERT_NE(iam_->port(), 0);
    ASSERT_NE(synth_->port(), 0);
    config_ =
        "[server]\nmode = \"standalone\"\n"
        "[standalone]\n"
        "iam_addr = \"" +
        iam_->url("/v3/auth/tokens") +
        "\"\n"
        "user_name = \"u\"\nuser_password = \"p\"\nuser_domain_name = \"d\"\n"
        "scope_project_name = \"s\"\ntoken_expire = 3600\n"
        "quon_addr = \"ws://127.0.0.1:" +
        std::to_string(synth_->port()) +
        "/v10/tts/synth/demo/stream\"\n"
        "[tts.params]\nadjust_script = \"conf/adjust.lua\"\n"
        "default = '{\"voice\":\"demo\"}'\n";
    tree_.write_config(config_);
    tree_.write_file("conf/adjust.lua", kScript);
    values_ = {{"DIR", dir_.path()},
               {"TEXT_URL", iam_->url("/text")},
               {"IAM_PORT", std::to_string(iam_->port())}};
  }

  // Plays tests/scenarios/<name>.jsonl with audio written to <tree>/wav.
  ScenarioRun play(const std::string& name, std::vector<std::string> args = {},
                   const std::map<std::string, std::string>& extra = {}) {
    tree_.write_file("wav/.keep", "");
    args.insert(args.end(), {"--wav-dir", tree_.root + "/wav"});
    auto values = values_;
    values.insert(extra.begin(), extra.end());
    // token-wait waits for this run's own token request, not an earlier run's.
    token_requests_before_ = token_requests();
    synth_handshakes_before_ = synth_handshakes();
    return drive(
        tree_, scenario_text(name), values,
        [this](const json& step, std::string* why) { return custom_step(step, why); }, args);
  }

  int synth_handshakes() const {
    return std::atoi(nemra_test::http_get(synth_->port(), "/control/count").c_str());
  }

  int token_requests() const {
    return std::atoi(nemra_test::http_get(iam_->port(), "/control/count").c_str());
  }

  bool custom_step(const json& step, std::string* why) {
    const std::string op = step.at("op");
    const auto timeout = std::chrono::milliseconds(step.value("timeout_ms", 20000L));
    if (op == "token-wait") {
      bool ok = nemra_test::wait_until(
          [&] { return token_requests() > token_requests_before_; },
          timeout);
      if (!ok) *why = "no token request";
      return ok;
    }
    if (op == "synth") {
      std::string reply = nemra_test::http_get(synth_->port(), step.at("get"));
      if (reply.empty()) *why = "no answer";
      return !reply.empty();
    }
    if (op == "synth-handshakes") {
      const int count = step.value("count", 1);
      bool ok = nemra_test::wait_until(
          [&] { return synth_handshakes() - synth_handshakes_before_ >= count; }, timeout);
      if (!ok) *why = "the stub read no such handshake";
      return ok;
    }
    if (op == "synth-wait") {
      const size_t count = step.value("count", 1UL);
      bool ok = nemra_test::wait_until(
          [&] { return synth_events(step.at("match")).size() >= count; }, timeout);
      if (!ok) *why = "the stub recorded no such event";
      return ok;
    }
    if (op == "log-wait") {
      const size_t count = step.value("count", 1UL);
      const std::string text = step.at("text");
      bool ok = nemra_test::wait_until(
          [&] { return count_lines(read_file(tree_.root + "/host.log"), text) >= count; }, timeout);
      if (!ok) *why = "no such log line";
      return ok;
    }
    if (op == "descriptors") {
      const pid_t pid = host_pid(tree_);
      if (pid < 0) {
        *why = "no test host found";
        return false;
      }
      rlimit limit{};
      if (prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) {
        *why = "prlimit failed";
        return false;
      }
      if (step.contains("limit")) {
        limit.rlim_cur = step.at("limit").get<rlim_t>();
      } else if (step.at("exhausted").get<bool>()) {
        // The media thread opens the channel's WAV file once the channel is
        // open: it must have it before the descriptors run out.
        const std::string wav = tree_.root + "/wav/" + step.at("channel").get<std::string>() + ".wav";
        if (!nemra_test::wait_until([&] { return has_open(pid, wav); }, timeout)) {
          *why = "the host did not open " + wav;
          return false;
        }
        host_nofile_ = limit.rlim_cur;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor(pid));
      } else {
        limit.rlim_cur = host_nofile_;
      }
      if (prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) {
        *why = "prlimit failed";
        return false;
      }
      return true;
    }
    if (op == "usage") {
      const pid_t pid = host_pid(tree_);
      if (pid < 0) {
        *why = "no test host found";
        return false;
      }
      if (!step.value("idle", false)) {
        const Usage now = usage_of(pid);
        peak_.threads = std::max(peak_.threads, now.threads);
        peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
        return true;
      }
      for (const std::string channel : step.value("channels", json::array())) {
        const std::string wav = tree_.root + "/wav/" + channel + ".wav";
        if (!nemra_test::wait_until([&] { return has_open(pid, wav); }, timeout)) {
          *why = "the host did not open " + wav;
          return false;
        }
      }
      idle_ = usage_of(pid);
      return true;
    }
    *why = "unknown op";
    return false;
  }

  std::vector<json> synth_events(const json& pattern = json::object()) const {
    std::vector<json> out;
    for (const json& event : read_events(record_)) {
      if (has_members(event, pattern)) out.push_back(event);
    }
    return out;
  }

  // The "text" of each START command the stub received, in order.
  std::vector<std::string> start_texts() const {
    std::vector<std::string> texts;
    for (const json& event : synth_events({{"event", "message"}, {"type", "text"}})) {
      json command = json::parse(event["data"].get<std::string>());
      if (command.value("command", "") == "START") texts.push_back(command.value("text", ""));
    }
    return texts;
  }

  // The audio the host wrote for a channel, zero samples left out: what the
  // service sent, whatever the silence between.
  std::string played(const std::string& channel) const {
    std::string wav = read_file(tree_.root + "/wav/" + channel + ".wav");
    std::string audio;
    for (size_t i = 44; i + 1 < wav.size(); i += 2) {
      if (wav[i] != 0 || wav[i + 1] != 0) audio.append(wav, i, 2);
    }
    return audio;
  }

  static std::vector<json> events(const ScenarioRun& run, const json& pattern = json::object()) {
    json p = pattern;
    p["kind"] = "event";
    return run.match(p);
  }

  // A scenario that starts the status service exports its counters to a
  // statistics file named after the host executable.
  void TearDown() override {
    std::remove(
        ("/dev/shm/ulvo-mrcp-tts." + std::to_string(geteuid()) + "/" + tree_.exe_name).c_str());
  }

  nemra_test::TempDir dir_;
  // Named after this process: the statistics file of a status service is
  // refused while another live process of the same name holds it.
  HostTree tree_{"srvhost" + std::to_string(getpid())};
  std::string config_;  // the configuration file's text
  std::unique_ptr<PythonStub> iam_;
  int token_requests_before_ = 0;  // the identity stub's count when a run starts
  int synth_handshakes_before_ = 0;  // the synthesis stub's count when a run starts
  std::unique_ptr<PythonStub> synth_;
  std::string record_;
  std::map<std::string, std::string> values_;
  rlim_t host_nofile_ = 0;  // the host's soft descriptor limit before "descriptors"
  Usage idle_;  // the host's threads and descriptors at the "usage" step with idle
  Usage peak_;  // the most seen at the other "usage" steps
};

#define ASSERT_PLAYED(run)                               \
  do {                                                   \
    ASSERT_TRUE((run).failures.empty()) << (run).dump(); \
    ASSERT_EQ((run).exit_status, 0) << (run).dump();     \
  } while (0)

// IN-PROGRESS, then SPEAK-COMPLETE 0, and the channel played exactly the
// bytes the service sent, at both sample rates of the stream.
TEST_F(SynthRequests, SpeakPlaysTheServiceAudioAndCompletes) {
  for (const char* rate : {"8000", "16000"}) {
    SCOPED_TRACE(rate);
    ScenarioRun run = play("speak_complete", {"--sample-rate", rate});
    ASSERT_PLAYED(run);
    ASSERT_EQ(events(run).size(), 1u) << run.dump();
    EXPECT_EQ(played("a"), pattern(3200));
    ASSERT_EQ(start_texts(), std::vector<std::string>{"Hello there."});
    // The token from the identity stub went with the handshake.
    json handshake = synth_events({{"event", "handshake"}}).at(0);
    EXPECT_NE(handshake["headers"].dump().find("\"X-Auth-Token\",\"tok-"), std::string::npos)
        << handshake.dump();
    // START carried the settings: the default configuration and the script's.
    json start = json::parse(synth_events({{"event", "message"}}).at(0)["data"].get<std::string>());
    EXPECT_EQ(start["config"]["voice"], "demo");
    EXPECT_EQ(start["config"]["speed"], 3);
    EXPECT_EQ(run.log_lines("=> SYNTH_FIRST_RTP,<TIMEDIFF:").size(), 1u);
    EXPECT_EQ(run.log_lines("=> SYNTH_DONE,<TIMEDIFF:").size(), 1u);
    EXPECT_EQ(run.log_lines("=> SEND AUDIO TOTAL:<").size(), 1u);
    // A fresh stub record for the next rate.
    std::remove(record_.c_str());
  }
}

// Capture is switched on at run time through the status service, which the
// host starts inside the plug-in. Turned on before the first SPEAK, that SPEAK
// writes a WAV file holding the service's audio; turned on after it, the
// switch read at the first SPEAK stays off for the process (while the routes
// report it on).
TEST_F(SynthRequests, CaptureSwitchedOnByTheStatusService) {
  tree_.write_config(config_ +
                     "[save.audio]\nformat = \"wav\"\nbasedir = \"captures\"\n"
                     "filename_script = \"conf/name.lua\"\n");
  tree_.write_file("conf/name.lua", "function get_file_name() return 'speech' end\n");
  const std::string capture = tree_.root + "/captures/speech.wav";
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "before the first SPEAK" : "after the first SPEAK");
    std::remove(capture.c_str());
    ScenarioRun run = play(before ? "capture_put_before_speak" : "capture_put_after_speak");
    ASSERT_PLAYED(run);
    EXPECT_EQ(pm_test::body_of(run.replies["on"]), "{}");
    EXPECT_NE(pm_test::body_of(run.replies["info"])
                  .find(R"("save_audio":{"basedir":"captures","working":true})"),
              std::string::npos)
        << run.replies["info"];
    const std::string wav = read_file(capture);
    if (!before) {
      EXPECT_EQ(wav, "") << "no capture file";
      continue;
    }
    // The canonical header with the data size, then every pulled frame:
    // the service's audio and the silence around it.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(36, 4), "data");
    uint32_t data_size = 0;
    for (int i = 3; i >= 0; --i) data_size = data_size << 8 | static_cast<uint8_t>(wav[40 + i]);
    EXPECT_EQ(data_size, wav.size() - 44);
    std::string audio;
    for (size_t i = 44; i + 1 < wav.size(); i += 2) {
      if (wav[i] != 0 || wav[i + 1] != 0) audio.append(wav, i, 2);
    }
    EXPECT_EQ(audio, pattern(3200));
    EXPECT_EQ(audio, played("a"));
  }
}

TEST_F(SynthRequests, SpeakWithoutBodyIsRefusedWhileTheActiveOneGoesOn) {
  ScenarioRun run = play("speak_without_body");
  ASSERT_PLAYED(run);
  EXPECT_EQ(run.match({{"kind", "response"}, {"status_code", 407}}).size(), 2u);
  ASSERT_EQ(events(run).size(), 1u) << run.dump();
  EXPECT_EQ(events(run)[0]["request_id"], 1);
  EXPECT_EQ(played("a"), pattern(3200));
  EXPECT_EQ(synth_events({{"event", "handshake"}}).size(), 1u);
  EXPECT_EQ(run.log_lines("=> SYNTH_SPEAK,content empty,<a>").size(), 2u);
}

TEST_F(SynthRequests, FailingServiceEndsTheSpeakWithCause4) {
  for (const char* mode : {"badjson", "badtype", "notrace", "ok&refuse=500", "ok&refuse=403"}) {
    SCOPED_TRACE(mode);
    ScenarioRun run = play("service_failure", {}, {{"MODE", mode}});
    ASSERT_PLAYED(run);
    auto complete = events(run);
    ASSERT_EQ(complete.size(), 1u) << run.dump();
    EXPECT_EQ(complete[0]["completion_cause"], 4);
    EXPECT_EQ(run.log_lines("=> SYNTH_ERROR,<TIMEDIFF:").size(), 1u);
  }
}

// No descriptor left: a transport that cannot be built ends the SPEAK with
// cause 4 instead of leaving it in progress; the channel, and the process,
// go on.
TEST_F(SynthRequests, NoDescriptorLeftEndsTheSpeakWithCause4) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own (UBSan's type check
  // probes memory through a pipe): in the host they fail before the plug-in
  // does. The plain build runs this test.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors";
#endif
  ScenarioRun run = play("descriptors_exhausted");
  ASSERT_PLAYED(run);
  auto first = events(run, {{"request_id", 1}});
  ASSERT_EQ(first.size(), 1u) << run.dump();
  EXPECT_EQ(first[0]["completion_cause"], 4);
  auto second = events(run, {{"request_id", 2}});
  ASSERT_EQ(second.size(), 1u) << run.dump();
  EXPECT_EQ(second[0]["completion_cause"], 0);
  EXPECT_EQ(played("a"), pattern(3200));
  // Only the second SPEAK reached the service.
  EXPECT_EQ(start_texts(), std::vector<std::string>{"Hello again."});
  EXPECT_EQ(run.log_lines("Too many open files").size(), 1u) << run.log;
  EXPECT_EQ(run.log_lines("=> SYNTH_ERROR,<TIMEDIFF:").size(), 1u);
}

// An address that the transport cannot even try to connect to: the final
// connect returns false without a failure report from the connection, and
// the SPEAK still ends with cause 4; the log line names the address.
TEST_F(SynthRequests, UnusableServiceAddressEndsTheSpeakWithCause4) {
  const std::string port = std::to_string(synth_->port());
  const std::string good = "ws://127.0.0.1:" + port + "/v10/tts/synth/demo/stream";
  const std::string token_wait = R"({"op":"token-wait"})";
  const struct {
    const char* what;
    std::string from, to;  // the change to the configuration
    std::string ready;     // the scenario's first step
    std::string address;   // the address in the failure line
  } cases[] = {
      {"port not a number", good, "ws://127.0.0.1:notaport/x", token_wait,
       "ws://127.0.0.1:notaport/x"},
      {"no scheme", good, "127.0.0.1:" + port + "/v10/tts", token_wait,
       "127.0.0.1:" + port + "/v10/tts"},
      {"misspelt key", "quon_addr =", "quon_adr =", token_wait, ""},
      // Outside "standalone" mode nothing sets the address (nor asks for a
      // token).
      {"not standalone", "mode = \"standalone\"", "mode = \"cluster\"",
       R"({"op":"wait","ms":0})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string config = config_;
    const size_t at = config.find(c.from);
    ASSERT_NE(at, std::string::npos);
    tree_.write_config(config.replace(at, c.from.size(), c.to));
    ScenarioRun run = play("connect_fails", {}, {{"READY", c.ready}});
    ASSERT_PLAYED(run);
    auto complete = events(run);
    ASSERT_EQ(complete.size(), 1u) << run.dump();
    EXPECT_EQ(complete[0]["completion_cause"], 4);
    EXPECT_EQ(run.log_lines("=> connect failed [" + c.address + "]").size(), 1u) << run.log;
    EXPECT_EQ(run.log_lines("=> SYNTH_ERROR,<TIMEDIFF:").size(), 1u);
    EXPECT_TRUE(synth_events().empty()) << "nothing reached the service";
  }
}

TEST_F(SynthRequests, TextByUri) {
  dir_.write("prompt.txt", "Welcome to the demo.\n");
  ScenarioRun run = play("text_by_uri");
  ASSERT_PLAYED(run);
  auto causes = [&](int id) {
    auto found = events(run, {{"request_id", id}});
    return found.size() == 1 ? found[0]["completion_cause"].get<int>() : -1;
  };
  EXPECT_EQ(causes(1), 0);
  EXPECT_EQ(causes(2), 0);
  for (int id : {3, 4, 5, 6}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(causes(id), 4);
  }
  // Only the two readable texts reached the service.
  EXPECT_EQ(start_texts(), (std::vector<std::string>{"Welcome to the demo.", "speak speak"}));
  EXPECT_EQ(run.log_lines("=> synth:Timeout was reached,<").size(), 1u);
  EXPECT_EQ(run.log_lines("=> synth:HTTP status 404,<").size(), 1u);
  EXPECT_EQ(run.log_lines("=> synth:URL scheme not allowed").size(), 1u);
  EXPECT_EQ(run.log_lines("=> synth:[/dev/zero] not a regular file").size(), 1u);
}

TEST_F(SynthRequests, MissingContentHeadersEndTheSpeakAtOnce) {
  ScenarioRun run = play("missing_headers");
  ASSERT_PLAYED(run);
  for (int id : {1, 2}) {
    SCOPED_TRACE(id);
    auto found = events(run, {{"request_id", id}});
    ASSERT_EQ(found.size(), 1u) << run.dump();
    EXPECT_EQ(found[0]["completion_cause"], 4);
  }
  EXPECT_TRUE(synth_events().empty()) << "no connection to the service";
  EXPECT_EQ(run.log_lines("not find Content-Length or Content-Type in headers").size(), 2u);
  EXPECT_TRUE(run.log_lines("=> SEND AUDIO TOTAL").empty());
}

// STOP's response is 200 COMPLETE without Active-Request-Id-List, and no
// SPEAK-COMPLETE of the channel follows it.
void expect_stopped(const ScenarioRun& run, int stop_id, const std::string& channel = "a") {
  size_t stop = find_line(run.lines, {{"kind", "response"}, {"request_id", stop_id}});
  ASSERT_LT(stop, run.lines.size()) << run.dump();
  EXPECT_EQ(run.lines[stop]["status_code"], 200);
  EXPECT_EQ(run.lines[stop]["request_state"], "COMPLETE");
  EXPECT_FALSE(run.lines[stop].contains("headers")) << "no Active-Request-Id-List";
  EXPECT_EQ(find_line(run.lines, {{"kind", "event"}, {"channel", channel}}, stop), run.lines.size())
      << run.dump();
}

TEST_F(SynthRequests, StopBeforeAudio) {
  ScenarioRun run = play("stop_before_audio");
  ASSERT_PLAYED(run);
  expect_stopped(run, 2);
  EXPECT_TRUE(events(run).empty());
  EXPECT_EQ(played("a"), "");
  // The acknowledged synthesis is cancelled with END, then closed.
  EXPECT_EQ(start_texts().size(), 1u);
  auto received = synth_events({{"event", "message"}});
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1]["data"], R"({"command":"END"})");
  EXPECT_EQ(synth_events({{"event", "closed"}, {"code", 1000}}).size(), 1u);
}

TEST_F(SynthRequests, StopDuringAudio) {
  ScenarioRun run = play("stop_during_audio");
  ASSERT_PLAYED(run);
  expect_stopped(run, 2);
  EXPECT_TRUE(events(run).empty());
  std::string audio = played("a");
  EXPECT_EQ(audio, pattern(3200).substr(0, audio.size()));
  EXPECT_LE(audio.size(), 1600u);
  // The acknowledged synthesis is cancelled with END before the close frame.
  auto received = synth_events({{"conn", 1}});
  size_t end_at = received.size(), close_at = received.size();
  for (size_t i = 0; i < received.size(); ++i) {
    if (received[i]["event"] == "message" && received[i]["data"] == R"({"command":"END"})")
      end_at = i;
    if (received[i]["event"] == "closed") close_at = i;
  }
  EXPECT_LT(end_at, close_at);
  EXPECT_LT(close_at, received.size());
}

// After the SPEAK completed, STOP's response follows the SPEAK-COMPLETE. With
// the media clock paused no stop response goes out; at the next frame read
// every STOP and stopping BARGE-IN-OCCURRED handled meanwhile gets exactly
// one response, in the order they came.
TEST_F(SynthRequests, StopResponsesWaitForTheNextFrameReadAndAllGoOut) {
  ScenarioRun run = play("stop_frame_read");
  ASSERT_PLAYED(run);
  size_t complete = find_line(run.lines, {{"kind", "event"}, {"request_id", 1}});
  size_t stop2 = find_line(run.lines, {{"kind", "response"}, {"request_id", 2}});
  ASSERT_LT(stop2, run.lines.size()) << run.dump();
  EXPECT_LT(complete, stop2);
  size_t previous = find_line(run.lines, {{"kind", "response"}, {"request_id", 7}});
  ASSERT_LT(previous, run.lines.size()) << run.dump();
  for (int id : {3, 5, 6}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(run.match({{"kind", "response"}, {"request_id", id}}).size(), 1u) << run.dump();
    const size_t at = find_line(run.lines, {{"kind", "response"}, {"request_id", id}});
    ASSERT_LT(at, run.lines.size()) << run.dump();
    EXPECT_EQ(run.lines[at]["status_code"], 200);
    EXPECT_EQ(run.lines[at]["request_state"], "COMPLETE");
    EXPECT_LT(previous, at) << "out of order, or sent without a frame read";
    previous = at;
  }
}

TEST_F(SynthRequests, SecondSpeakReplacesTheFirst) {
  ScenarioRun run = play("two_speaks");
  ASSERT_PLAYED(run);
  EXPECT_EQ(run.match({{"kind", "response"}, {"request_state", "IN-PROGRESS"}}).size(), 2u);
  auto complete = events(run);
  ASSERT_EQ(complete.size(), 1u) << run.dump();
  EXPECT_EQ(complete[0]["request_id"], 2);
  EXPECT_EQ(complete[0]["completion_cause"], 0);
  // The first synthesis was cancelled and closed (on its own thread, while
  // the second one connects).
  EXPECT_EQ(synth_events({{"conn", 1}, {"data", R"({"command":"END"})"}}).size(), 1u);
  EXPECT_EQ(synth_events({{"conn", 1}, {"event", "closed"}, {"code", 1000}}).size(), 1u);
  std::string audio = played("a");
  ASSERT_GE(audio.size(), 3200u);
  EXPECT_EQ(audio.substr(audio.size() - 3200), pattern(3200));
}

TEST_F(SynthRequests, PauseAndResume) {
  ScenarioRun run = play("pause_resume");
  ASSERT_PLAYED(run);
  size_t resume =
      find_line(run.lines, {{"kind", "response"}, {"method", "RESUME"}, {"request_id", 3}});
  size_t complete = find_line(run.lines, {{"kind", "event"}, {"request_id", 2}});
  ASSERT_LT(complete, run.lines.size()) << run.dump();
  EXPECT_LT(resume, complete) << "no audio while paused";
  EXPECT_EQ(run.lines[complete]["completion_cause"], 0);
  for (int id : {1, 3, 5, 6}) {
    SCOPED_TRACE(id);
    auto found = run.match({{"kind", "response"}, {"request_id", id}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["status_code"], 200);
    EXPECT_EQ(found[0]["request_state"], "COMPLETE");
  }
  // A STOP response clears the pause: the next SPEAK plays without RESUME.
  auto last = events(run, {{"request_id", 7}});
  ASSERT_EQ(last.size(), 1u) << run.dump();
  EXPECT_EQ(last[0]["completion_cause"], 0);
  EXPECT_EQ(played("a"), pattern(3200) + pattern(3200));
}

// STOP, then PAUSE and a new SPEAK before the frame read that sends STOP's
// response: that read leaves the later PAUSE in force, and the new SPEAK
// plays only after RESUME.
TEST_F(SynthRequests, PauseAfterStopHoldsUntilResume) {
  ScenarioRun run = play("pause_after_stop");
  ASSERT_PLAYED(run);
  size_t stop = find_line(run.lines, {{"kind", "response"}, {"request_id", 2}});
  size_t resume = find_line(run.lines, {{"kind", "response"}, {"request_id", 5}});
  size_t complete = find_line(run.lines, {{"kind", "event"}, {"request_id", 4}});
  ASSERT_LT(complete, run.lines.size()) << run.dump();
  EXPECT_LT(stop, resume);
  EXPECT_LT(resume, complete) << "the new SPEAK played while paused";
  EXPECT_EQ(run.lines[complete]["completion_cause"], 0);
  EXPECT_TRUE(events(run, {{"request_id", 1}}).empty());
  std::string audio = played("a");
  ASSERT_GE(audio.size(), 3200u);
  EXPECT_EQ(audio.substr(audio.size() - 3200), pattern(3200));
}

TEST_F(SynthRequests, SetParamsLastUntilTheNextSpeak) {
  ScenarioRun run = play("set_get_params");
  ASSERT_PLAYED(run);
  auto headers_of = [&](int id) {
    auto found = run.match({{"kind", "response"}, {"request_id", id}});
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? json() : found[0].value("headers", json::array());
  };
  EXPECT_EQ(headers_of(2), json::parse(R"([["Voice-Name","Alice"],["Prosody-Rate","fast"]])"));
  EXPECT_EQ(headers_of(4), json::parse(R"([["Speech-Language","en-GB"]])"));
  EXPECT_EQ(headers_of(5), json::array()) << "no resource header: plain 200";
  EXPECT_EQ(run.log_lines("GET-PARAM:Voice-Name=NULL").size(), 1u);
}

TEST_F(SynthRequests, BargeInStopsOnlyWithKillOnBargeIn) {
  ScenarioRun run = play("barge_in");
  ASSERT_PLAYED(run);
  struct Case {
    const char* channel;
    int speak_id, barge_id;
    bool stops;
  } cases[] = {{"a", 1, 2, false}, {"b", 11, 12, false}, {"c", 21, 22, true}, {"d", 31, 33, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    auto barge = run.match({{"kind", "response"}, {"request_id", c.barge_id}});
    ASSERT_EQ(barge.size(), 1u) << run.dump();
    EXPECT_EQ(barge[0]["status_code"], 200);
    EXPECT_EQ(barge[0]["request_state"], "COMPLETE");
    auto complete = events(run, {{"request_id", c.speak_id}});
    EXPECT_EQ(complete.size(), c.stops ? 0u : 1u) << run.dump();
    if (!c.stops) {
      EXPECT_EQ(complete.at(0)["completion_cause"], 0);
      EXPECT_EQ(played(c.channel), pattern(3200));
    } else {
      expect_stopped(run, c.barge_id, c.channel);
    }
  }
}

TEST_F(SynthRequests, VendorSpecificParametersBecomeVspKeys) {
  ScenarioRun run = play("vendor_params");
  ASSERT_PLAYED(run);
  // The adjustment script sees them under their own names.
  json start = json::parse(synth_events({{"event", "message"}}).at(0)["data"].get<std::string>());
  EXPECT_EQ(start["config"]["property"], "1|2");
  EXPECT_EQ(run.log_lines("[VSP_a]=>[1]").size(), 1u);
  EXPECT_EQ(run.log_lines("[VSP_B]=>[2]").size(), 1u);
  EXPECT_EQ(run.log_lines("[VSP_c]=>[]").size(), 1u);
  EXPECT_EQ(run.log_lines("[Vendor-Specific-Parameters]=>[a=1;B=2;c]").size(), 1u);
  EXPECT_EQ(events(run, {{"completion_cause", 0}}).size(), 1u);
}

// A header value with line ends and other control characters: the plug-in
// takes it as it is (the adjustment script hands it on to the service), and
// each log line that shows it stays one line, with the value escaped.
TEST_F(SynthRequests, HeaderValuesWithControlCharactersLogOneLineEach) {
  tree_.write_file("conf/adjust.lua",
                   "function get_property() return voice_name end\n"
                   "function get_codepage() return 'utf-8' end\n");
  const auto& values = nemra_test::control_character_values();
  std::map<std::string, std::string> extra;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string quoted = json(values[i].value).dump();
    extra["V" + std::to_string(i + 1)] = quoted.substr(1, quoted.size() - 2);
  }
  ScenarioRun run = play("header_control_characters", {"--log-level", "7"}, extra);
  ASSERT_PLAYED(run);
  std::vector<std::string> properties;
  for (const json& event : synth_events({{"event", "message"}, {"type", "text"}})) {
    json command = json::parse(event["data"].get<std::string>());
    if (command.value("command", "") != "START") continue;
    properties.push_back(command["config"]["property"]);
  }
  ASSERT_EQ(properties.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    SCOPED_TRACE(v.what);
    EXPECT_EQ(properties[i], v.value);
    // The value's marker "<n>~" is in exactly the two lines that show it.
    const std::string marker = std::to_string(i + 1) + "~";
    const std::vector<std::string> shown = run.log_lines(marker);
    ASSERT_EQ(shown.size(), 2u) << run.log;
    EXPECT_NE(shown[0].find("[DEBUG] [SYNTH-PLUGIN] nemra_synth_engine.cpp:"), std::string::npos);
    EXPECT_EQ(shown[0].substr(shown[0].find(' ', shown[0].find(".cpp:")) + 1),
              "[Voice-Name]=>[" + v.shown + "]");
    EXPECT_EQ(shown[1].substr(shown[1].find(' ', shown[1].find(".cpp:")) + 1),
              "=> get_property:" + v.shown);
  }
  // No line of the log is the forged one, nor has a carriage return or an
  // escape sequence.
  std::istringstream lines(run.log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind(nemra_test::kForgedLogLine, 0), 0u) << line;
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
  }
}

TEST_F(SynthRequests, ChannelDestroyDuringAConnectionAttempt) {
  ScenarioRun run = play("destroy_while_connecting");
  ASSERT_PLAYED(run);
  EXPECT_TRUE(events(run).empty()) << run.dump();
  EXPECT_EQ(run.match({{"kind", "channel-destroy"}, {"channel", "a"}}).size(), 1u);
  EXPECT_EQ(count_lines(run.log, "Leave [task_run]"), 1u);
}

TEST_F(SynthRequests, DroppedConnectionLeavesTheSpeakInProgressUntilStop) {
  ScenarioRun run = play("dropped_connection");
  ASSERT_PLAYED(run);
  EXPECT_TRUE(events(run).empty()) << run.dump();
  expect_stopped(run, 2);
  EXPECT_EQ(played("a"), pattern(3200).substr(0, 1600));
}

// A teardown against a service that ignores the close must not stall the
// other channels' audio. The other channels' audio plays while the stopped
// channel is still closing (its STOP response does not wait for that).
TEST_F(SynthRequests, TeardownDoesNotStallOtherChannels) {
  ScenarioRun run = play("teardown_other_channels", {"--measure"});
  ASSERT_PLAYED(run);
  size_t stop = find_line(run.lines, {{"kind", "response"}, {"request_id", 2}});
  ASSERT_LT(stop, run.lines.size()) << run.dump();
  for (int id = 11; id <= 18; ++id) {
    SCOPED_TRACE(id);
    size_t complete = find_line(run.lines, {{"kind", "event"}, {"request_id", id}});
    ASSERT_LT(complete, run.lines.size()) << run.dump();
    EXPECT_EQ(run.lines[complete]["completion_cause"], 0);
  }
  // A read that waited for the close would last the transport's whole close
  // time-out (5000 ms), and so would the tick it made late.
  auto measure = run.match({{"kind", "measure"}});
  ASSERT_EQ(measure.size(), 1u) << run.dump();
  EXPECT_LT(measure[0]["read_frame"]["max_us"].get<double>(), 2.5e6) << measure[0].dump();
  EXPECT_LT(measure[0]["ticks"]["worst_late_ms"].get<double>(), 2500) << measure[0].dump();
}

// A SPEAK handled between STOP and the frame read that sends STOP's response
// is not ended by that read.
TEST_F(SynthRequests, SpeakAfterStopBeforeTheFrameReadPlays) {
  ScenarioRun run = play("stop_then_speak");
  ASSERT_PLAYED(run);
  auto complete = events(run, {{"request_id", 3}});
  ASSERT_EQ(complete.size(), 1u) << run.dump();
  EXPECT_EQ(complete[0]["completion_cause"], 0);
  EXPECT_TRUE(events(run, {{"request_id", 1}}).empty());
  std::string audio = played("a");
  ASSERT_GE(audio.size(), 3200u);
  EXPECT_EQ(audio.substr(audio.size() - 3200), pattern(3200));
}

// While the second SPEAK waits for the first run's slow close, the first
// run's end must not complete the second SPEAK.
TEST_F(SynthRequests, ReplacedRunDoesNotCompleteTheNewSpeak) {
  ScenarioRun run = play("replaced_speak_completion");
  ASSERT_PLAYED(run);
  auto complete = events(run, {{"request_id", 2}});
  ASSERT_EQ(complete.size(), 1u) << run.dump();
  EXPECT_EQ(complete[0]["completion_cause"], 0);
  // The first SPEAK may have completed on its own before it was replaced.
  EXPECT_LE(events(run, {{"request_id", 1}}).size(), 1u) << run.dump();
  EXPECT_EQ(played("a"), pattern(3200) + pattern(3200)) << "the second SPEAK played";
}

// A stop (STOP, a new SPEAK, channel destroy) of a run that waits on a slow
// peer does not hold up another channel: b's SPEAK, posted right after the
// stop, is answered well under a second after b's SET-PARAMS before it. The
// stopped run sends nothing more to its channel, still ends the service's
// synthesis with END and a close frame, and has finished by engine stop.
TEST_F(SynthRequests, StopOfASlowPeerDoesNotHoldUpOtherChannels) {
  struct Peer {
    const char* name;
    const char* mode;     // the synthesis stub's mode for a's connection
    const char* headers;  // a's SPEAK
    std::string body;
    const char* wait;  // until a's run waits on the peer
  };
  const Peer peers[] = {
      {"text URL answering late", "ok",
       R"([["Content-Type","text/uri-list"],["Fetch-Timeout","2000000000"]])",
       values_["TEXT_URL"] + "?bytes=11&delay=20", R"({"op":"log-wait","text":"Enter [task_run]"})"},
      {"held handshake", "ok&hold=20000", R"([["Content-Type","text/plain"]])", "Held.",
       R"({"op":"synth-handshakes","count":1})"},
      {"close ignored", "ignoreclose&pause=gate", R"([["Content-Type","text/plain"]])", "Ignored.",
       R"({"op":"synth-wait","match":{"event":"audio","done":false}})"},
  };
  struct Stop {
    const char* name;
    const char* step;
    const char* stopped;  // until the stop has taken effect on a
    int runs;             // synthesis runs in all
  };
  const Stop stops[] = {
      {"STOP", R"({"op":"request","channel":"a","method":"STOP","id":2})",
       R"({"op":"expect","match":{"kind":"response","request_id":2,"method":"STOP"}})", 2},
      {"new SPEAK",
       R"({"op":"request","channel":"a","method":"SPEAK","id":3,"headers":[["Content-Type","text/plain"]],"body":"Instead."})",
       R"({"op":"expect","match":{"kind":"event","method":"SPEAK-COMPLETE","request_id":3},"timeout_ms":30000})",
       3},
      {"channel destroy", R"({"op":"destroy","channel":"a"})",
       R"({"op":"expect","match":{"kind":"channel-destroy","channel":"a"}})", 2},
  };
  for (const Peer& peer : peers) {
    for (const Stop& stop : stops) {
      SCOPED_TRACE(std::string(peer.name) + ", " + stop.name);
      std::remove(record_.c_str());
      ScenarioRun run = play("slow_peer_stop", {},
                             {{"SLOW_MODE", peer.mode},
                              {"SLOW_HEADERS", peer.headers},
                              {"SLOW_BODY", peer.body},
                              {"SLOW_WAIT", peer.wait},
                              {"STOP_STEP", stop.step},
                              {"STOPPED", stop.stopped}});
      ASSERT_PLAYED(run);
      auto mark = run.match({{"kind", "post"}, {"request_id", 20}});
      auto answer =
          run.match({{"kind", "response"}, {"request_id", 21}, {"request_state", "IN-PROGRESS"}});
      ASSERT_EQ(mark.size(), 1u) << run.dump();
      ASSERT_EQ(answer.size(), 1u) << run.dump();
      // The slow peers hold a run for 5 s (handshake, close) to 20 s (fetch).
      EXPECT_LT(answer[0]["t_ms"].get<long>() - mark[0]["t_ms"].get<long>(), 1000) << run.dump();
      EXPECT_TRUE(events(run, {{"request_id", 1}}).empty()) << run.dump();
      auto other = events(run, {{"request_id", 21}});
      ASSERT_EQ(other.size(), 1u) << run.dump();
      EXPECT_EQ(other[0]["completion_cause"], 0);
      // Every run (b's too) has ended, its session released, by engine stop.
      EXPECT_EQ(count_lines(run.log, "Leave [task_run]"), static_cast<size_t>(stop.runs))
          << run.log;
      if (std::string(peer.mode).rfind("ignoreclose", 0) == 0) {
        // The stopped synthesis (the stub's first connection in this run) was
        // cancelled with END, then closed.
        auto handshakes = synth_events({{"event", "handshake"}});
        ASSERT_FALSE(handshakes.empty());
        const json conn = handshakes[0]["conn"];
        EXPECT_EQ(synth_events({{"conn", conn}, {"data", R"({"command":"END"})"}}).size(), 1u);
        EXPECT_EQ(synth_events({{"conn", conn}, {"event", "closed"}, {"code", 1000}}).size(), 1u);
      }
    }
  }
}

// The close after the END reply does not hold up the polling: against a
// service that ignores it (the close would take 5 s), SPEAK-COMPLETE of
// 0.1 s of audio follows the SPEAK well within that.
TEST_F(SynthRequests, SpeakCompleteDoesNotWaitForTheClose) {
  ScenarioRun run = play("complete_before_close");
  ASSERT_PLAYED(run);
  auto answer = run.match({{"kind", "response"}, {"request_id", 1}});
  auto complete = events(run, {{"request_id", 1}});
  ASSERT_EQ(answer.size(), 1u) << run.dump();
  ASSERT_EQ(complete.size(), 1u) << run.dump();
  EXPECT_EQ(complete[0]["completion_cause"], 0);
  EXPECT_LT(complete[0]["t_ms"].get<long>() - answer[0]["t_ms"].get<long>(), 2500) << run.dump();
  EXPECT_EQ(played("a"), pattern(1600));
}

// Runs stopped or replaced soon after their first audio: every run that
// pulled audio (SEND AUDIO TOTAL above 0) writes its first-audio line once.
TEST_F(SynthRequests, FirstAudioLineOfStoppedAndReplacedRuns) {
  std::string scenario =
      "{\"op\":\"token-wait\"}\n"
      "{\"op\":\"synth\",\"get\":\"/control/mode?set=ok&bytes=32000&pause=gate&pause_at=3200\"}\n"
      "{\"op\":\"open\",\"channel\":\"a\"}\n";
  constexpr int kRuns = 24;  // every second one stopped, the others replaced
  for (int i = 0; i < kRuns; ++i) {
    const int id = 100 + 2 * i;
    scenario += "{\"op\":\"request\",\"channel\":\"a\",\"method\":\"SPEAK\",\"id\":" +
                std::to_string(id) +
                ",\"headers\":[[\"Content-Type\",\"text/plain\"]],\"body\":\"Run.\"}\n"
                "{\"op\":\"synth-wait\",\"match\":{\"event\":\"audio\",\"done\":false},\"count\":" +
                std::to_string(i + 1) + "}\n";
    if (i % 2 == 0) {
      scenario += "{\"op\":\"request\",\"channel\":\"a\",\"method\":\"STOP\",\"id\":" +
                  std::to_string(id + 1) + "}\n";
      scenario += "{\"op\":\"expect\",\"match\":{\"kind\":\"response\",\"request_id\":" +
                  std::to_string(id + 1) + "}}\n";
    }
  }
  scenario += "{\"op\":\"stop\",\"timeout_ms\":30000}\n";
  tree_.write_file("wav/.keep", "");
  token_requests_before_ = token_requests();
  ScenarioRun run = drive(
      tree_, scenario, values_,
      [this](const json& step, std::string* why) { return custom_step(step, why); },
      {"--wav-dir", tree_.root + "/wav"});
  ASSERT_PLAYED(run);
  size_t pulled = 0;
  for (const std::string& line : run.log_lines("=> SEND AUDIO TOTAL:<")) {
    pulled += line.find("=> SEND AUDIO TOTAL:<0>") == std::string::npos;
  }
  EXPECT_EQ(run.log_lines("=> SEND AUDIO TOTAL:<").size(), static_cast<size_t>(kRuns));
  EXPECT_GT(pulled, 0u) << run.log;
  EXPECT_EQ(run.log_lines("=> SYNTH_FIRST_RTP,<TIMEDIFF:").size(), pulled) << run.log;
}

// One channel loops SPEAK, STOP against a service that sends the START reply
// and one frame and then answers neither END nor the close: each stopped run
// would hold its threads and descriptors for the whole closing-handshake
// time-out. What the channel's stopped runs hold stays a small fixed share of
// the host (the host's descriptors are capped at 256 meanwhile): every STOP
// is answered, none of the channel's SPEAKs ends, every run that took the
// START reply sends END, and a SPEAK on another channel right after the loop
// plays and completes. Every run has ended by engine stop.
TEST_F(SynthRequests, StoppedRunsOfOneChannelHoldABoundedShare) {
  constexpr int kRuns = 150;
  // What the channel may hold above idle: a few runs' worth, whatever kRuns.
  constexpr int kThreadsAbove = 24;
  constexpr int kDescriptorsAbove = 32;
  std::string scenario =
      "{\"op\":\"token-wait\"}\n"
      "{\"op\":\"synth\",\"get\":"
      "\"/control/mode?set=ignoreclose&pause=gate&chunks=320&pause_at=320\"}\n"
      "{\"op\":\"open\",\"channel\":\"a\"}\n"
      "{\"op\":\"open\",\"channel\":\"b\"}\n"
      "{\"op\":\"usage\",\"idle\":true,\"channels\":[\"a\",\"b\"]}\n"
      "{\"op\":\"descriptors\",\"limit\":256}\n";
  for (int i = 0; i < kRuns; ++i) {
    const std::string speak = std::to_string(100 + 2 * i);
    const std::string stop = std::to_string(101 + 2 * i);
    scenario += "{\"op\":\"request\",\"channel\":\"a\",\"method\":\"SPEAK\",\"id\":" + speak +
                ",\"headers\":[[\"Content-Type\",\"text/plain\"]],\"body\":\"Run.\"}\n"
                "{\"op\":\"synth-wait\",\"match\":{\"event\":\"audio\",\"done\":false},\"count\":" +
                std::to_string(i + 1) +
                "}\n"
                "{\"op\":\"wait\",\"ms\":30}\n"
                "{\"op\":\"usage\"}\n"
                "{\"op\":\"request\",\"channel\":\"a\",\"method\":\"STOP\",\"id\":" +
                stop +
                "}\n"
                "{\"op\":\"expect\",\"match\":{\"kind\":\"response\",\"request_id\":" + stop +
                "}}\n"
                "{\"op\":\"usage\"}\n";
  }
  scenario +=
      "{\"op\":\"synth\",\"get\":\"/control/mode?set=ok\"}\n"
      "{\"op\":\"request\",\"channel\":\"b\",\"method\":\"SPEAK\",\"id\":1000,"
      "\"headers\":[[\"Content-Type\",\"text/plain\"]],\"body\":\"Other channel.\"}\n"
      "{\"op\":\"expect\",\"match\":{\"kind\":\"event\",\"method\":\"SPEAK-COMPLETE\","
      "\"request_id\":1000},\"timeout_ms\":30000}\n"
      "{\"op\":\"usage\"}\n"
      "{\"op\":\"stop\",\"timeout_ms\":60000}\n";
  tree_.write_file("wav/.keep", "");
  token_requests_before_ = token_requests();
  synth_handshakes_before_ = synth_handshakes();
  ScenarioRun run = drive(
      tree_, scenario, values_,
      [this](const json& step, std::string* why) { return custom_step(step, why); },
      {"--wav-dir", tree_.root + "/wav"}, 240);
  const std::string figures = "idle " + std::to_string(idle_.threads) + " threads, " +
                              std::to_string(idle_.descriptors) + " descriptors; peak " +
                              std::to_string(peak_.threads) + " threads, " +
                              std::to_string(peak_.descriptors) + " descriptors";
  RecordProperty("usage", figures);
  ASSERT_PLAYED(run);
  ASSERT_GT(idle_.threads, 0);
  EXPECT_LE(peak_.threads, idle_.threads + kThreadsAbove) << figures;
  EXPECT_LE(peak_.descriptors, idle_.descriptors + kDescriptorsAbove) << figures;
  EXPECT_EQ(run.match({{"kind", "response"}, {"method", "STOP"}}).size(),
            static_cast<size_t>(kRuns));
  for (const json& event : events(run)) {
    EXPECT_EQ(event["request_id"], 1000) << "a stopped SPEAK ended: " << event.dump();
  }
  auto other = events(run, {{"request_id", 1000}});
  ASSERT_EQ(other.size(), 1u) << run.dump();
  EXPECT_EQ(other[0]["completion_cause"], 0);
  EXPECT_EQ(count_lines(run.log, "connect failed"), 0u);
  EXPECT_EQ(count_lines(run.log, "Too many open files"), 0u);
  // Every run of a that took the START reply (all but b's one) was
  // cancelled with END.
  const size_t started = run.log_lines("\"resp_type\": \"START\"").size();
  ASSERT_GT(started, 1u);
  const size_t acknowledged = started - 1;
  // The stub has read all that came before each connection's end.
  EXPECT_TRUE(nemra_test::wait_until(
      [&] { return synth_events({{"event", "closed"}}).size() >= static_cast<size_t>(kRuns + 1); },
      std::chrono::milliseconds(20000)));
  EXPECT_EQ(count_lines(run.log, "Send cmd STOP"), acknowledged);
  EXPECT_EQ(synth_events({{"data", R"({"command":"END"})"}}).size(), acknowledged);
  EXPECT_EQ(count_lines(run.log, "Leave [task_run]"), static_cast<size_t>(kRuns + 1));
}

TEST_F(SynthRequests, OtherMethodsAreAnsweredAtOnce) {
  ScenarioRun run = play("other_methods");
  ASSERT_PLAYED(run);
  for (int id : {1, 2}) {
    SCOPED_TRACE(id);
    auto found = run.match({{"kind", "response"}, {"request_id", id}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["status_code"], 200);
    EXPECT_EQ(found[0]["request_state"], "COMPLETE");
  }
}

// The server's failures: an event that cannot be created leaves the SPEAK
// active until STOP; without resource header data the SPEAK-COMPLETE has no
// Completion-Cause and GET-PARAMS returns nothing; refused messages change
// nothing in the plug-in.
TEST_F(SynthRequests, EventCannotBeCreated) {
  ScenarioRun run = play("event_create_fails", {"--fail-event-create"});
  ASSERT_PLAYED(run);
  EXPECT_TRUE(events(run).empty());
  expect_stopped(run, 2);
}

TEST_F(SynthRequests, NoResourceHeaderData) {
  ScenarioRun run = play("resource_header_fails", {"--fail-resource-header"});
  ASSERT_PLAYED(run);
  auto complete = events(run);
  ASSERT_EQ(complete.size(), 1u) << run.dump();
  EXPECT_FALSE(complete[0].contains("completion_cause")) << complete[0].dump();
  EXPECT_EQ(complete[0]["request_state"], "COMPLETE");
}

TEST_F(SynthRequests, MessagesRefusedByTheServer) {
  ScenarioRun run = play("message_send_fails", {"--fail-message-send"});
  ASSERT_PLAYED(run);
  EXPECT_TRUE(run.match({{"kind", "response"}}).empty());
  EXPECT_TRUE(run.match({{"kind", "event"}}).empty());
  // IN-PROGRESS and SPEAK-COMPLETE of the first SPEAK, STOP's response, the
  // second SPEAK's IN-PROGRESS: each offered once.
  EXPECT_EQ(run.match({{"kind", "send-refused"}, {"request_id", 1}}).size(), 2u) << run.dump();
  EXPECT_EQ(run.match({{"kind", "send-refused"}, {"request_id", 2}}).size(), 1u) << run.dump();
  EXPECT_EQ(run.match({{"kind", "send-refused"}, {"request_id", 3}}).size(), 1u) << run.dump();
  EXPECT_EQ(count_lines(run.log, "=> SYNTH_DONE"), 1u);
  EXPECT_EQ(count_lines(run.log, "Leave [task_run]"), 2u);
}

}  // namespace
