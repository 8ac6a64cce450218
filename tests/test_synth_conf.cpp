/*
 * Tests SynthConf, which builds the JSON START and END commands for synthesis from request
 * parameters, a JSON default read from PluginConfig, and the functions of a Lua adjustment script;
 * it also tests CGBK's charset conversion. The suite setup installs the log capture and the script
 * before any SynthConf is made, because the first construction fixes the script for the whole
 * process. Each test then resets the default to "{}" and starts a fresh capture. Cases steer the
 * script through parameters named like "t-get-speed", which the script reads as the globals
 * t_get_speed. As "Channel-Id" showing up as Channel_Id also shows, hyphens in parameter names
 * become underscores.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_config.h"
#include "synth_conf.h"
#include "synth_log.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using Map = ParamBase::Map;

// The adjustment script of this whole process (it is read only once). Each
// function runs the Lua chunk held in the parameter of its own name with a
// "t-" in front, so every case says in its parameters what the script does;
// "t-top" runs at the top level and "t-drop" names a function to remove.
const char kScript[] = R"lua(
if t_top then assert(load(t_top))() end
local function run(code) if code then return assert(load(code))() end end
function get_property() return run(t_get_property) end
function get_codepage() return run(t_get_codepage) end
function get_speed() return run(t_get_speed) end
function get_pitch() return run(t_get_pitch) end
function get_volume() return run(t_get_volume) end
if t_drop then _G[t_drop] = nil end
)lua";

const std::string kGbkZhongWen = "\xD6\xD0\xCE\xC4";           // "中文" in GBK
const std::string kUtf8ZhongWen = "\xE4\xB8\xAD\xE6\x96\x87";  // "中文" in UTF-8

// The lines logged since capture began whose priority tag is prio and whose
// message is exactly message.
bool logged(const nemra_test::LogCapture& log, const std::string& prio,
            const std::string& message) {
  // The tag and the message must be in the same line. The message must end that line and follow a
  // blank, so "=> get_speed:1" does not match a line ending in "=> get_speed:12".
  std::istringstream lines(log.text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[" + prio + "]") == std::string::npos) continue;
    // The size check keeps the unsigned start offset of compare from wrapping below zero.
    if (line.size() > message.size() &&
        line.compare(line.size() - message.size() - 1, std::string::npos, " " + message) == 0) {
      return true;
    }
  }
  return false;
}

class SynthConfTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. SYNTH_PLUGIN is pointed at the shared source before any
  // thread logs, and the script is stored before the first SynthConf reads it.
  static void SetUpTestSuite() {
    nemra_test::LogCapture capture(&SYNTH_PLUGIN);
    PluginConfig::Param()->set("tts.params.adjust_script", kScript);
    SynthConf first(std::make_shared<ParamBase>());  // fixes the script for the process
  }

  void SetUp() override {
    // A new capture for each test, so log_ holds only this test's lines.
    log_ = std::make_unique<nemra_test::LogCapture>(&SYNTH_PLUGIN);
    // Tests change the default; resetting it to an empty object keeps one test's default from
    // reaching the next.
    set_default("{}");
  }

  static void set_default(const std::string& text) {
    PluginConfig::Param()->set("tts.params.default", text);
  }

  static std::shared_ptr<ParamBase> make_params(const Map& values) {
    auto params = std::make_shared<ParamBase>();
    params->set(values);
    return params;
  }

  static std::string start(const Map& values) {
    // The SynthConf and its fresh parameter set live only for this call; only the START text comes
    // back.
    SynthConf conf(make_params(values));
    return conf.cmd_start();
  }

  std::unique_ptr<nemra_test::LogCapture> log_;
};

struct StartCase {
  const char* what;
  Map params;
  std::string expected;
};

TEST_F(SynthConfTest, StartCarriesTrimmedTextConvertedToUtf8) {
  // Each case sets the text and the codepage that get_codepage returns. With the default "{}" and
  // no get_property code, the config is {"property":""}. An unknown set, bytes the set refuses, or
  // bytes above 0x7F under the POSIX locale (used when get_codepage is dropped) all give empty
  // text rather than an error.
  const StartCase cases[] = {
      {"leading blanks stay, trailing blank and line end go",
       {{"speak_content", "  hi \r\n"}, {"t-get-codepage", "return 'utf-8'"}},
       R"({"command":"START","config":{"property":""},"text":"  hi"})"},
      {"only blanks and line ends",
       {{"speak_content", " \t\r\n \n"}, {"t-get-codepage", "return 'utf-8'"}},
       R"({"command":"START","config":{"property":""},"text":""})"},
      {"GBK becomes UTF-8, ASCII unchanged",
       {{"speak_content", "a" + kGbkZhongWen + "b"}, {"t-get-codepage", "return 'GBK'"}},
       R"({"command":"START","config":{"property":""},"text":"a)" + kUtf8ZhongWen + R"(b"})"},
      {"text that is not GBK",
       {{"speak_content", "ab\x81"}, {"t-get-codepage", "return 'GBK'"}},
       R"({"command":"START","config":{"property":""},"text":""})"},
      {"capital UTF-8 goes through the converter: valid",
       {{"speak_content", "caf\xC3\xA9"}, {"t-get-codepage", "return 'UTF-8'"}},
       R"({"command":"START","config":{"property":""},"text":"caf)"
       "\xC3\xA9"
       R"("})"},
      {"capital UTF-8 goes through the converter: invalid",
       {{"speak_content", "caf\xC3"}, {"t-get-codepage", "return 'UTF-8'"}},
       R"({"command":"START","config":{"property":""},"text":""})"},
      {"no get_codepage: the POSIX locale passes ASCII",
       {{"speak_content", "plain"}, {"t-drop", "get_codepage"}},
       R"({"command":"START","config":{"property":""},"text":"plain"})"},
      {"no get_codepage: the POSIX locale refuses bytes above 0x7F",
       {{"speak_content", "caf\xC3\xA9"}, {"t-drop", "get_codepage"}},
       R"({"command":"START","config":{"property":""},"text":""})"},
      {"an unknown character set",
       {{"speak_content", "plain"}, {"t-get-codepage", "return 'NO-SUCH-SET'"}},
       R"({"command":"START","config":{"property":""},"text":""})"},
      {"control characters, quotes, DEL and '/'",
       {{"speak_content", std::string("a\tb\0c\x01\b\f\n\"\\/\x7f.", 14)},
        {"t-get-codepage", "return 'utf-8'"}},
       R"({"command":"START","config":{"property":""},"text":"a\tb\u0000c\u0001\b\f\n\"\\/)"
       "\x7f"
       R"(."})"},
      {"property and script values in the configuration",
       {{"speak_content", "hi"},
        {"Channel-Id", "ch7"},
        {"t-get-property", "return 'voice-' .. Channel_Id"},
        {"t-get-codepage", "return 'utf-8'"},
        {"t-get-speed", "return 3"}},
       R"({"command":"START","config":{"property":"voice-ch7","speed":3},"text":"hi"})"},
  };
  for (const auto& c : cases) {
    // All the cases share one assertion, so the trace names the case that failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(start(c.params), c.expected);
  }
}

TEST_F(SynthConfTest, InvalidUtf8FallsBackToEmptyStartWithError) {
  // Both cases leave bytes that are not valid UTF-8 in the command: a codepage name containing
  // "utf-8" skips conversion, and the Lua escape \255 puts byte 255 in the property. nlohmann's
  // dump then throws type_error 316, and the command falls back to START with only empty text and
  // one ERROR line.
  const struct {
    const char* what;
    Map params;
  } cases[] = {
      {"a name holding utf-8 passes the text unchecked",
       {{"speak_content", "caf\xC3"}, {"t-get-codepage", "return 'x-utf-8-y'"}}},
      {"property that is not UTF-8",
       {{"speak_content", "hi"},
        {"t-get-property", "return 'p\\255'"},
        {"t-get-codepage", "return 'utf-8'"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A capture for each case, so the counts of one case do not include lines from the other.
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    EXPECT_EQ(start(c.params), R"({"command":"START","text":""})");
    EXPECT_EQ(log.count("[ERROR]"), 1u) << log.text();
    EXPECT_EQ(log.count("[json.exception.type_error.316]"), 1u) << log.text();
  }
}

struct ConfigCase {
  const char* what;
  std::string default_text;
  Map params;
  std::string expected;  // "null" for JSON null
};

TEST_F(SynthConfTest, ConfigMergesScriptValuesIntoDefault) {
  // Most cases give get_property code, so their configs show property "p"; the case without it
  // shows the empty string.
  const Map kProperty = {{"t-get-property", "return 'p'"}};
  auto with = [&](Map more) {
    more.insert(kProperty.begin(), kProperty.end());
    return more;
  };
  // The cases fix how a script result becomes a number: "12" gives 12, " -7x" gives -7, "fast"
  // gives 0, "99999999999" exceeds int and gives 0, and "" keeps the default's value. The Lua
  // number 1.5 gives pitch 1. A default that is empty, not JSON, an array or a string gives JSON
  // null, while null becomes an object.
  const ConfigCase cases[] = {
      {"digits replace the default's speed", R"({"speed":50,"voice":"v"})",
       with({{"t-get-speed", "return '12'"}}), R"({"property":"p","speed":12,"voice":"v"})"},
      {"an empty result keeps the default's speed", R"({"speed":50,"voice":"v"})",
       with({{"t-get-speed", "return ''"}}), R"({"property":"p","speed":50,"voice":"v"})"},
      {"no leading digits give 0", R"({"speed":50})", with({{"t-get-speed", "return 'fast'"}}),
       R"({"property":"p","speed":0})"},
      {"digits followed by letters, with blanks and sign", R"({"speed":50})",
       with({{"t-get-speed", "return ' -7x'"}}), R"({"property":"p","speed":-7})"},
      {"beyond the int range gives 0", "{}", with({{"t-get-speed", "return '99999999999'"}}),
       R"({"property":"p","speed":0})"},
      {"all three, members in name order", R"({"zz":true})",
       with({{"t-get-volume", "return '80'"},
             {"t-get-pitch", "return 1.5"},
             {"t-get-speed", "return '-3'"}}),
       R"({"pitch":1,"property":"p","speed":-3,"volume":80,"zz":true})"},
      {"other members come back as read", R"( {"a":{"b":[1,2.5,"x",null]},"property":9} )",
       with({}), R"({"a":{"b":[1,2.5,"x",null]},"property":"p"})"},
      {"property is a string also when empty", "{}", {}, R"({"property":""})"},
      {"null becomes an object", "null", with({{"t-get-pitch", "return '4'"}}),
       R"({"pitch":4,"property":"p"})"},
      {"empty", "", with({}), "null"},
      {"not JSON", "{speed:1}", with({}), "null"},
      {"trailing text", "{} x", with({}), "null"},
      {"an array", "[1,2]", with({}), "null"},
      {"a string", R"("s")", with({}), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_default(c.default_text);
    SynthConf conf(make_params(c.params));
    // dump() gives compact text, with object members sorted by name as nlohmann::json keeps them,
    // so the expected strings list members in that order.
    EXPECT_EQ(conf.get_synth_config().dump(), c.expected);
  }
}

TEST_F(SynthConfTest, UnusableDefaultGivesNullConfigWithoutAskingTheScript) {
  // An empty default and an array default are both unusable. The config becomes null, and
  // get_speed, get_pitch and get_volume are never run, which their absence from the log shows.
  for (const char* text : {"", "[1]"}) {
    SCOPED_TRACE(text);
    set_default(text);
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    // The text is still converted and sent; only the config turns null.
    EXPECT_EQ(start({{"speak_content", "hi"},
                     {"t-get-codepage", "return 'utf-8'"},
                     {"t-get-speed", "return '1'"},
                     {"t-get-pitch", "return '2'"},
                     {"t-get-volume", "return '3'"}}),
              R"({"command":"START","config":null,"text":"hi"})");
    EXPECT_EQ(log.count("pls check local default conf"), 1u) << log.text();
    EXPECT_EQ(log.count("[WARNING]"), 2u) << log.text();  // and get_property's
    EXPECT_EQ(log.count("get_speed"), 0u);
    EXPECT_EQ(log.count("get_pitch"), 0u);
    EXPECT_EQ(log.count("get_volume"), 0u);
  }
}

TEST_F(SynthConfTest, ConstructorStoresPropertyAndAudioFormatAfterTheScript) {
  // get_property returns the global sample_rate as a string. Its result "nil" shows that the
  // script runs before sample_rate and bits_per_sample are stored as 8000 and 16.
  auto params = make_params({{"t-get-property", "return tostring(sample_rate)"}});
  SynthConf conf(params);
  EXPECT_EQ(params->get("property").to_string(), "nil");
  EXPECT_EQ(params->get("sample_rate").to_string(), "8000");
  EXPECT_EQ(params->get("bits_per_sample").to_string(), "16");

  // With no code, get_property fails, yet the key "property" is still stored, holding the empty
  // string.
  auto failing = make_params({});
  SynthConf without(failing);
  // kv_map shows that the key is present, not merely read back as empty.
  Map stored = failing->kv_map();
  ASSERT_EQ(stored.count("property"), 1u);
  EXPECT_EQ(stored["property"], "");
}

TEST_F(SynthConfTest, ScriptFunctionsRunInOrderAndAreLogged) {
  // get_pitch raises a Lua error. get_volume still runs afterwards, and the error becomes one
  // WARNING that carries the chunk position ":1:".
  SynthConf conf(make_params({{"speak_content", "hi"},
                              {"t-get-property", "return 'p'"},
                              {"t-get-codepage", "return 'utf-8'"},
                              {"t-get-speed", "return '1'"},
                              {"t-get-pitch", "error('no pitch here')"},
                              {"t-get-volume", "return '3'"}}));
  conf.cmd_start();
  std::string text = log_->text();
  const char* order[] = {"=> get_property:p", "=> get_codepage:utf-8", "=> get_speed:1",
                         "=> get_pitch:", "=> get_volume:3"};
  // Each search starts at the previous match, so the lines must appear in this order. "=>
  // get_pitch:" matches the empty result logged after the error.
  size_t at = 0;
  for (const char* line : order) {
    SCOPED_TRACE(line);
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << text;
    at = found;
  }
  // A successful call is logged at DEBUG, with the message at the end of the line.
  EXPECT_TRUE(logged(*log_, "DEBUG", "=> get_speed:1")) << text;
  EXPECT_EQ(log_->count("[WARNING]"), 1u) << text;
  EXPECT_EQ(log_->count(":1: no pitch here"), 1u) << text;

  // Three ways for get_volume to fail; each returns "" and logs a WARNING whose text is the
  // reason, and an empty string result leaves the reason empty.
  const std::pair<const char*, std::string> failures[] = {
      {"missing", "get_volume() function is not in lua script"},
      {"not a string", "get_volume return type is not string"},
      {"empty", ""},
  };
  // get_property succeeds, so no earlier reason is left in last_error().
  const Map codes[] = {{{"t-get-property", "return 'p'"}, {"t-drop", "get_volume"}},
                       {{"t-get-property", "return 'p'"}, {"t-get-volume", "return {}"}},
                       {{"t-get-property", "return 'p'"}, {"t-get-volume", "return ''"}}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(failures[i].first);
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    SynthConf failing(make_params(codes[i]));
    // adjust_param can be called directly by function name, and it returns "" for each of these
    // failures.
    EXPECT_EQ(failing.adjust_param("get_volume"), "");
    EXPECT_TRUE(logged(log, "WARNING", "=> get_volume:" + failures[i].second)) << log.text();
  }
}

TEST_F(SynthConfTest, ScriptThatFailsToRunStillGivesStartCommand) {
  set_default(R"({"speed":5})");
  // t-top raises at the top level, so no function is defined. Each get_ function is then reported
  // missing, and START is built from the default's speed, with the ASCII text passed through the
  // POSIX locale.
  std::string command = start({{"speak_content", "ok"}, {"t-top", "error('broken script')"}});
  EXPECT_EQ(command, R"({"command":"START","config":{"property":"","speed":5},"text":"ok"})");
  // The failed run of the script is the only ERROR; the missing functions are WARNINGs.
  EXPECT_EQ(log_->count("[ERROR]"), 1u) << log_->text();
  EXPECT_EQ(log_->count(":1: broken script"), 1u) << log_->text();
  for (const char* func :
       {"get_property", "get_codepage", "get_speed", "get_pitch", "get_volume"}) {
    std::string name = func;
    EXPECT_TRUE(
        logged(*log_, "WARNING", "=> " + name + ":" + name + "() function is not in lua script"))
        << log_->text();
  }
}

TEST_F(SynthConfTest, StopIsAlwaysEndAndRunsNoScript) {
  // The parameter sets include a script that fails at the top level and a full text; neither
  // changes END.
  for (const Map& params : {Map{}, Map{{"t-top", "error('x')"}},
                            Map{{"t-get-codepage", "return 'utf-8'"}, {"speak_content", "hi"}}}) {
    SynthConf conf(make_params(params));
    // The capture starts after construction, so an empty log shows that cmd_stop itself logs
    // nothing, whatever the constructor logged.
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    EXPECT_EQ(conf.cmd_stop(), R"({"command":"END"})");
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(SynthConfTest, ScriptIsReadOnlyOnceInTheProcess) {
  // This script would raise if it were ever run. The absence of "replaced" in the log shows that
  // the script stored by SetUpTestSuite is still the one in use.
  PluginConfig::Param()->set("tts.params.adjust_script", "error('replaced')");
  std::string command = start({{"speak_content", "hi"}, {"t-get-codepage", "return 'utf-8'"}});
  // Restored before any check, so later tests see the suite's script again.
  PluginConfig::Param()->set("tts.params.adjust_script", kScript);
  EXPECT_EQ(command, R"({"command":"START","config":{"property":""},"text":"hi"})");
  EXPECT_EQ(log_->count("replaced"), 0u);
}

TEST_F(SynthConfTest, ChannelsRunTheirOwnInstancesInParallel) {
  set_default(R"({"voice":"v"})");
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  // Four threads each build 25 START commands with their own id in the text and the speed. A
  // mismatch would mean one channel's result showed up in another channel's command.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      const std::string id = std::to_string(t);
      for (int i = 0; i < 25; ++i) {
        std::string command = start({{"speak_content", kGbkZhongWen + id},
                                     {"t-get-codepage", "return 'GBK'"},
                                     {"t-get-speed", "return '" + id + "'"}});
        if (command != R"({"command":"START","config":{"property":"","speed":)" + id +
                           R"(,"voice":"v"},"text":")" + kUtf8ZhongWen + id + R"("})") {
          // Each thread counts in its own slot, so no lock is needed; the counts are compared
          // after join.
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(CGBKTest, ConvertsOrPassesOrFails) {
  struct Case {
    std::string text;
    std::string charset;
    std::string expected;
  };
  // Empty text gives "" even for an unknown set, and an unknown set gives "" for any other text. A
  // name holding lower-case "utf-8" returns the bytes unchanged, even the lone byte 0xC3, while
  // ISO-8859-1 0xE9 becomes the two-byte UTF-8 form.
  const Case cases[] = {
      {"", "GBK", ""},
      {"", "NO-SUCH-SET", ""},
      {"x", "NO-SUCH-SET", ""},
      {kGbkZhongWen, "GBK", kUtf8ZhongWen},
      {"\xFF\xFF", "GBK", ""},
      {"\xC3", "utf-8", "\xC3"},
      {"\xC3", "ANY-utf-8", "\xC3"},
      {"\xE9", "ISO-8859-1", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset + " <" + c.text + ">");
    EXPECT_EQ(CGBK(c.text).to_utf8(c.charset), c.expected);
  }
}

}  // namespace
