// Runs operator Lua scripts against one set of parameters: the parameters
// become string globals (each '-' in a name turned into '_'), the script
// defines global functions, and a named function is called without arguments
// for the string it returns.
//
// Threads and ownership: a LuaHelper and its Lua state belong to the one thread
// that created it (the synthesis thread of one SPEAK, or the thread opening a
// capture file); it is neither copied nor shared. No lock is taken.
//
// Failures never throw and are never logged here: a call gives "" (or false)
// and the reason is kept for last_error(), which callers log.
#ifndef NEMRA_LUA_HELPER_H
#define NEMRA_LUA_HELPER_H

#include <map>
#include <string>

struct lua_State;
struct luaL_Reg;

class LuaHelper {
 public:
  using Params = std::map<std::string, std::string>;

  // A new state with the base, string, os, io, package, table and math
  // libraries; without a state (allocation failed) every call fails.
  LuaHelper();
  virtual ~LuaHelper();
  LuaHelper(const LuaHelper&) = delete;
  LuaHelper& operator=(const LuaHelper&) = delete;

  // The Lua global name of a parameter: every '-' replaced by '_'.
  static std::string cvt_key(std::string name);

  // Stores every parameter as a string global (later names win on collision),
  // then loads and runs script. True when both succeed; false without a state
  // (last_error unchanged) or on a Lua failure.
  bool push_params(std::string& script, const Params& params);

  // push_params, then calls the function named func. Its string (or number)
  // result, or "" on any failure.
  std::string call(const std::string& script, const std::string& func, const Params& params);

  // Calls the function named func in the state an earlier push_params left.
  std::string call(std::string func);

  // The reason of a failure. Fixed texts ("lua state init failed", "<f>()
  // function is not in lua script", "<f> return type is not string") always
  // replace it; a message from Lua is kept only when no error was recorded
  // before. Never cleared. Valid until the next call on this object.
  const char* last_error() const { return error_text_.c_str(); }

 private:
  void init_lua_libs(const luaL_Reg* libs);
  bool push(const Params& params);
  bool run(const std::string& script);
  std::string call_function(const std::string& func);
  void record_lua_failure();

  lua_State* state_ = nullptr;  // null when creation failed
  std::string error_text_;
};

#endif  // NEMRA_LUA_HELPER_H
