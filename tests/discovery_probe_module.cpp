// A module holding the discovery code and its dependencies, loaded and
// unloaded by test_discovery to check that unloading stops the refresh thread.
#include "discovery.h"
#include "plugin_config.h"

// Configures "standalone" mode against iam_url with tokens that are renewed on
// every pass, and starts the refresh thread.
extern "C" __attribute__((visibility("default"))) void nemra_probe_start(const char* iam_url) {
  PluginConfig* config = PluginConfig::Param();
  config->set("server.mode", "standalone");
  config->set("standalone.iam_addr", iam_url);
  config->set("standalone.user_name", "probe");
  config->set("standalone.user_password", "probe-password");
  config->set("standalone.user_domain_name", "Default");
  config->set("standalone.scope_project_name", "tts");
  config->set("standalone.token_expire", 0);
  Discovery::run();
}
