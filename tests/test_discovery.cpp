// The refresh thread starts once per process, so every test here runs in a
// process of its own (rerun_in_fresh_process). Passes are 5 s apart; the tests
// wait for them with generous bounds.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "discovery.h"
#include "host_tree.h"
#include "plugin_config.h"
#include "synth_log.h"
#include "test_support.h"

namespace {

using nemra_test::LogCapture;
using nemra_test::PythonStub;
using nemra_test::wait_until;
using std::chrono::seconds;

const char kStub[] = "testhost/stubs/identity_stub.py";
const char kPassword[] = "pw-Secret-42";
// A pass starts within 5 s of the previous one ending, a token request takes
// at most 5 s: one pass always fits in this bound, with room for a busy machine.
constexpr seconds kOnePass(12);

struct Creds {
  std::string user = "alice";
  std::string password = kPassword;
  std::string domain = "Default";
  std::string project = "tts";
};

void configure(const std::string& iam_url, int token_expire, const Creds& creds = Creds(),
               const std::string& mode = "standalone") {
  PluginConfig* config = PluginConfig::Param();
  config->set("server.mode", mode);
  config->set("standalone.iam_addr", iam_url);
  config->set("standalone.user_name", creds.user);
  config->set("standalone.user_password", creds.password);
  config->set("standalone.user_domain_name", creds.domain);
  config->set("standalone.scope_project_name", creds.project);
  config->set("standalone.token_expire", token_expire);
  config->set("standalone.quon_addr", "ws://127.0.0.1:9/v10/tts");
}

int token_requests(const PythonStub& stub) {
  return std::atoi(nemra_test::http_get(stub.port(), "/control/count").c_str());
}

void set_mode(const PythonStub& stub, const std::string& mode, int delay_s = 8) {
  ASSERT_EQ(nemra_test::http_get(stub.port(),
                                 "/control/mode?set=" + mode + "&delay=" + std::to_string(delay_s)),
            mode + "\n");
}

std::string current_token() {
  auto headers = Discovery::sys_headers();
  auto it = headers.find("X-Auth-Token");
  return it == headers.end() ? "" : it->second;
}

bool requests_reach(const PythonStub& stub, int n) {
  return wait_until([&] { return token_requests(stub) >= n; }, kOnePass);
}

std::string iam_line(const std::string& url) { return "=> IAM_ADDR:[" + url + "]:"; }

class DiscoveryTest : public ::testing::Test {
 protected:
  // True in the process that only starts the test's own process; there the
  // test body returns at once.
  bool runs_elsewhere() {
    if (nemra_test::rerun_in_fresh_process()) return true;
    log_ = std::make_unique<LogCapture>(&SYNTH_PLUGIN);
    stub_ = std::make_unique<PythonStub>(kStub);
    EXPECT_NE(stub_->port(), 0) << "the stub did not start";
    return false;
  }
  std::string iam_url() const { return stub_->url("/v3/auth/tokens"); }

  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<PythonStub> stub_;
};

TEST_F(DiscoveryTest, TokenAtFirstPassKeptWhileFreshRenewedOnForceScan) {
  if (runs_elsewhere()) return;
  configure(iam_url(), 3600);
  Discovery::run();
  Discovery::run();  // a second call starts nothing
  ASSERT_TRUE(requests_reach(*stub_, 1));
  EXPECT_EQ(current_token(), "tok-1");
  EXPECT_EQ(Discovery::api_addr(), "ws://127.0.0.1:9/v10/tts");
  EXPECT_EQ(Discovery::sys_addr(), iam_url());

  // A later pass copies the settings again but leaves a fresh token alone.
  PluginConfig::Param()->set("standalone.quon_addr", "wss://127.0.0.1:9/second");
  ASSERT_TRUE(
      wait_until([] { return Discovery::api_addr() == "wss://127.0.0.1:9/second"; }, kOnePass));
  EXPECT_EQ(token_requests(*stub_), 1);

  Discovery::force_scan();
  ASSERT_TRUE(requests_reach(*stub_, 2));
  EXPECT_EQ(current_token(), "tok-2");
  EXPECT_EQ(token_requests(*stub_), 2);
}

TEST_F(DiscoveryTest, TokenRenewedOnceExpired) {
  if (runs_elsewhere()) return;
  configure(iam_url(), 1);
  Discovery::run();
  ASSERT_TRUE(requests_reach(*stub_, 1));
  EXPECT_EQ(current_token(), "tok-1");
  ASSERT_TRUE(requests_reach(*stub_, 2));
  EXPECT_EQ(current_token(), "tok-2");
}

TEST_F(DiscoveryTest, OtherModeCopiesNothingAndRequestsNothing) {
  if (runs_elsewhere()) return;
  configure(iam_url(), 3600, Creds(), "Standalone");
  Discovery::run();
  // Nothing copied: every pass asks an empty URL, which fails.
  ASSERT_TRUE(wait_until([&] { return log_->count(iam_line("")) >= 1; }, kOnePass)) << log_->text();
  EXPECT_EQ(token_requests(*stub_), 0);
  EXPECT_EQ(Discovery::api_addr(), "");
  EXPECT_TRUE(Discovery::sys_headers().empty());
  EXPECT_EQ(Discovery::api_uri("v1"), "/v10/tts/synth/v1/stream?appkey=");
}

TEST_F(DiscoveryTest, BodyIsThePasswordDocumentByteForByte) {
  if (runs_elsewhere()) return;
  configure(iam_url(), 3600);
  Discovery::run();
  ASSERT_TRUE(requests_reach(*stub_, 1));
  auto last = nlohmann::json::parse(nemra_test::http_get(stub_->port(), "/control/last"));
  EXPECT_EQ(last["body"],
            R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"alice",)"
            R"("password":"pw-Secret-42","domain":{"name":"Default"}}}},)"
            R"("scope":{"project":{"name":"tts"}}}})");
  EXPECT_EQ(last["content_type"], "application/json;charset=UTF-8");
}

// Quotes and backslashes in the credentials stay inside their strings: the
// service still sees exactly the password document, with the values intact.
TEST_F(DiscoveryTest, SpecialCharactersInCredentialsAreEscaped) {
  if (runs_elsewhere()) return;
  Creds creds;
  creds.user = R"(al"ice\)";
  creds.password = R"(p","x":"y\)";
  creds.domain = "Dom\\ain\n";
  creds.project = R"("},"evil":{")";
  configure(iam_url(), 3600, creds);
  Discovery::run();
  ASSERT_TRUE(requests_reach(*stub_, 1));
  EXPECT_EQ(current_token(), "tok-1") << "the service refused the document";
  auto last = nlohmann::json::parse(nemra_test::http_get(stub_->port(), "/control/last"));
  auto body = nlohmann::json::parse(last["body"].get<std::string>());
  auto user = body["auth"]["identity"]["password"]["user"];
  EXPECT_EQ(user["name"], creds.user);
  EXPECT_EQ(user["password"], creds.password);
  EXPECT_EQ(user["domain"]["name"], creds.domain);
  EXPECT_EQ(body["auth"]["scope"]["project"]["name"], creds.project);
  EXPECT_EQ(body["auth"].size(), 2u);
}

TEST_F(DiscoveryTest, CredentialsThatAreNotUtf8AreNotSent) {
  if (runs_elsewhere()) return;
  Creds creds;
  creds.password = "pw-\xff\xfe";
  configure(iam_url(), 3600, creds);
  Discovery::run();
  ASSERT_TRUE(wait_until([&] { return log_->count(iam_line(iam_url())) >= 1; }, kOnePass));
  EXPECT_NE(log_->text().find("the credentials are not UTF-8 text"), std::string::npos)
      << log_->text();
  EXPECT_EQ(log_->text().find("pw-\xff"), std::string::npos);
  EXPECT_EQ(token_requests(*stub_), 0);
}

// A token requested on the caller's thread, as after a handshake refused with
// 401: each failure is logged without the password and changes nothing; a
// success fills only the caller's map.
TEST_F(DiscoveryTest, TokenOnTheSpotFailuresAndSuccess) {
  if (runs_elsewhere()) return;
  configure(iam_url(), 3600);
  Discovery::run();
  ASSERT_TRUE(requests_reach(*stub_, 1));
  ASSERT_EQ(current_token(), "tok-1");

  const struct {
    const char* mode;
    std::string reason;
  } cases[] = {
      {"401", "no X-Subject-Token header in the reply"},
      {"500", "no X-Subject-Token header in the reply"},
      {"noheader", "no X-Subject-Token header in the reply"},
      {"slow", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    set_mode(*stub_, c.mode, 7);
    LogCapture log;
    Discovery::Headers headers{{"Other", "kept"}};
    Discovery::get_temp_header(headers);
    EXPECT_EQ(headers, (Discovery::Headers{{"Other", "kept"}}));
    EXPECT_EQ(log.count(iam_line(iam_url()) + c.reason), 1u) << log.text();
    EXPECT_EQ(log.text().find(kPassword), std::string::npos);
    EXPECT_EQ(current_token(), "tok-1");
  }

  set_mode(*stub_, "ok");
  Discovery::Headers headers{{"Other", "kept"}};
  Discovery::get_temp_header(headers);
  EXPECT_EQ(headers["Other"], "kept");
  EXPECT_EQ(headers["X-Auth-Token"].rfind("tok-", 0), 0u);
  EXPECT_NE(headers["X-Auth-Token"], "tok-1");
  EXPECT_EQ(current_token(), "tok-1") << "the thread's token changed";
}

TEST_F(DiscoveryTest, ServiceDownIsRetriedEveryPass) {
  if (runs_elsewhere()) return;
  std::string down = "http://127.0.0.1:" + std::to_string(nemra_test::closed_port()) + "/v3";
  configure(down, 3600);
  Discovery::run();
  std::string line = iam_line(down) + curl_easy_strerror(CURLE_COULDNT_CONNECT);
  ASSERT_TRUE(wait_until([&] { return log_->count(line) >= 1; }, kOnePass)) << log_->text();
  EXPECT_TRUE(Discovery::sys_headers().empty());
  ASSERT_TRUE(wait_until([&] { return log_->count(line) >= 2; }, kOnePass)) << log_->text();

  // Once the service is reachable, the next pass gets a token.
  PluginConfig::Param()->set("standalone.iam_addr", iam_url());
  ASSERT_TRUE(requests_reach(*stub_, 1));
  EXPECT_EQ(current_token(), "tok-1");
  EXPECT_EQ(log_->text().find(kPassword), std::string::npos);
}

TEST_F(DiscoveryTest, RefusedRenewalKeepsTokenAndIsRetried) {
  if (runs_elsewhere()) return;
  configure(iam_url(), 3600);
  Discovery::run();
  ASSERT_TRUE(requests_reach(*stub_, 1));
  set_mode(*stub_, "401");
  Discovery::force_scan();
  std::string line = iam_line(iam_url()) + "no X-Subject-Token header in the reply";
  ASSERT_TRUE(wait_until([&] { return log_->count(line) >= 1; }, kOnePass)) << log_->text();
  EXPECT_EQ(current_token(), "tok-1");

  set_mode(*stub_, "ok");  // no force_scan: the failure itself asks for a retry
  ASSERT_TRUE(requests_reach(*stub_, 3));
  EXPECT_EQ(current_token(), "tok-3");
  EXPECT_EQ(log_->text().find(kPassword), std::string::npos);
}

// A connecting thread that reads while a request is in progress waits for it
// and gets the new token, not the one about to be replaced.
TEST_F(DiscoveryTest, ReaderWaitsForRequestInProgress) {
  if (runs_elsewhere()) return;
  configure(iam_url(), 3600);
  Discovery::run();
  ASSERT_TRUE(requests_reach(*stub_, 1));
  set_mode(*stub_, "slow", 2);
  Discovery::force_scan();
  ASSERT_TRUE(requests_reach(*stub_, 2));  // the service is now holding the reply back
  EXPECT_EQ(current_token(), "tok-2");
}

// Unloading the library while its refresh thread is alive, idle or in the
// middle of a token request: the thread is stopped before anything it uses is
// destroyed, the library really goes, and the process runs on.
TEST_F(DiscoveryTest, UnloadWithThreadAlive) {
  if (runs_elsewhere()) return;
  using Start = void (*)(const char*);
  auto load = [] { return dlopen(NEMRA_DISCOVERY_PROBE, RTLD_NOW | RTLD_LOCAL); };
  auto still_loaded = [] { return dlopen(NEMRA_DISCOVERY_PROBE, RTLD_NOW | RTLD_NOLOAD); };

  // Mid-request: dlclose waits for the reply.
  set_mode(*stub_, "slow", 2);
  void* module = load();
  ASSERT_NE(module, nullptr) << dlerror();
  auto start = reinterpret_cast<Start>(dlsym(module, "probe_discovery_start"));
  ASSERT_NE(start, nullptr);
  start(iam_url().c_str());
  ASSERT_TRUE(requests_reach(*stub_, 1));
  EXPECT_EQ(dlclose(module), 0);
  EXPECT_EQ(still_loaded(), nullptr) << "the module was not unloaded";

  // Idle between passes. The thread would ask again every pass (expiry 0).
  set_mode(*stub_, "ok");
  module = load();
  ASSERT_NE(module, nullptr) << dlerror();
  start = reinterpret_cast<Start>(dlsym(module, "probe_discovery_start"));
  start(iam_url().c_str());
  ASSERT_TRUE(requests_reach(*stub_, 2));
  EXPECT_EQ(dlclose(module), 0);
  EXPECT_EQ(still_loaded(), nullptr) << "the module was not unloaded";

  // A thread left running would request again within one pass, from unmapped
  // code.
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(token_requests(*stub_), 2);
}

// The same through the test host with the real plug-in: mrcp_plugin_create
// starts the thread, the host's unload step dlcloses the plug-in while the
// thread is idle or waiting for the identity service, and the host goes on
// running. Exactly one request is expected: the first pass always runs, and a
// thread that outlived the unload would ask again at its next pass.
void unload_through_host(const std::string& stub_mode) {
  PythonStub stub(kStub);
  ASSERT_NE(stub.port(), 0);
  set_mode(stub, stub_mode, 2);
  HostTree tree;
  tree.write_config("[server]\nmode = \"standalone\"\n[standalone]\niam_addr = \"" +
                    stub.url("/v3/auth/tokens") + "\"\nuser_name = \"u\"\nuser_password = \"" +
                    kPassword +
                    "\"\nuser_domain_name = \"d\"\nscope_project_name = \"p\"\n"
                    "token_expire = 0\nquon_addr = \"ws://127.0.0.1:9/\"\n");
  HostRun run = tree.run(R"({"op":"wait","ms":1000}
{"op":"unload"}
{"op":"wait","ms":6000}
)");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.match({{"kind", "unloaded"}}).size(), 1u);
  EXPECT_EQ(token_requests(stub), 1);
  EXPECT_EQ(run.log.find(kPassword), std::string::npos);
}

TEST(DiscoveryHost, UnloadWhileThreadIdle) { unload_through_host("ok"); }

TEST(DiscoveryHost, UnloadDuringTokenRequest) { unload_through_host("slow"); }

}  // namespace
