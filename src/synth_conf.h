// The settings of one synthesis and the commands sent to the synthesis
// service: SynthConf runs the operator's adjustment script over the synthesis
// parameters and writes the START and END command texts; CGBK converts the
// text to speak into UTF-8.
//
// Threads and ownership: the synthesis task creates one SynthConf per SPEAK on
// its synthesis thread, uses it only there and destroys it (with its Lua state)
// when the run ends. The parameter set is the task's own, shared with the
// engine task; it locks itself. The adjustment script's text is read from the
// configuration at the first construction in the process and kept unchanged
// until the process ends. CGBK is a temporary; it shares nothing between
// threads.
#ifndef NEMRA_SYNTH_CONF_H
#define NEMRA_SYNTH_CONF_H

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lua_helper.h"
#include "param_base.h"

class SynthConf {
 public:
  // Runs the adjustment script with every parameter of params as a Lua string
  // global, then stores in params "property" (the result of get_property,
  // stored also when empty), "sample_rate" ("8000") and "bits_per_sample"
  // ("16"). A script that fails to load or run is logged and the synthesis
  // goes on; its functions then fail one by one. params must not be null.
  explicit SynthConf(std::shared_ptr<ParamBase> params);
  virtual ~SynthConf() = default;
  SynthConf(const SynthConf&) = delete;
  SynthConf& operator=(const SynthConf&) = delete;

  // The START command: {"command":"START","config":...,"text":...}, compact,
  // members in name order. The text is "speak_content" without trailing
  // " \t\n\r", converted from the character set get_codepage names. Any
  // failure gives {"command":"START","text":""}; never throws.
  std::string cmd_start();

  // Always {"command":"END"}; runs no script function.
  std::string cmd_stop();

  // "tts.params.default" parsed, with "property" set and "speed", "pitch" and
  // "volume" set from the script functions that return a non-empty text.
  // JSON null (and a warning) when the default is not JSON or is neither an
  // object nor null; the script functions are then not called. Never throws.
  nlohmann::json get_synth_config();

  // The result of the script function func, called without arguments; "" on
  // failure, and a function returning "" counts as failed. Logs the result at
  // debug priority, or the reason at warning priority.
  std::string adjust_param(const char* func);

 private:
  std::shared_ptr<ParamBase> params_;
  LuaHelper lua_;  // this synthesis's own Lua state
};

// Converts one text into UTF-8. The referenced text must outlive the object.
class CGBK {
 public:
  explicit CGBK(const std::string& text) : text_(text) {}

  // The text converted from charset to UTF-8 in one go; "" when the text is
  // empty, the converter cannot be opened or the text does not convert whole.
  // A charset name holding "utf-8" (lower case) returns the text unchecked.
  // The name goes to iconv_open unchanged: the empty name is the current
  // locale's character set. Writes no log.
  std::string to_utf8(const std::string& charset) const;

 private:
  const std::string& text_;
};

#endif  // NEMRA_SYNTH_CONF_H
