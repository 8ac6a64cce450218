#include "audio_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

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

// The real path of an open directory, "" when it cannot be told.
std::string real_path_of(int dir_fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", dir_fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof(target));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(target) || target[0] != '/') return "";
  return std::string(target, static_cast<size_t>(n));
}

// Whether the real path dir is base or lies below it.
bool is_inside(const std::string& dir, const std::string& base) {
  if (base == "/" || dir == base) return true;
  return dir.size() > base.size() && dir.compare(0, base.size(), base) == 0 &&
         dir[base.size()] == '/';
}

// Writes all n bytes at offset at; false with errno set when the file takes
// fewer (a full disk gives a short write, then ENOSPC).
bool write_all_at(int fd, const char* data, size_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t done = ::pwrite(fd, data, n, static_cast<off_t>(at));
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) {
      errno = ENOSPC;
      return false;
    }
    data += done;
    n -= static_cast<size_t>(done);
    at += static_cast<uint64_t>(done);
  }
  return true;
}

// Reads all n bytes at offset at; false when the file has fewer.
bool read_all_at(int fd, char* data, size_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t done = ::pread(fd, data, n, static_cast<off_t>(at));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    n -= static_cast<size_t>(done);
    at += static_cast<uint64_t>(done);
  }
  return true;
}

constexpr uint32_t kMaxSize = 0xFFFFFFFFu;

// (a * b) / 8 as two 32-bit signed values would give it, without overflow.
int64_t bytes_per_second(int sample_rate, int bits_per_sample) {
  return static_cast<int64_t>(sample_rate) * bits_per_sample / 8;
}

// Bytes of one sample of bits_per_sample bits; at least 1.
uint32_t bytes_per_sample(int bits_per_sample) {
  return bits_per_sample > 8 ? static_cast<uint32_t>((bits_per_sample + 7) / 8) : 1u;
}

// The header that WAV capture writes for a session's format: PCM at its
// sample rate and sample size; mono, the block align and the format chunk
// size as the constructor sets them.
WavHeader header_for(int sample_rate, int bits_per_sample) {
  WavHeader header;
  auto& wave = header.combined.wave;
  wave.audio_format = 1;
  wave.sample_rate = static_cast<uint32_t>(sample_rate);
  wave.bits_per_sample = static_cast<uint16_t>(bits_per_sample);
  wave.byte_rate = static_cast<uint32_t>(bytes_per_second(sample_rate, bits_per_sample));
  return header;
}

// Whether a path can hold the capture file: the full path within PATH_MAX
// (with its terminating NUL) and every folder or file name of name within
// what the base directory's file system allows.
bool fits_in_a_path(const std::string& base, const std::string& path, const std::string& name) {
  if (path.size() >= PATH_MAX) return false;
  long longest = ::pathconf(base.empty() ? "/" : base.c_str(), _PC_NAME_MAX);
  if (longest <= 0) longest = NAME_MAX;
  std::istringstream parts(name);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.size() > static_cast<size_t>(longest)) return false;
  }
  return true;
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
  // AudioFile stops its data where the RIFF size still fits; for a larger
  // data size the RIFF size stays at its maximum rather than wrap.
  combined.riff.chunk_size =
      data.sub_chunk_size > kMaxSize - 36u ? kMaxSize : data.sub_chunk_size + 36u;
  std::memcpy(buffer, &combined, sizeof(combined));
  std::memcpy(buffer + sizeof(combined), &data, sizeof(data));
}

// ---------------------------------------------------------------- AudioFile

void AudioFile::Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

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

  if (open_locked() && !open_existing_content(params)) file.reset();
  if (file.is_open()) {
    end = file_size;
    if (need_wav()) {
      // The file is empty or its header is this one but for the sizes.
      header =
          header_for(params->get("sample_rate").to_int(), params->get("bits_per_sample").to_int());
      if (write_wav_info(prior_bytes)) {
        end = std::max<uint64_t>(file_size, WavHeader::HeadSize());
      } else {
        // A new file whose header does not fit (a full disk) is left empty,
        // so that a later session starts it afresh.
        log_write_failure();
        if (::ftruncate(file.get(), static_cast<off_t>(file_size)) != 0) {
          SYNTH_LOG(APT_PRIO_ERROR, "Audio File Not Restored [%s] %s", path.c_str(),
                    std::strerror(errno));
        }
        file.reset();
      }
    }
  }
  params->set("audio_file_path", path);
  params->set("audio_file_name", name);
  return file.is_open();
}

int AudioFile::open_below_base() {
  // The base directory is the operator's: it is made when missing and may be
  // reached through links. Below it, the name's folders are made and opened
  // one by one, each checked to lie inside the base directory's real path
  // before anything is made in it, so that a link among them leads nowhere
  // outside; the file itself is never a link. A name that no path can hold
  // is refused before anything is made.
  if (!fits_in_a_path(base_dir(), path, name)) {
    SYNTH_LOG(APT_PRIO_ERROR, "Open Audio File Failed [%s]", path.c_str());
    return -1;
  }
  make_parent_dir((base_dir() + "/.").c_str());
  Descriptor dir;
  const char* base = base_dir().empty() ? "/" : base_dir().c_str();
  dir.reset(::open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string base_real = dir.is_open() ? real_path_of(dir.get()) : "";
  if (base_real.empty()) {
    SYNTH_LOG(APT_PRIO_ERROR, "Open Audio File Failed [%s]", path.c_str());
    return -1;
  }
  std::vector<std::string> parts;
  std::istringstream split(name);
  for (std::string part; std::getline(split, part, '/');) parts.push_back(part);
  if (!name.empty() && name.back() == '/') parts.emplace_back();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& folder = parts[i];
    if (folder.empty() || folder == ".") continue;
    // Made when missing; the open that follows tells whether it is there.
    ::mkdirat(dir.get(), folder.c_str(), 0777);
    const int next = ::openat(dir.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) {
      SYNTH_LOG(APT_PRIO_ERROR, "Open Audio File Failed [%s]", path.c_str());
      return -1;
    }
    dir.reset(next);
    const std::string real = real_path_of(dir.get());
    if (real.empty()) {
      SYNTH_LOG(APT_PRIO_ERROR, "Open Audio File Failed [%s]", path.c_str());
      return -1;
    }
    if (!is_inside(real, base_real)) {
      SYNTH_LOG(APT_PRIO_ERROR, "Audio File Name Outside Base Dir [%s]", name.c_str());
      return -1;
    }
  }
  // Created without truncation: an existing capture keeps its bytes.
  const int fd = ::openat(dir.get(), parts.empty() ? "" : parts.back().c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ELOOP) {
    SYNTH_LOG(APT_PRIO_ERROR, "Audio File Name Outside Base Dir [%s]", name.c_str());
  } else if (fd < 0) {
    SYNTH_LOG(APT_PRIO_ERROR, "Open Audio File Failed [%s]", path.c_str());
  }
  return fd;
}

bool AudioFile::open_locked() {
  const int fd = open_below_base();
  if (fd < 0) return false;
  file.reset(fd);
  // Another session (of this process or another) writing the same file
  // holds its lock: this one stays out rather than write over its audio.
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      SYNTH_LOG(APT_PRIO_ERROR, "Audio File In Use By Another Session [%s]", path.c_str());
    } else {
      SYNTH_LOG(APT_PRIO_ERROR, "Open Audio File Failed [%s] %s", path.c_str(),
                std::strerror(errno));
    }
    file.reset();
    return false;
  }
  return true;
}

bool AudioFile::open_existing_content(const std::shared_ptr<ParamBase>& params) {
  const int rate = params->get("sample_rate").to_int();
  const int bits = params->get("bits_per_sample").to_int();
  sample_bytes = bytes_per_sample(bits);
  prior_bytes = get_file_audio_len();
  // The new audio goes on a sample boundary, or a player reads every later
  // sample from two neighbouring ones.
  const bool whole_samples = prior_bytes % sample_bytes == 0;
  if (!need_wav()) {
    limit = UINT64_MAX;
    if (whole_samples) return true;
    SYNTH_LOG(APT_PRIO_ERROR, "Audio File In Another Format, Left Untouched [%s]", path.c_str());
    return false;
  }
  // The largest data a header describes: whole samples, its RIFF size within
  // 32 bits.
  limit = WavHeader::HeadSize() + (kMaxSize - 36u) / sample_bytes * sample_bytes;
  if (file_size == 0) return true;
  // The header would be written over the first 44 bytes of a file that does
  // not start with one, and new audio behind another chunk after the data
  // would lie where readers do not look for it: leave such a file untouched
  // and capture nothing. The data size may be smaller than the audio on disk
  // when a capture ended before it rewrote the header; that audio is taken in.
  const uint64_t data_size = header.data.sub_chunk_size;
  if (!header.valid || header.combined.riff.chunk_size != data_size + 36u ||
      data_size > prior_bytes) {
    SYNTH_LOG(APT_PRIO_ERROR, "Audio File Not WAV, Left Untouched [%s]", path.c_str());
    return false;
  }
  // This session's frames are mono PCM at its own rate and sample size: behind
  // audio of another kind they would be read as that kind, and the header
  // rewritten for this session would misdescribe the audio already there.
  const WavHeader own = header_for(rate, bits);
  if (std::memcmp(&header.combined.wave, &own.combined.wave, sizeof(own.combined.wave)) != 0 ||
      !whole_samples) {
    SYNTH_LOG(APT_PRIO_ERROR, "Audio File In Another Format, Left Untouched [%s]", path.c_str());
    return false;
  }
  if (file_size > limit) {
    // More audio than a header describes: no header can be written for it.
    SYNTH_LOG(APT_PRIO_ERROR, "Open Audio File Failed [%s] %s", path.c_str(), std::strerror(EFBIG));
    return false;
  }
  return true;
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
  struct stat st;
  file_size = ::fstat(file.get(), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (!need_wav() || file_size < WavHeader::HeadSize()) return file_size;

  char buffer[WavHeader::HeadSize()];
  if (!read_all_at(file.get(), buffer, sizeof(buffer), 0)) {
    header.valid = false;
    return file_size;
  }
  // Only the canonical layout that this capture writes can be appended to:
  // little-endian "RIFF" and the data chunk right behind a 16-byte format
  // chunk. A "RIFX" file or one with other chunks first would be corrupted by
  // rewriting the sizes at 4 and 40.
  if (header.readHeader(buffer) &&
      (std::memcmp(buffer, "RIFF", 4) != 0 || std::memcmp(buffer + 36, "data", 4) != 0 ||
       header.combined.wave.sub_chunk_size != 16)) {
    header.valid = false;
  }
  return header.valid ? file_size - WavHeader::HeadSize() : file_size;
}

bool AudioFile::write_wav_info(uint64_t data_bytes) {
  header.data.sub_chunk_size = static_cast<uint32_t>(std::min<uint64_t>(data_bytes, kMaxSize));
  char buffer[WavHeader::HeadSize()];
  header.writeHeader(buffer);
  return write_all_at(file.get(), buffer, sizeof(buffer), 0);
}

void AudioFile::log_write_failure() const {
  SYNTH_LOG(APT_PRIO_ERROR, "Write Audio File Failed [%s] %s", path.c_str(), std::strerror(errno));
}

bool AudioFile::write(const char* data, size_t size) {
  if (!data || size == 0 || !file.is_open() || write_failed) return false;
  // A frame that would pass the largest size that a WAV header describes goes
  // in up to its last whole sample below it; then the capture ends, as on a
  // full disk.
  const uint64_t room = limit - end;
  const size_t take = size <= room ? size : static_cast<size_t>(room - room % sample_bytes);
  if (!write_all_at(file.get(), data, take, end)) {
    // Logged once; the capture of this session ends here. The part of the
    // frame that did land is cut off again, so that the file ends on a whole
    // frame and a later capture appended to it stays aligned on its samples.
    write_failed = true;
    log_write_failure();
    if (::ftruncate(file.get(), static_cast<off_t>(end)) != 0) {
      SYNTH_LOG(APT_PRIO_ERROR, "Audio File Not Restored [%s] %s", path.c_str(),
                std::strerror(errno));
    }
    return false;
  }
  end += take;
  written_bytes += take;
  if (take == size) return true;
  write_failed = true;
  errno = EFBIG;
  log_write_failure();
  return false;
}

void AudioFile::close() {
  if (!file.is_open()) return;
  SYNTH_LOG(APT_PRIO_DEBUG, "Close Audio File [%pp] [%s]", static_cast<void*>(this), path.c_str());
  if (need_wav()) {
    // From what is on disk, whatever the writes came to.
    struct stat st;
    const uint64_t size =
        ::fstat(file.get(), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const uint64_t data_bytes = size > WavHeader::HeadSize() ? size - WavHeader::HeadSize() : 0;
    if (!write_wav_info(data_bytes) && !write_failed) log_write_failure();
  }
  file.reset();
  end = 0;
  limit = UINT64_MAX;
  write_failed = false;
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
