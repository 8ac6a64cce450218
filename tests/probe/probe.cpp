// Test probe: the plug-in's path, configuration and discovery units built
// into a loadable module of their own, with C entry points that hand their
// results to a test. Loaded from a temporary server tree like the plug-in
// itself, and unloaded by the tests that check what unloading does.
#include <string>

#include "discovery.h"
#include "plugin_config.h"
#include "utils.h"

#define PROBE_API extern "C" __attribute__((visibility("default")))

namespace {
thread_local std::string result;
const char* keep(std::string text) {
  result = std::move(text);
  return result.c_str();
}
}  // namespace

PROBE_API const char* probe_dll_path() { return keep(get_dll_path()); }
PROBE_API const char* probe_abs_path(const char* path) { return keep(get_abs_path(path)); }
PROBE_API const char* probe_exe_name() { return keep(get_exe_name()); }
PROBE_API void probe_make_parent_dir(const char* path) { make_parent_dir(path); }
PROBE_API void* probe_parent_pool() { return parent_pool(); }
PROBE_API int probe_config_init() { return PluginConfig::init() ? 1 : 0; }
PROBE_API const char* probe_config_get(const char* key) {
  return keep(PluginConfig::Param()->get(key).to_string());
}

// Configures "standalone" mode against iam_url with tokens that are renewed on
// every pass, and starts the refresh thread.
PROBE_API void probe_discovery_start(const char* iam_url) {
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
