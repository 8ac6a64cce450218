#include "synth_conf.h"

#include <iconv.h>

#include <exception>
#include <utility>

#include "plugin_config.h"
#include "synth_log.h"

namespace {

using nlohmann::json;

// What is sent when the START command cannot be written: the service still
// gets a START, with nothing to speak and its own default configuration.
const char kFallbackStart[] = R"({"command":"START","text":""})";
const char kEndCommand[] = R"({"command":"END"})";

// The operator's script, read once per process: a later change of the
// configuration value does not reach synthesis runs.
const std::string& adjust_script() {
  static const std::string script =
      PluginConfig::Param()->get("tts.params.adjust_script").to_string();
  return script;
}

// Compact, UTF-8 left unescaped, and invalid UTF-8 refused with an exception
// rather than repaired: the service must never get a silently altered text.
std::string serialise(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

// Trailing blanks and line ends come from the way texts are typed into SSML
// or files; the service would speak them as pauses.
std::string trim_trailing(std::string text) {
  text.erase(text.find_last_not_of(" \t\n\r") + 1);
  return text;
}

// The converter for one call, closed on every path.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (ok()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

SynthConf::SynthConf(std::shared_ptr<ParamBase> params) : params_(std::move(params)) {
  // push_params may not keep its script argument untouched, so it gets a copy
  // of the process-wide text.
  std::string script = adjust_script();
  if (!lua_.push_params(script, params_->kv_map())) {
    SYNTH_LOG(APT_PRIO_ERROR, "=> %s", lua_.last_error());
  }
  // Written after the script has run: the script never sees these as globals.
  params_->set("property", adjust_param("get_property"));
  params_->set("sample_rate", "8000");
  params_->set("bits_per_sample", "16");
}

std::string SynthConf::adjust_param(const char* func) {
  std::string result = lua_.call(func);
  if (result.empty()) {
    SYNTH_LOG(APT_PRIO_WARNING, "=> %s:%s", func, lua_.last_error());
  } else {
    SYNTH_LOG(APT_PRIO_DEBUG, "=> %s:%s", func, result.c_str());
  }
  return result;
}

std::string SynthConf::cmd_start() {
  try {
    std::string content = trim_trailing(params_->get("speak_content").to_string());
    std::string codepage = adjust_param("get_codepage");
    std::string text = CGBK(content).to_utf8(codepage);

    json start = json::object();
    start["command"] = "START";
    start["config"] = get_synth_config();
    start["text"] = std::move(text);
    return serialise(start);
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "=> %s", e.what());
    return kFallbackStart;
  }
}

std::string SynthConf::cmd_stop() { return kEndCommand; }

json SynthConf::get_synth_config() {
  try {
    json config = json::parse(PluginConfig::Param()->get("tts.params.default").to_string());
    // Throws unless config is an object or null; null becomes an object.
    config["property"] = params_->get("property").to_string();
    const std::pair<const char*, const char*> adjustable[] = {
        {"get_speed", "speed"}, {"get_pitch", "pitch"}, {"get_volume", "volume"}};
    for (const auto& [func, member] : adjustable) {
      std::string value = adjust_param(func);
      // CValue reads the leading number as atoi does, but gives 0 instead of
      // an undefined value when it lies outside the int range.
      if (!value.empty()) config[member] = CValue(value).to_int();
    }
    return config;
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_WARNING, "%s, pls check local default conf", e.what());
    return nullptr;
  }
}

std::string CGBK::to_utf8(const std::string& charset) const {
  if (text_.empty()) return {};
  // Texts already in UTF-8 are passed on as they are; the JSON writer refuses
  // them later when they are not valid.
  if (charset.find("utf-8") != std::string::npos) return text_;

  // The C library's iconv (glibc on Debian) serves here in place of GNU
  // libiconv; both read the empty name as the current locale's character set.
  IconvHandle converter("utf-8", charset.c_str());
  if (!converter.ok()) return {};

  // Three bytes of output for every input byte; a conversion that needs more
  // fails like invalid input.
  std::string input = text_;
  std::string output(input.size() * 3, '\0');
  char* in = &input[0];
  size_t in_left = input.size();
  char* out = &output[0];
  size_t out_left = output.size();
  if (iconv(converter.get(), &in, &in_left, &out, &out_left) == static_cast<size_t>(-1)) {
    return {};
  }
  output.resize(output.size() - out_left);
  return output;
}
