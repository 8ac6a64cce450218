// The status service through the test host: the host's status-start and
// status-stop steps start and stop the service inside the loaded plug-in, and
// the test talks to it over loopback between the host's steps (scenario
// files in tests/scenarios/, played by the scenario driver, whose "http" steps
// send the requests).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host_tree.h"
#include "scenario_driver.h"
#include "test_http_support.h"
#include "test_support.h"

namespace {

using nemra_test::PythonStub;
using nlohmann::json;

// Each host process exports the service's counters to a statistics file named
// after its executable: a name of its own for every tree.
std::string fresh_name() {
  static std::atomic<int> serial{0};
  return "sthost" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class HostStatus : public ::testing::Test {
 protected:
  HostStatus() : tree_(fresh_name()) { tree_.write_config("[server]\nmode = \"off\"\n"); }
  ~HostStatus() override {
    std::remove(
        ("/dev/shm/ulvo-mrcp-tts." + std::to_string(geteuid()) + "/" + tree_.exe_name).c_str());
  }

  ScenarioRun play(const std::string& name) {
    return drive(tree_, read_file(NEMRA_SOURCE_DIR "/tests/scenarios/" + name + ".jsonl"), {},
                 nullptr);
  }

  HostTree tree_;
};

// Started by the host, the service answers from inside the plug-in: the
// counters, the server XML of the host tree's conf/ folder (or zeros and a
// warning without one), the log level of the plug-in's own log source.
TEST_F(HostStatus, StartedByTheHostTheServiceAnswersUntilStopped) {
  const std::string kXml =
      "<unimrcpserver>\n<sip-port>8060</sip-port>\n<mrcp-port>1544</mrcp-port>\n"
      "<max-connection-count>120</max-connection-count>\n"
      "<rtp-port-min>5000</rtp-port-min><rtp-port-max>6000</rtp-port-max>\n</unimrcpserver>\n";
  struct Case {
    const char* name;
    std::string xml;  // conf/<host>.xml; none when empty
    const char* info;
  } cases[] = {
      {"with server XML", kXml,
       R"({"log":{"level":"DEBUG"},"max_session_count":120,"mode":"off","ports":[{"name":"sip","port":8060},{"name":"mrcp","port":1544},{"name":"rtp-max","port":6000},{"name":"rtp-min","port":5000}],"save_audio":{"basedir":"","working":false}})"},
      {"without server XML", "",
       R"({"log":{"level":"DEBUG"},"max_session_count":0,"mode":"off","ports":[{"name":"sip","port":0},{"name":"mrcp","port":0},{"name":"rtp-max","port":0},{"name":"rtp-min","port":0}],"save_audio":{"basedir":"","working":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml_path = tree_.root + "/conf/" + tree_.exe_name + ".xml";
    std::remove(xml_path.c_str());
    if (!c.xml.empty()) tree_.write_file("conf/" + tree_.exe_name + ".xml", c.xml);
    ScenarioRun run = play("status_routes");
    ASSERT_TRUE(run.failures.empty()) << run.dump();
    ASSERT_EQ(run.exit_status, 0) << run.dump();
    // The allow-list prints its lines on the host's standard output.
    EXPECT_EQ(run.match({{"kind", "unparsed"}, {"text", "===ip:127.0.0.1"}}).size(), 1u);

    const std::string status = run.replies["status"];
    EXPECT_EQ(status_line(status), "HTTP/1.1 200 OK");
    EXPECT_EQ(pm_test::header_of(status, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(pm_test::header_of(status, "Cache-Control"), "no-store");
    EXPECT_EQ(
        pm_test::body_of(status),
        R"({"mrcp":{"session_active":0,"session_failed":0,"session_max_active":0,"session_requests":0,"session_success":0},"tts":{"session_active":0,"session_failed":0,"session_max_active":0,"session_requests":0,"session_success":0}})");
    EXPECT_EQ(pm_test::body_of(run.replies["info"]), c.info);
    EXPECT_EQ(run.log_lines("=>read server xml [").size(), c.xml.empty() ? 1u : 0u) << run.log;

    // WARNING hides the plug-in's debug lines, DEBUG shows them again.
    for (const char* put : {"quiet", "loud"}) {
      EXPECT_EQ(status_line(run.replies[put]), "HTTP/1.1 200 OK") << run.replies[put];
      EXPECT_EQ(pm_test::body_of(run.replies[put]), "{}");
    }
    EXPECT_EQ(run.log_lines("OnRequest method:GET,uri:/v10/health?mark=before,").size(), 1u);
    EXPECT_EQ(run.log_lines("OnRequest method:GET,uri:/v10/health?mark=hidden,").size(), 0u);
    EXPECT_EQ(run.log_lines("OnRequest method:GET,uri:/v10/health?mark=shown,").size(), 1u);
    EXPECT_EQ(status_line(run.replies["shown"]), "HTTP/1.1 200 OK");

    EXPECT_EQ(run.replies["stopped"], "(no connection)");
  }
}

// The test host that drive() started: the child of this process running the
// tree's bin/<exe_name>; -1 when there is none.
pid_t host_pid(const HostTree& tree) {
  const std::string exe = tree.root + "/bin/" + tree.exe_name;
  pid_t found = -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = read_file(base + "/stat");
    // pid (comm) state ppid ...: comm may hold blanks, so read after its ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != getpid()) continue;
    char target[PATH_MAX];
    const ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == exe) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

// Descriptors process pid has open.
int open_descriptors(pid_t pid) {
  int count = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* fds = opendir(dir.c_str())) {
    while (dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
    closedir(fds);
  }
  return count;
}

// The plug-in synthesizing with the identity and synthesis stubs, the status
// service started by the host.
class HostStatusSpeak : public ::testing::Test {
 protected:
  void SetUp() override {
    iam_ = std::make_unique<PythonStub>("testhost/stubs/identity_stub.py");
    synth_ = std::make_unique<PythonStub>("testhost/stubs/synth_stub.py");
    ASSERT_NE(iam_->port(), 0);
    ASSERT_NE(synth_->port(), 0);
    tree_.write_config(
        "[server]\nmode = \"standalone\"\n"
        "[standalone]\n"
        "iam_addr = \"" + iam_->url("/v3/auth/tokens") + "\"\n"
        "user_name = \"u\"\nuser_password = \"p\"\nuser_domain_name = \"d\"\n"
        "scope_project_name = \"s\"\ntoken_expire = 3600\n"
        "quon_addr = \"ws://127.0.0.1:" + std::to_string(synth_->port()) +
        "/v10/tts/synth/demo/stream\"\n"
        "[tts.params]\ndefault = '{\"voice\":\"demo\"}'\n");
    tree_.write_file("wav/.keep", "");
  }
  ~HostStatusSpeak() override {
    std::remove(
        ("/dev/shm/ulvo-mrcp-tts." + std::to_string(geteuid()) + "/" + tree_.exe_name).c_str());
  }

  int token_requests() const {
    return std::atoi(nemra_test::http_get(iam_->port(), "/control/count").c_str());
  }

  HostTree tree_{fresh_name()};
  std::unique_ptr<PythonStub> iam_;
  std::unique_ptr<PythonStub> synth_;
};

// A connection flood with the host's descriptors limited: the service keeps
// at most its cap of connections open and closes the rest at accept, so the
// SPEAK that comes during the flood still plays. The flood comes from more
// addresses than the cap has shares for, so that the cap itself is reached.
TEST_F(HostStatusSpeak, SpeakPlaysWhileConnectionsFloodTheService) {
  constexpr int kMargin = 64;  // descriptors left for the call
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  const int tokens_before = token_requests();
  std::vector<std::unique_ptr<pm_test::RawClient>> flood;
  int port = 0;
  auto hook = [&](const json& step, std::string* why) {
    const std::string op = step.at("op");
    if (op == "token-wait") {
      if (nemra_test::wait_until([&] { return token_requests() > tokens_before; },
                                 std::chrono::seconds(20))) {
        return true;
      }
      *why = "no token request";
      return false;
    }
    if (op == "flood") {
      port = step.at("port");
      const pid_t pid = host_pid(tree_);
      if (pid < 0) {
        *why = "no test host found";
        return false;
      }
      // The media thread opens the channel's WAV file once the channel is open.
      const std::string wav = tree_.root + "/wav/" + step.at("channel").get<std::string>() + ".wav";
      if (!nemra_test::wait_until([&] { return access(wav.c_str(), F_OK) == 0; },
                                  std::chrono::seconds(10))) {
        *why = "the host did not open " + wav;
        return false;
      }
      const int limit = open_descriptors(pid) + pm::http_max_connections + kMargin;
      rlimit host_limit{};
      if (prlimit(pid, RLIMIT_NOFILE, nullptr, &host_limit) != 0 ||
          host_limit.rlim_max < static_cast<rlim_t>(limit)) {
        *why = "cannot limit the host's descriptors";
        return false;
      }
      host_limit.rlim_cur = static_cast<rlim_t>(limit);
      if (prlimit(pid, RLIMIT_NOFILE, &host_limit, nullptr) != 0) {
        *why = "prlimit failed";
        return false;
      }
      // More connections than the host could hold descriptors for.
      const int addresses =
          2 * pm::http_max_connections / pm::http_max_connections_per_address;
      for (int i = 0; i < limit + kMargin; ++i) {
        const std::string source = "127.0.0." + std::to_string(1 + i % addresses);
        flood.push_back(std::make_unique<pm_test::RawClient>(port, AF_INET, source.c_str()));
        if (!flood.back()->connected()) {
          *why = "flood connection " + std::to_string(i) + " failed";
          return false;
        }
      }
      // Until the host has seen the last one (and closed it).
      flood.back()->closed_by_peer(10000);
      return true;
    }
    if (op == "flood-check") {
      // The first connections are held open and served.
      for (int i = 0; i < 3; ++i) {
        if (!flood[i]->send("GET /v10/health HTTP/1.1\r\n\r\n") ||
            pm_test::body_of(flood[i]->read_reply()) != R"({"health":"NORMAL"})") {
          *why = "flood connection " + std::to_string(i) + " not served";
          return false;
        }
      }
      return true;
    }
    *why = "unknown op";
    return false;
  };
  const rlim_t needed = 2 * (pm::http_max_connections + 4 * kMargin) + 1024;
  if (own.rlim_cur < needed) {
    if (own.rlim_max < needed) GTEST_SKIP() << "needs " << needed << " descriptors";
    rlimit raised = {needed, own.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  ScenarioRun run =
      drive(tree_, read_file(NEMRA_SOURCE_DIR "/tests/scenarios/status_flood_speak.jsonl"), {},
            hook, {"--wav-dir", tree_.root + "/wav"});
  flood.clear();
  ASSERT_TRUE(run.failures.empty()) << run.dump();
  ASSERT_EQ(run.exit_status, 0) << run.dump();
  const auto complete = run.match({{"kind", "event"}, {"method", "SPEAK-COMPLETE"}});
  ASSERT_EQ(complete.size(), 1u) << run.dump();
  EXPECT_EQ(complete[0]["completion_cause"], 0) << run.dump();
  EXPECT_EQ(run.log_lines("Too many open files").size(), 0u) << run.log;
  // The service's audio reached the channel.
  const std::string wav = read_file(tree_.root + "/wav/a.wav");
  EXPECT_NE(wav.find_first_not_of('\0', 44), std::string::npos);
}

// A start the service refuses, and a plug-in without the service: the step
// fails and the host ends with status 3 after its teardown.
TEST(HostStatusStart, RefusedStartFailsTheStep) {
  struct Case {
    const char* name;
    std::string plugin;
    const char* addr;
    json line;
  } cases[] = {
      {"host name",
       NEMRA_BINARY_DIR "/src/libnemrasynth.so",
       "localhost:18080",
       {{"kind", "status-start"}, {"port", 0}}},
      {"no status service",
       NEMRA_FAKE_PLUGIN,
       "127.0.0.1:0",
       {{"kind", "error"}, {"what", "the plug-in has no status service"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostTree tree(fresh_name(), c.plugin);
    tree.write_config("[server]\nmode = \"off\"\n");
    HostRun run = tree.run(json({{"op", "status-start"}, {"addr", c.addr}}).dump() + "\n");
    EXPECT_EQ(run.exit_status, 3) << run.err;
    EXPECT_EQ(run.match(c.line).size(), 1u);
    EXPECT_EQ(run.match({{"kind", "unloaded"}}).size(), 1u);
  }
}

// The service starts once per host process: a second status-start while the
// first runs is refused (port 0, the step fails: exit status 3); one after
// status-stop ends the host with exit status 1.
TEST(HostStatusStart, SecondStartIsRefusedOrEndsTheHost) {
  const json start = {{"op", "status-start"}, {"addr", "127.0.0.1:0"}};
  const json stop = {{"op", "status-stop"}};
  struct Case {
    const char* name;
    std::string scenario;
    int exit_status;
    size_t refused;  // "status-start" lines with port 0
  } cases[] = {
      {"while the first runs", start.dump() + "\n" + start.dump() + "\n", 3, 1},
      {"after status-stop", start.dump() + "\n" + stop.dump() + "\n" + start.dump() + "\n", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostTree tree(fresh_name(), NEMRA_BINARY_DIR "/src/libnemrasynth.so");
    tree.write_config("[server]\nmode = \"off\"\n");
    HostRun run = tree.run(c.scenario);
    std::remove(
        ("/dev/shm/ulvo-mrcp-tts." + std::to_string(geteuid()) + "/" + tree.exe_name).c_str());
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_EQ(run.match({{"kind", "status-start"}, {"port", 0}}).size(), c.refused);
  }
}

}  // namespace
