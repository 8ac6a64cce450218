#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <lua.hpp>
#include <map>
#include <sstream>
#include <string>

#include "lua_helper.h"

namespace {
bool fail_new_state = false;
}  // namespace

// Stands in front of the Lua library's luaL_newstate so that a test can see a
// state that could not be created.
extern "C" lua_State* luaL_newstate() {
  if (fail_new_state) return nullptr;
  using NewState = lua_State* (*)();
  static auto real = reinterpret_cast<NewState>(dlsym(RTLD_NEXT, "luaL_newstate"));
  return real();
}

namespace {

using Params = LuaHelper::Params;

struct CallCase {
  const char* what;
  std::string script;
  Params params;
  std::string func;
  std::string result;
  std::string error;  // a part of last_error(); "" means it must be empty
};

TEST(LuaHelper, CallRunsScriptAgainstParameters) {
  const CallCase cases[] = {
      {"'-' becomes '_'",
       "function f() return content_type end",
       {{"content-type", "text/plain"}},
       "f",
       "text/plain",
       ""},
      {"letter case is kept",
       "function f() return Channel_Id end",
       {{"Channel-Id", "ch1"}},
       "f",
       "ch1",
       ""},
      {"a dotted name is only a field of _G",
       "function f() return _G['save.audio.basedir'] end",
       {{"save.audio.basedir", "/tmp/x"}},
       "f",
       "/tmp/x",
       ""},
      {"a_b sorts after a-b and wins",
       "function f() return a_b end",
       {{"a-b", "dash"}, {"a_b", "underscore"}},
       "f",
       "underscore",
       ""},
      {"a parameter can shadow a library",
       "function f() return string end",
       {{"string", "shadow"}},
       "f",
       "shadow",
       ""},
      {"a value ends at its first NUL",
       "function f() return v end",
       {{"v", std::string("ab\0cd", 5)}},
       "f",
       "ab",
       ""},
      {"an integer result becomes its text", "function f() return 42 end", {}, "f", "42", ""},
      {"a float result becomes its text", "function f() return 1.5 end", {}, "f", "1.5", ""},
      {"the empty string is a success", "function f() return '' end", {}, "f", "", ""},
      {"a boolean result fails",
       "function f() return true end",
       {},
       "f",
       "",
       "f return type is not string"},
      {"no result fails", "function f() end", {}, "f", "", "f return type is not string"},
      {"an undefined function",
       "x = 1",
       {},
       "get_speed",
       "",
       "get_speed() function is not in lua script"},
      {"a string global is not callable",
       "f = 'text'",
       {},
       "f",
       "",
       "attempt to call a string value"},
      {"a syntax error keeps Lua's message",
       "function f( return 1 end",
       {},
       "f",
       "",
       "[string \"function f( return 1 end\"]:1:"},
      {"an error while running the script", "error('boom')", {}, "f", "", "boom"},
      {"an error inside the function", "function f() error('bang') end", {}, "f", "", "bang"},
      {"an error value that is a table records nothing",
       "function f() error({}) end",
       {},
       "f",
       "",
       ""},
      {"exactly the listed libraries",
       "function f() local t = {} "
       "for _, n in ipairs({'base','string','os','io','package','table','math',"
       "'coroutine','utf8','debug'}) do t[#t + 1] = n .. '=' .. type(_G[n]) end "
       "return table.concat(t, ',') end",
       {},
       "f",
       "base=table,string=table,os=table,io=table,package=table,table=table,math=table,"
       "coroutine=nil,utf8=nil,debug=nil",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LuaHelper lua;
    EXPECT_EQ(lua.call(c.script, c.func, c.params), c.result);
    if (c.error.empty()) {
      EXPECT_STREQ(lua.last_error(), "");
    } else {
      EXPECT_NE(std::string(lua.last_error()).find(c.error), std::string::npos)
          << "last_error: " << lua.last_error();
    }
  }
}

// One state serves a whole synthesis: the script runs once, then functions are
// called one by one, and the first failure stays visible.
TEST(LuaHelper, StateCarriesOverAndFirstErrorSticks) {
  LuaHelper lua;
  std::string script =
      "function speed() return rate .. '/' .. voice end "
      "function first() error('first failure') end "
      "function second() error('second failure') end";
  ASSERT_TRUE(lua.push_params(script, {{"rate", "1.2"}}));
  std::string more = "voice = voice_name";
  ASSERT_TRUE(lua.push_params(more, {{"voice-name", "anna"}}));
  EXPECT_EQ(lua.call("speed"), "1.2/anna");
  EXPECT_STREQ(lua.last_error(), "");

  EXPECT_EQ(lua.call("first"), "");
  EXPECT_NE(std::string(lua.last_error()).find("first failure"), std::string::npos);
  EXPECT_EQ(lua.call("second"), "");
  EXPECT_NE(std::string(lua.last_error()).find("first failure"), std::string::npos)
      << "a later Lua message replaced the first: " << lua.last_error();
  EXPECT_EQ(lua.call("speed"), "1.2/anna");
  EXPECT_NE(std::string(lua.last_error()).find("first failure"), std::string::npos)
      << "a success cleared the error";

  EXPECT_EQ(lua.call("get_pitch"), "");
  EXPECT_STREQ(lua.last_error(), "get_pitch() function is not in lua script");
}

TEST(LuaHelper, FixedTextReplacesSyntaxError) {
  LuaHelper lua;
  std::string script = "function get_speed( return end";
  EXPECT_FALSE(lua.push_params(script, {}));
  EXPECT_NE(std::string(lua.last_error()).find("[string"), std::string::npos) << lua.last_error();
  EXPECT_EQ(lua.call("get_speed"), "");
  EXPECT_STREQ(lua.last_error(), "get_speed() function is not in lua script");
}

// Scripts may guard the global table ("strict" modules raise on undeclared
// names); such an error must come back as a failure, not end the process.
TEST(LuaHelper, ErrorsFromGlobalTableMetamethodsAreFailures) {
  LuaHelper lua;
  std::string script =
      "function ok() return 'fine' end "
      "setmetatable(_G, {__index = function(_, k) error('undeclared ' .. k, 2) end, "
      "__newindex = function(_, k) error('read-only ' .. k, 2) end})";
  ASSERT_TRUE(lua.push_params(script, {}));
  EXPECT_EQ(lua.call("ok"), "fine");
  EXPECT_EQ(lua.call("get_volume"), "");
  EXPECT_NE(std::string(lua.last_error()).find("undeclared get_volume"), std::string::npos)
      << lua.last_error();

  LuaHelper fresh;
  std::string lock = "setmetatable(_G, {__newindex = function(_, k) error('read-only ' .. k) end})";
  ASSERT_TRUE(fresh.push_params(lock, {}));
  std::string nothing;
  EXPECT_FALSE(fresh.push_params(nothing, {{"content-type", "text/plain"}}));
  EXPECT_NE(std::string(fresh.last_error()).find("read-only content_type"), std::string::npos)
      << fresh.last_error();
}

// Failures leave nothing behind on the Lua stack, however often they happen.
TEST(LuaHelper, ManyFailingCallsOnOneState) {
  LuaHelper lua;
  std::string script = "function bad() error({}) end function good() return 'ok' end";
  ASSERT_TRUE(lua.push_params(script, {}));
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(lua.call("bad"), "");
  EXPECT_EQ(lua.call("good"), "ok");
}

TEST(LuaHelper, WithoutState) {
  fail_new_state = true;
  LuaHelper lua;
  fail_new_state = false;
  std::string script = "function f() return 'x' end";
  EXPECT_FALSE(lua.push_params(script, {{"a", "b"}}));
  EXPECT_STREQ(lua.last_error(), "");
  EXPECT_EQ(lua.call(script, "f", {}), "");
  EXPECT_STREQ(lua.last_error(), "lua state init failed");
  fail_new_state = true;
  LuaHelper none;
  fail_new_state = false;
  EXPECT_EQ(none.call("f"), "");
  EXPECT_STREQ(none.last_error(), "lua state init failed");
}

// The sample scripts of conf/ (installed into servers and run by the demo):
// each function the plug-in calls gives a usable text, and the capture name
// stays a relative path of the base directory.
std::string read_sample(const std::string& name) {
  std::ifstream in(std::string(NEMRA_SOURCE_DIR) + "/conf/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct SampleCase {
  const char* what;
  Params params;
  std::map<std::string, std::string> results;  // function -> result
};

TEST(LuaHelper, SampleAdjustmentScript) {
  const SampleCase cases[] = {
      {"no parameters",
       {},
       {{"get_property", "default"}, {"get_codepage", "utf-8"}, {"get_speed", "50"},
        {"get_pitch", "50"}, {"get_volume", "50"}}},
      {"voice name and vendor parameters",
       {{"voice-name", "anna"}, {"VSP_speed", "70"}, {"VSP_codepage", "gbk"}},
       {{"get_property", "anna"}, {"get_codepage", "gbk"}, {"get_speed", "70"},
        {"get_pitch", "50"}, {"get_volume", "50"}}},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string script = read_sample("nemra_adjust.lua");
    ASSERT_FALSE(script.empty());
    LuaHelper lua;
    ASSERT_TRUE(lua.push_params(script, c.params)) << lua.last_error();
    for (const auto& [func, result] : c.results) EXPECT_EQ(lua.call(func), result) << func;
    EXPECT_STREQ(lua.last_error(), "");
  }
}

TEST(LuaHelper, SampleCaptureNameScript) {
  const std::string script = read_sample("nemra_capture_name.lua");
  ASSERT_FALSE(script.empty());
  const std::pair<const char*, const char*> cases[] = {
      {"00000001@speechsynth", "00000001@speechsynth-"},
      {"../../etc/passwd", ".._.._etc_passwd-"},
      {"/abs", "_abs-"},
  };
  for (const auto& [channel, part] : cases) {
    SCOPED_TRACE(channel);
    LuaHelper lua;
    const std::string name = lua.call(script, "get_file_name", {{"Channel-Id", channel}});
    // <yyyymmdd>/<channel>-<hhmmss>: one folder, nothing absolute, no ".." part.
    ASSERT_EQ(name.size(), 9 + std::string(part).size() + 6) << name << " " << lua.last_error();
    EXPECT_EQ(name.find_first_not_of("0123456789"), 8u) << name;
    EXPECT_EQ(name.substr(8, 1 + std::string(part).size()), "/" + std::string(part)) << name;
    EXPECT_EQ(name.find('/', 9), std::string::npos) << name;
  }
}

}  // namespace
