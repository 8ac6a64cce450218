// Loading the configuration file, seen through real processes: the test host
// copied into a temporary server tree loads the plug-in, whose configuration
// is named after the host executable.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "host_tree.h"

namespace {

const char kOpenOnly[] = "";  // a scenario that only loads and unloads

const char kFullConfig[] = R"(
[server]
mode = "standalone"
[standalone]
iam_addr = "http://127.0.0.1:9/v3/auth/tokens"
user_name = "svc-user"
user_password = "pa55-W0rd-never-logged"
user_domain_name = "Default"
scope_project_name = "tts"
token_expire = 3600
quon_addr = "ws://127.0.0.1:9/tts"
[tts.params]
adjust_script = "scripts/adjust.lua"
default = '{"speed":1}'
)";

std::string headline() {
  return std::string(
      "\xe9\x85\x8d\xe7\xbd\xae\xe6\x96\x87\xe4\xbb\xb6\xe5\x8a\xa0\xe8\xbd\xbd\xe5\xa4\xb1\xe8\xb4"
      "\xa5\r\n");
}

TEST(PluginConfigTest, MissingFileEndsTheProcessWithTwoLines) {
  HostTree tree;
  HostRun run = tree.run(kOpenOnly);
  EXPECT_EQ(run.exit_status, 1);
  const std::string path = tree.root + "/plugin/../conf/srvhost.toml";
  EXPECT_EQ(headline().size(), 26u);
  EXPECT_EQ(run.err, headline() + "=>\t[" + path + " could not be opened for parsing]\r\n");
}

TEST(PluginConfigTest, UnusableFilesEndTheProcess) {
  struct Case {
    const char* name;
    const char* toml;
    const char* reason;
  } cases[] = {
      {"token_expire above int", "[standalone]\ntoken_expire = 2147483648\n",
       "T cannot represent the value requested in get"},
      {"token_expire below int", "[standalone]\ntoken_expire = -2147483649\n",
       "T cannot represent the value requested in get"},
      {"not TOML", "[server\nmode = \n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostTree tree;
    tree.write_config(c.toml);
    HostRun run = tree.run(kOpenOnly);
    EXPECT_EQ(run.exit_status, 1);
    ASSERT_EQ(run.err.rfind(headline() + "=>\t[", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - 3), "]\r\n");
  }
}

TEST(PluginConfigTest, LogListsLoadedKeysOnceInNameOrderWithoutSecrets) {
  HostTree tree;
  tree.write_config(kFullConfig);
  tree.write_file("scripts/adjust.lua", "function get_speed() return '1' end\n");
  HostRun run = tree.run(kOpenOnly);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"server.mode", "standalone"},
      {"standalone.iam_addr", "http://127.0.0.1:9/v3/auth/tokens"},
      {"standalone.quon_addr", "ws://127.0.0.1:9/tts"},
      {"standalone.scope_project_name", "tts"},
      {"standalone.token_expire", "3600"},
      {"standalone.user_domain_name", "Default"},
      {"standalone.user_name", "svc-user"},
      {"tts.params.default", "{\"speed\":1}"},
  };
  std::vector<std::pair<std::string, std::string>> logged;
  for (const std::string& line : run.log_lines(" => \t ")) {
    auto at = line.find("plugin_config.cpp:");
    ASSERT_NE(at, std::string::npos) << line;
    std::string text = line.substr(line.find(' ', at) + 1);
    auto sep = text.find(" => \t ");
    logged.emplace_back(text.substr(0, sep), text.substr(sep + 6));
  }
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(run.log.find("pa55-W0rd-never-logged"), std::string::npos);
  EXPECT_EQ(run.log.find("get_speed"), std::string::npos);
  EXPECT_EQ(run.log.find("unimrcp_config_file"), std::string::npos);
  EXPECT_EQ(run.log_lines("[INFO] [SYNTH-PLUGIN] plugin_config.cpp").size(), expected.size());
  EXPECT_EQ(run.log_lines("=> script:[scripts/adjust.lua]").size(), 1u);
  EXPECT_TRUE(run.log_lines("read failed").empty());
}

TEST(PluginConfigTest, WrongTypesAndMissingKeysStoreTheEmptyText) {
  HostTree tree;
  tree.write_config("[server]\nmode = 1\n[standalone]\ntoken_expire = \"3600\"\n");
  HostRun run = tree.run(kOpenOnly);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  for (const char* key :
       {"server.mode", "standalone.token_expire", "standalone.user_name", "tts.params.default"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(run.log_lines(std::string(" ") + key + " => \t ").size(), 1u);
    for (const auto& line : run.log_lines(std::string(" ") + key + " => \t "))
      EXPECT_EQ(line.substr(line.size() - 5), "=> \t ") << line;
  }
  // No script configured: its empty path is reported and loading goes on.
  EXPECT_EQ(run.log_lines("[ERROR] [SYNTH-PLUGIN] plugin_config.cpp").size(), 1u);
  EXPECT_EQ(run.log_lines("=> script:[] read failed").size(), 1u);
}

TEST(PluginConfigTest, ScriptWithoutFunctionTextIsLoggedAndReadRelativeToTree) {
  HostTree tree;
  tree.write_config("[tts.params]\nadjust_script = \"scripts/plain.lua\"\n");
  tree.write_file("scripts/plain.lua", "speed = 2");
  HostRun run = tree.run(kOpenOnly);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.log_lines("tts.params.adjust_script => \t speed = 2").size(), 1u) << run.log;
}

// A value of several lines is listed on one line, its line ends escaped; the
// listing's own tab stays.
TEST(PluginConfigTest, ValueOfSeveralLinesIsListedOnOneLine) {
  HostTree tree;
  tree.write_config("[tts.params]\ndefault = '''\n{\n\t\"speed\": 1\n}'''\n");
  HostRun run = tree.run(kOpenOnly);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const auto lines = run.log_lines("tts.params.default => \t ");
  ASSERT_EQ(lines.size(), 1u) << run.log;
  EXPECT_EQ(lines[0].substr(lines[0].find("tts.params.default")),
            "tts.params.default => \t {\\n\\t\"speed\": 1\\n}")
      << run.log;
}

// The configuration map itself, read through the probe module loaded from a
// tree named after this test executable.
TEST(PluginConfigTest, ConfigMapHoldsScriptTextAndServerXmlPath) {
  namespace fs = std::filesystem;
  HostTree tree;  // only its directories are used here
  fs::copy_file(NEMRA_BINARY_DIR "/tests/libnemra_probe.so", tree.root + "/plugin/libprobe.so");
  tree.exe_name = "test_plugin_config";
  tree.write_config(
      "[tts.params]\nadjust_script = \"scripts/adjust.lua\"\n"
      "[standalone]\nuser_password = 'x'\n"
      "[save.audio]\nworking = true\nformat = \"wav\"\nbasedir = \"captures\"\n"
      "filename_script = \"scripts/name.lua\"\n");
  tree.write_file("scripts/adjust.lua", "function get_pitch() return '3' end\n");
  tree.write_file("scripts/name.lua", "function get_file_name() return 'x' end\n");
  const auto cwd = fs::current_path();
  void* handle = dlopen((tree.root + "/plugin/libprobe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto init = reinterpret_cast<int (*)()>(dlsym(handle, "probe_config_init"));
  auto get = reinterpret_cast<const char* (*)(const char*)>(dlsym(handle, "probe_config_get"));
  ASSERT_EQ(init(), 1);
  EXPECT_EQ(fs::current_path(), fs::path(tree.root + "/bin"));
  EXPECT_EQ(std::string(get("unimrcp_config_file")),
            tree.root + "/plugin/../conf/test_plugin_config.xml");
  EXPECT_STREQ(get("tts.params.adjust_script"), "function get_pitch() return '3' end\n");
  EXPECT_STREQ(get("standalone.user_password"), "x");
  EXPECT_STREQ(get("standalone.token_expire"), "");
  // The capture's settings come from the file; its switch only from the
  // status service at run time.
  EXPECT_STREQ(get("save.audio.format"), "wav");
  EXPECT_STREQ(get("save.audio.basedir"), "captures");
  EXPECT_STREQ(get("save.audio.filename_script"), "function get_file_name() return 'x' end\n");
  EXPECT_STREQ(get("save.audio.working"), "");
  // Without a bin directory the working directory stays as it was.
  fs::current_path(cwd);
  fs::remove_all(tree.root + "/bin");
  ASSERT_EQ(init(), 1);
  EXPECT_EQ(fs::current_path(), cwd);
  dlclose(handle);
}

}  // namespace
