#include "lua_helper.h"

#include <lua.hpp>
#include <utility>
#include <vector>

namespace {

// The libraries every state gets, each also reachable as a global of that name.
// coroutine, utf8 and debug are deliberately left out.
const luaL_Reg kLuaLibs[] = {
    {"base", luaopen_base}, {"string", luaopen_string},   {"os", luaopen_os},
    {"io", luaopen_io},     {"package", luaopen_package}, {"table", luaopen_table},
    {"math", luaopen_math}, {nullptr, nullptr},
};

// Puts the stack back to the height it had on entry, whatever a step left on
// it: results and error values are not allowed to pile up on a state that is
// called many times.
class StackGuard {
 public:
  explicit StackGuard(lua_State* state) : state_(state), top_(lua_gettop(state)) {}
  ~StackGuard() { lua_settop(state_, top_); }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

 private:
  lua_State* state_;
  int top_;
};

// Global access can run script code (metamethods on _G, as in a "strict"
// module that raises on undeclared names). Outside protected mode such an
// error would end the whole server process, so both run under lua_pcall.
// Neither function may own C++ objects: a Lua error unwinds it by longjmp.
int set_globals(lua_State* state) {
  const auto* globals = static_cast<const std::vector<std::pair<std::string, std::string>>*>(
      lua_touserdata(state, 1));
  for (const auto& [name, value] : *globals) {
    lua_pushstring(state, value.c_str());
    lua_setglobal(state, name.c_str());
  }
  return 0;
}

int get_global(lua_State* state) {
  lua_getglobal(state, lua_tostring(state, 1));
  return 1;
}

}  // namespace

LuaHelper::LuaHelper() {
  state_ = luaL_newstate();
  if (state_) init_lua_libs(kLuaLibs);
}

LuaHelper::~LuaHelper() {
  if (state_) lua_close(state_);
}

void LuaHelper::init_lua_libs(const luaL_Reg* libs) {
  for (const luaL_Reg* lib = libs; lib->func; ++lib) {
    luaL_requiref(state_, lib->name, lib->func, 1);
    lua_pop(state_, 1);
  }
}

std::string LuaHelper::cvt_key(std::string name) {
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

bool LuaHelper::push(const Params& params) {
  // Map order decides collisions: "a_b" sorts after "a-b" and so wins.
  std::vector<std::pair<std::string, std::string>> globals;
  globals.reserve(params.size());
  for (const auto& [name, value] : params) globals.emplace_back(cvt_key(name), value);

  StackGuard guard(state_);
  lua_pushcfunction(state_, set_globals);
  lua_pushlightuserdata(state_, &globals);
  if (lua_pcall(state_, 1, 0, 0) != LUA_OK) {
    record_lua_failure();
    return false;
  }
  return true;
}

void LuaHelper::record_lua_failure() {
  // The first message explains the failure best; later ones are often
  // consequences of it, so they do not overwrite it.
  if (error_text_.empty() && lua_isstring(state_, -1)) {
    error_text_ = lua_tostring(state_, -1);
    lua_pop(state_, 1);
  }
}

bool LuaHelper::run(const std::string& script) {
  StackGuard guard(state_);
  if (luaL_loadstring(state_, script.c_str()) != LUA_OK ||
      lua_pcall(state_, 0, LUA_MULTRET, 0) != LUA_OK) {
    record_lua_failure();
    return false;
  }
  return true;
}

std::string LuaHelper::call_function(const std::string& func) {
  StackGuard guard(state_);
  lua_pushcfunction(state_, get_global);
  lua_pushstring(state_, func.c_str());
  if (lua_pcall(state_, 1, 1, 0) != LUA_OK) {
    record_lua_failure();
    return {};
  }
  if (lua_isnil(state_, -1)) {
    error_text_ = func + "() function is not in lua script";
    return {};
  }
  if (lua_pcall(state_, 0, 1, 0) != LUA_OK) {
    record_lua_failure();
    return {};
  }
  if (!lua_isstring(state_, -1)) {
    error_text_ = func + " return type is not string";
    return {};
  }
  return lua_tostring(state_, -1);
}

bool LuaHelper::push_params(std::string& script, const Params& params) {
  if (!state_) return false;
  return push(params) && run(script);
}

std::string LuaHelper::call(const std::string& script, const std::string& func,
                            const Params& params) {
  if (!state_) {
    error_text_ = "lua state init failed";
    return {};
  }
  if (!push(params) || !run(script)) return {};
  return call_function(func);
}

std::string LuaHelper::call(std::string func) {
  if (!state_) {
    error_text_ = "lua state init failed";
    return {};
  }
  return call_function(func);
}
