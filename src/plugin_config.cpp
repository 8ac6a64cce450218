#include "plugin_config.h"

#include <cpptoml.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "synth_log.h"
#include "utils.h"

namespace {

// The string keys read from the file, in load order, with the one integer key
// and the script path placed where they belong. The optional keys (the audio
// capture's settings) are stored only when the file has them.
enum class KeyKind { kString, kInt, kScript, kOptionalString, kOptionalScript };
struct ConfigKey {
  const char* name;
  KeyKind kind;
};
constexpr ConfigKey kFileKeys[] = {
    {"server.mode", KeyKind::kString},
    {"standalone.iam_addr", KeyKind::kString},
    {"standalone.user_name", KeyKind::kString},
    {"standalone.user_password", KeyKind::kString},
    {"standalone.user_domain_name", KeyKind::kString},
    {"standalone.scope_project_name", KeyKind::kString},
    {"standalone.token_expire", KeyKind::kInt},
    {"standalone.quon_addr", KeyKind::kString},
    {"tts.params.adjust_script", KeyKind::kScript},
    {"tts.params.default", KeyKind::kString},
    {"save.audio.format", KeyKind::kOptionalString},
    {"save.audio.basedir", KeyKind::kOptionalString},
    {"save.audio.filename_script", KeyKind::kOptionalScript},
};

// The whole text of a script (the adjustment or the file-name script); empty
// (and an error line) when it cannot be read.
std::string read_script(const std::string& configured) {
  std::ifstream in(get_abs_path(configured), std::ios::binary);
  SYNTH_LOG(APT_PRIO_DEBUG, "=> script:[%s]", configured.c_str());
  if (configured.empty() || !in.is_open()) {
    SYNTH_LOG(APT_PRIO_ERROR, "=> script:[%s] read failed", configured.c_str());
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

[[noreturn]] void fail_load(const char* reason) {
  static const char kHeadline[] = "配置文件加载失败\r\n";
  fwrite(kHeadline, 1, sizeof(kHeadline) - 1, stderr);
  fprintf(stderr, "=>\t[%s]\r\n", reason);
  fflush(stderr);
  exit(1);
}

}  // namespace

PluginConfig* PluginConfig::Param() {
  static PluginConfig instance;
  return &instance;
}

bool PluginConfig::init() {
  if (chdir(get_abs_path("bin").c_str()) != 0) {
    // Relative paths then resolve against the server's own working directory.
  }
  const std::string prefix = get_dll_path() + "../conf/";
  const std::string exe = get_exe_name();
  PluginConfig* config = Param();
  config->invoke(prefix + exe + ".toml");
  config->dup();
  config->set("unimrcp_config_file", prefix + exe + ".xml");
  return true;
}

bool PluginConfig::invoke(std::string path) {
  try {
    SYNTH_LOG(APT_PRIO_DEBUG, "=> load config [%s]", path.c_str());
    std::shared_ptr<cpptoml::table> root = cpptoml::parse_file(path);
    for (const ConfigKey& key : kFileKeys) {
      const bool optional =
          key.kind == KeyKind::kOptionalString || key.kind == KeyKind::kOptionalScript;
      if (optional && !root->contains_qualified(key.name)) continue;
      switch (key.kind) {
        case KeyKind::kOptionalString:
        case KeyKind::kString:
          set(key.name, *root->get_qualified_as<std::string>(key.name));
          break;
        case KeyKind::kScript:
        case KeyKind::kOptionalScript:
          set(key.name, read_script(*root->get_qualified_as<std::string>(key.name)));
          break;
        case KeyKind::kInt: {
          // Absent or not an integer: stored as the empty text (reads as 0).
          cpptoml::option<int> value = root->get_qualified_as<int>(key.name);
          set(key.name, value ? std::to_string(*value) : std::string());
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    fail_load(e.what());
  }
  return true;
}

void PluginConfig::dup() {
  for (const auto& [name, value] : kv_map()) {
    if (value.find("function") != std::string::npos) continue;
    if (name.find("secret") != std::string::npos) continue;
    if (name == "standalone.user_password") continue;
    SYNTH_LOG(APT_PRIO_INFO, "%s => \t %s", name.c_str(), value.c_str());
  }
}
