#include "audio_file.h"

#include <cstring>
#include <exception>
#include <sstream>

#include "lua_helper.h"
#include "plugin_config.h"
#include "synth_log.h"
#include "utils.h"

namespace {

// The capture settings other than the switch and the format, each read at its
// first use while capture is on and kept for the life of the process.
const std::string& file_name_script() {
  static const std::string script =
      PluginConfig::Param()->get("save.audio.filename_script").to_string();
  return script;
}

const std::string& base_dir() {
  static const std::string dir =
      get_abs_path(PluginConfig::Param()->get("save.audio.basedir").to_string());
  return dir;
}

// The file name comes from a script that sees the client's parameters: it
// must stay inside the base directory. Refused: an absolute name and any ".."
// component. Subfolders are fine.
bool name_stays_inside(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  std::istringstream parts(name);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part == "..") return false;
  }
  return true;
}

// (a * b) / 8 as two 32-bit signed values would give it, without overflow.
int64_t bytes_per_second(int sample_rate, int bits_per_sample) {
  return static_cast<int64_t>(sample_rate) * bits_per_sample / 8;
}

}  // namespace

// ---------------------------------------------------------------- WavHeader

WavHeader::WavHeader() {
  std::memcpy(combined.riff.chunk_id, "RIFF", 4);
  combined.riff.chunk_size = 0;
  std::memcpy(combined.riff.format, "WAVE", 4);
  std::memcpy(combined.wave.sub_chunk_id, "fmt ", 4);
  combined.wave.sub_chunk_size = 16;
  combined.wave.audio_format = 1;
  combined.wave.num_channels = 1;
  combined.wave.sample_rate = 8000;
  combined.wave.byte_rate = 16000;
  combined.wave.block_align = 2;
  combined.wave.bits_per_sample = 16;
  std::memcpy(data.sub_chunk_id, "data", 4);
  data.sub_chunk_size = 0;
}

bool WavHeader::readHeader(const char* buffer) {
  valid = false;
  std::memset(&combined, 0, sizeof(combined));
  std::memset(&data, 0, sizeof(data));
  if (std::memcmp(buffer, "RIFF", 4) != 0 && std::memcmp(buffer, "RIFX", 4) != 0) return false;
  if (std::memcmp(buffer + 8, "WAVE", 4) == 0 && std::memcmp(buffer + 12, "fmt ", 4) == 0) {
    std::memcpy(&combined, buffer, sizeof(combined));
    std::memcpy(&data, buffer + sizeof(combined), sizeof(data));
    valid = true;
  }
  return valid;
}

void WavHeader::writeHeader(char* buffer) {
  combined.riff.chunk_size = data.sub_chunk_size + 36u;
  std::memcpy(buffer, &combined, sizeof(combined));
  std::memcpy(buffer + sizeof(combined), &data, sizeof(data));
}

// ---------------------------------------------------------------- AudioFile

AudioFile::AudioFile() = default;

AudioFile::~AudioFile() { close(); }

bool AudioFile::is_enable_save() {
  static const bool on = PluginConfig::Param()->get("save.audio.working").is_true();
  return on;
}

const std::string& AudioFile::get_file_suffix() {
  static const std::string suffix = PluginConfig::Param()->get("save.audio.format").to_string();
  return suffix;
}

bool AudioFile::need_wav() {
  static const bool wav = get_file_suffix().find("wav") != std::string::npos ||
                          get_file_suffix().find("WAV") != std::string::npos;
  return wav;
}

bool AudioFile::open(std::shared_ptr<ParamBase> params) {
  if (!is_enable_save()) {
    params->set("audio_file_name", "");
    return true;
  }
  // Sessions open once; a second open starts over with the new file.
  close();
  if (!get_audio_full_path(params)) return false;

  SYNTH_LOG(APT_PRIO_DEBUG, "Open Audio File [%pp] [%s]", static_cast<void*>(this), path.c_str());
  make_parent_dir(path.c_str());

  // Created without truncation, then opened for reading and writing: a file
  // that appears meanwhile (another session with the same name) keeps its
  // bytes.
  { std::ofstream create(path, std::ios::binary | std::ios::app); }
  stream.open(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!stream.is_open()) {
    SYNTH_LOG(APT_PRIO_ERROR, "Open Audio File Failed [%s]", path.c_str());
  } else if (!open_existing_content()) {
    stream.close();
  } else {
    if (need_wav()) {
      auto& wave = header.combined.wave;
      const int rate = params->get("sample_rate").to_int();
      const int bits = params->get("bits_per_sample").to_int();
      wave.audio_format = 1;
      wave.sample_rate = static_cast<uint32_t>(rate);
      wave.bits_per_sample = static_cast<uint16_t>(bits);
      wave.byte_rate = static_cast<uint32_t>(bytes_per_second(rate, bits));
      write_wav_info();
    }
    stream.seekp(0, std::ios::end);
  }
  params->set("audio_file_path", path);
  params->set("audio_file_name", name);
  return stream.is_open();
}

bool AudioFile::open_existing_content() {
  prior_bytes = get_file_audio_len();
  if (!need_wav() || header.valid || file_size == 0) return true;
  // The header would be written over the first 44 bytes of a file that does
  // not start with one: leave that file untouched and capture nothing.
  SYNTH_LOG(APT_PRIO_ERROR, "Audio File Not WAV, Left Untouched [%s]", path.c_str());
  return false;
}

bool AudioFile::get_audio_full_path(const std::shared_ptr<ParamBase>& params) {
  path.clear();
  LuaHelper lua;
  std::string result = lua.call(file_name_script(), "get_file_name", params->kv_map());
  if (result.empty()) {
    SYNTH_LOG(APT_PRIO_ERROR, "%s", lua.last_error());
    return false;
  }
  std::string full_name = result + "." + get_file_suffix();
  if (!name_stays_inside(full_name)) {
    SYNTH_LOG(APT_PRIO_ERROR, "Audio File Name Outside Base Dir [%s]", full_name.c_str());
    return false;
  }
  name = std::move(full_name);
  path = base_dir() + "/" + name;
  return true;
}

uint64_t AudioFile::get_file_audio_len() {
  header = WavHeader();
  stream.seekg(0, std::ios::end);
  const std::streamoff size = stream.tellg();
  file_size = size > 0 ? static_cast<uint64_t>(size) : 0;
  if (!need_wav() || file_size < WavHeader::HeadSize()) return file_size;

  char buffer[WavHeader::HeadSize()];
  stream.seekg(0, std::ios::beg);
  if (!stream.read(buffer, sizeof(buffer))) {
    stream.clear();
    header.valid = false;
    return file_size;
  }
  // Only the canonical layout that this capture writes can be appended to:
  // little-endian "RIFF" and the data chunk right behind a 16-byte format
  // chunk. A "RIFX" file or one with other chunks first would be corrupted by
  // rewriting the sizes at 4 and 40.
  if (header.readHeader(buffer) &&
      (std::memcmp(buffer, "RIFF", 4) != 0 || std::memcmp(buffer + 36, "data", 4) != 0)) {
    header.valid = false;
  }
  return header.valid ? file_size - WavHeader::HeadSize() : file_size;
}

void AudioFile::write_wav_info() {
  if (!stream.is_open()) return;
  header.data.sub_chunk_size = static_cast<uint32_t>(prior_bytes + written_bytes);
  char buffer[WavHeader::HeadSize()];
  header.writeHeader(buffer);
  stream.seekp(0, std::ios::beg);
  stream.write(buffer, sizeof(buffer));
}

bool AudioFile::write(const char* data, size_t size) {
  if (!data || size == 0 || !stream.is_open()) return false;
  try {
    stream.write(data, static_cast<std::streamsize>(size));
    written_bytes += size;
    return true;
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "Write File Exception %s", e.what());
    return false;
  }
}

void AudioFile::close() {
  if (!stream.is_open()) return;
  SYNTH_LOG(APT_PRIO_DEBUG, "Close Audio File [%pp] [%s]", static_cast<void*>(this), path.c_str());
  if (need_wav()) write_wav_info();
  stream.close();
  prior_bytes = 0;
  written_bytes = 0;
}

uint64_t AudioFile::get_audio_duration_base(const std::shared_ptr<ParamBase>& params) const {
  const int64_t rate = bytes_per_second(params->get("sample_rate").to_int(),
                                        params->get("bits_per_sample").to_int());
  // The divisor as an unsigned 64-bit value, as the 32-bit result converts.
  const auto divisor = static_cast<uint64_t>(static_cast<int32_t>(rate));
  return divisor == 0 ? 0 : prior_bytes * 1000 / divisor;
}
