// The plug-in as the server sees it: entry points, log source, engine task
// and channels. In-process checks load the module directly; the others run
// the test host in a temporary server tree.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <standin_host.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "host_tree.h"

namespace {

using nlohmann::json;

const char kConfig[] = "[server]\nmode = \"off\"\n";

class PluginModule : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(NEMRA_BINARY_DIR "/src/libnemrasynth.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
  }
  void* handle_ = nullptr;
};

TEST_F(PluginModule, ExportsEntryPointsAndVersion) {
  for (const char* name : {"mrcp_plugin_create", "mrcp_plugin_logger_set",
                           "mrcp_plugin_log_source_set", "mrcp_plugin_version", "SYNTH_PLUGIN"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(dlsym(handle_, name), nullptr);
  }
  auto* version = static_cast<mrcp_plugin_version_t*>(dlsym(handle_, "mrcp_plugin_version"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->major, 1);
  EXPECT_EQ(version->minor, 7);
  EXPECT_EQ(version->patch, 0);
  EXPECT_EQ(version->is_dev, 0);
}

TEST_F(PluginModule, LogSourceIsTheDefaultUntilTheServerAssignsOne) {
  auto** source = static_cast<apt_log_source_t**>(dlsym(handle_, "SYNTH_PLUGIN"));
  auto source_set =
      reinterpret_cast<mrcp_plugin_log_source_set_f>(dlsym(handle_, "mrcp_plugin_log_source_set"));
  auto logger_set =
      reinterpret_cast<mrcp_plugin_logger_set_f>(dlsym(handle_, "mrcp_plugin_logger_set"));
  ASSERT_TRUE(source && source_set && logger_set);
  EXPECT_EQ(*source, &def_log_source);

  FILE* out = std::tmpfile();
  apt_logger_t* logger = standin_logger_create(out);
  EXPECT_TRUE(logger_set(logger));
  apt_log_source_t server_default = {"SERVER", APT_PRIO_NOTICE};
  // The server has no "SYNTH-PLUGIN" source yet: the default stays.
  EXPECT_FALSE(source_set(&server_default));
  EXPECT_EQ(*source, &def_log_source);
  EXPECT_EQ(def_log_source.priority, APT_PRIO_NOTICE);

  apt_log_source_t* own = standin_logger_source_add(logger, "SYNTH-PLUGIN", APT_PRIO_WARNING);
  EXPECT_TRUE(source_set(&server_default));
  EXPECT_EQ(*source, own);

  apt_log_instance_set(nullptr);
  standin_logger_destroy(logger);
  std::fclose(out);
}

TEST(EngineTest, ChannelsOfferOnlyLpcmOnASourceStream) {
  HostTree tree;
  tree.write_config(kConfig);
  HostRun run = tree.run(R"({"op":"open","channel":"a"}
{"op":"open","channel":"b"}
{"op":"close","channel":"a"}
{"op":"close","channel":"b"}
)");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.match({{"kind", "loaded"}}).at(0)["version"], json({1, 7, 0, 0}));
  auto created = run.match({{"kind", "channel-create"}, {"status", true}});
  ASSERT_EQ(created.size(), 2u);
  for (const json& line : created) {
    SCOPED_TRACE(line.dump());
    EXPECT_EQ(line["direction"], "source");
    EXPECT_EQ(line["codecs"], json::parse(R"([{"name":"LPCM","rates":[8000,16000]}])"));
  }
  EXPECT_EQ(run.match({{"kind", "channel-open"}, {"status", true}}).size(), 2u);
  EXPECT_EQ(run.match({{"kind", "channel-close"}}).size(), 2u);
  EXPECT_EQ(run.match({{"kind", "engine-open"}, {"status", true}}).size(), 1u);
  EXPECT_EQ(run.match({{"kind", "engine-close"}}).size(), 1u);
  // After the server assigned it, the plug-in logs through its own source.
  EXPECT_FALSE(run.log_lines("[SYNTH-PLUGIN] plugin_config.cpp").empty());
  EXPECT_TRUE(run.log_lines("[DEFAULT]").empty());
}

// Requests queued for two channels before the engine task runs are answered
// strictly in the order they were posted.
TEST(EngineTest, RequestsOfTwoChannelsHandledInArrivalOrder) {
  HostTree tree;
  tree.write_config(kConfig);
  std::string scenario =
      "{\"op\":\"open\",\"channel\":\"a\",\"wait\":false,\"timeout_ms\":1}\n"
      "{\"op\":\"open\",\"channel\":\"b\",\"wait\":false,\"timeout_ms\":1}\n";
  const char* methods[] = {"SET-PARAMS", "PAUSE", "RESUME", "CONTROL", "DEFINE-LEXICON"};
  for (int i = 1; i <= 20; ++i) {
    scenario += json({{"op", "request"},
                      {"channel", i % 2 ? "a" : "b"},
                      {"method", methods[i % 5]},
                      {"id", i}})
                    .dump() +
                "\n";
  }
  scenario += "{\"op\":\"engine-open\"}\n";
  scenario += "{\"op\":\"expect\",\"match\":{\"kind\":\"response\",\"request_id\":20}}\n";
  HostRun run = tree.run(scenario, {"--defer-engine-open"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::vector<int> order;
  for (const json& line : run.match({{"kind", "response"}})) order.push_back(line["request_id"]);
  std::vector<int> expected;
  for (int i = 1; i <= 20; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  // Both channel opens were answered before any request.
  auto first_response = std::find_if(run.lines.begin(), run.lines.end(),
                                     [](const json& l) { return l["kind"] == "response"; });
  EXPECT_EQ(std::count_if(run.lines.begin(), first_response,
                          [](const json& l) { return l["kind"] == "channel-open"; }),
            2);
}

TEST(EngineTest, ChannelMethodsReturnFalseWhenNoTaskMessageIsFree) {
  HostTree tree;
  tree.write_config(kConfig);
  HostRun run = tree.run(R"({"op":"open","channel":"a","wait":false,"timeout_ms":1}
{"op":"request","channel":"a","method":"PAUSE","id":1}
{"op":"request","channel":"a","method":"RESUME","id":2}
{"op":"engine-open"}
{"op":"expect","match":{"kind":"response","request_id":1}}
{"op":"request","channel":"a","method":"RESUME","id":3}
{"op":"expect","match":{"kind":"response","request_id":3}}
)",
                         {"--defer-engine-open", "--msg-limit", "2"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.match({{"kind", "post"}, {"request_id", 1}, {"result", true}}).size(), 1u);
  EXPECT_EQ(run.match({{"kind", "post"}, {"request_id", 2}, {"result", false}}).size(), 1u);
  EXPECT_TRUE(run.match({{"kind", "response"}, {"request_id", 2}}).empty());
  // Handled messages go back to the pool.
  EXPECT_EQ(run.match({{"kind", "post"}, {"request_id", 3}, {"result", true}}).size(), 1u);
}

TEST(EngineTest, NoEngineWhenTheTaskCannotBeCreated) {
  HostTree tree;  // no configuration file: loading it would end the process
  HostRun run = tree.run("", {"--fail-task-create"});
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.match({{"kind", "created"}, {"engine", false}}).size(), 1u);
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_TRUE(run.log_lines("load config").empty());
}

}  // namespace
