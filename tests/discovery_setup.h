// Discovery of this process pointed at loopback stubs, for the tests that run
// synthesis sessions in-process.
//
// Call on the test's thread. Discovery starts once per process and copies the
// service address only every 5 s, so a process uses one address for its life;
// the stubs must outlive every session that the process makes.
#ifndef NEMRA_TESTS_DISCOVERY_SETUP_H
#define NEMRA_TESTS_DISCOVERY_SETUP_H

#include <chrono>
#include <string>

#include "discovery.h"
#include "plugin_config.h"
#include "test_support.h"

namespace nemra_test {

// Sets "standalone" mode with the identity stub's token route and url as the
// service address, starts discovery and waits until it hands out both that
// address and a token; false when it did not within wait.
inline bool start_discovery(const PythonStub& identity, const std::string& url,
                            std::chrono::milliseconds wait) {
  PluginConfig* config = PluginConfig::Param();
  config->set("server.mode", "standalone");
  config->set("standalone.iam_addr", identity.url("/v3/auth/tokens"));
  config->set("standalone.user_name", "alice");
  config->set("standalone.user_password", "pw");
  config->set("standalone.user_domain_name", "Default");
  config->set("standalone.scope_project_name", "tts");
  config->set("standalone.token_expire", 3600);
  config->set("standalone.quon_addr", url);
  Discovery::run();
  return wait_until(
      [&url] {
        return Discovery::api_addr() == url && Discovery::sys_headers().count("X-Auth-Token");
      },
      wait);
}

}  // namespace nemra_test

#endif  // NEMRA_TESTS_DISCOVERY_SETUP_H
