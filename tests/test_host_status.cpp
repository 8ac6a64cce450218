// The status service through the test host: the host's status-start and
// status-stop steps start and stop the service inside the loaded plug-in, and
// the test talks to it over loopback between the host's steps (scenario
// files in tests/scenarios/, played by the scenario driver, whose "http" steps
// send the requests).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "host_tree.h"
#include "scenario_driver.h"
#include "test_http_support.h"

namespace {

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
    EXPECT_EQ(run.log_lines("=>read server xml [").size(), c.xml.empty() ? 5u : 0u) << run.log;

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

}  // namespace
