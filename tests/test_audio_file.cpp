// The capture settings are read once per process, so every test that opens a
// capture file runs in a process of its own (rerun_in_fresh_process) and sets
// the configuration before its first open. WAV files are read back with
// Python's wave module, independently of WavHeader.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio_file.h"
#include "plugin_config.h"
#include "synth_log.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The file name is whatever the session's parameter "t-name" holds.
const char kNameScript[] = "function get_file_name() return t_name end";

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// n bytes of a file from offset at on.
std::string read_range(const std::string& path, uint64_t at, size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  std::string bytes(n, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(n));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

// n bytes of a pattern that differs between seeds and never repeats within a
// 16-bit sample.
std::string audio(size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + seed * 31 + (i >> 8)) & 0xFF);
  return bytes;
}

// The messages of the error lines that the capture logged.
std::vector<std::string> errors(const nemra_test::LogCapture& log) {
  std::vector<std::string> found;
  std::istringstream lines(log.text());
  for (std::string line; std::getline(lines, line);) {
    const size_t source = line.find(" audio_file.cpp:");
    if (line.find(" [ERROR] ") == std::string::npos || source == std::string::npos) continue;
    const size_t message = line.find(' ', source + 1);
    found.push_back(message == std::string::npos ? "" : line.substr(message + 1));
  }
  return found;
}

// Runs a Python program with Debian's python3; its standard output.
std::string python(const std::string& program, const std::string& arg) {
  std::string command = std::string(NEMRA_PYTHON) + " -c '" + program + "' '" + arg + "'";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// What Python's wave module reads from a file.
struct WaveRead {
  int channels = -1;
  int width = -1;
  int rate = -1;
  int frames = -1;
  std::string audio;
};

WaveRead read_wave(const std::string& path) {
  const char program[] =
      "import sys, wave\n"
      "w = wave.open(sys.argv[1], \"rb\")\n"
      "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\n"
      "print(w.readframes(w.getnframes()).hex())\n";
  std::istringstream out(python(program, path));
  WaveRead r;
  std::string hex;
  out >> r.channels >> r.width >> r.rate >> r.frames >> hex;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    r.audio.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return r;
}

// A canonical 44-byte WAV header: format code, channels, sample rate, bits
// per sample and data size; block align and byte rate follow from them.
std::string wav_header(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                       uint32_t data_size) {
  std::string h;
  auto put16 = [&](uint16_t v) {
    h.push_back(static_cast<char>(v & 0xFF));
    h.push_back(static_cast<char>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(static_cast<uint16_t>(v & 0xFFFF));
    put16(static_cast<uint16_t>(v >> 16));
  };
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  h += "RIFF";
  put32(data_size + 36);
  h += "WAVEfmt ";
  put32(16);
  put16(format);
  put16(channels);
  put32(rate);
  put32(rate * align);
  put16(align);
  put16(bits);
  h += "data";
  put32(data_size);
  return h;
}

// bytes with the little-endian number value (width 2 or 4 bytes) put at at.
std::string patched(std::string bytes, size_t at, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes.at(at + i) = static_cast<char>(value >> (8 * i));
  return bytes;
}

bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// A tmpfs of the given size mounted at dir, seen by this process alone: the
// mount goes into a mount namespace of its own (inside a user namespace of its
// own where this user may not make one). "" when mounted, else why not. The
// process must have no other thread.
std::string mount_small_fs(const std::string& dir, size_t size) {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map this user into a user namespace";
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  const std::string options = "size=" + std::to_string(size);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return std::string("mount tmpfs: ") + std::strerror(errno);
  }
  return "";
}

// Unmounts a file system of mount_small_fs before its directory is removed.
class Unmount {
 public:
  explicit Unmount(std::string dir) : dir_(std::move(dir)) {}
  ~Unmount() { ::umount2(dir_.c_str(), MNT_DETACH); }
  Unmount(const Unmount&) = delete;
  Unmount& operator=(const Unmount&) = delete;

 private:
  std::string dir_;
};

class AudioFileTest : public ::testing::Test {
 protected:
  // True in the process that only starts the test's own process; there the
  // test body returns at once.
  static bool runs_elsewhere() { return nemra_test::rerun_in_fresh_process(); }

  // The capture settings of this process, set before its first open.
  static void configure(const char* working, const std::string& format,
                        const std::string& basedir) {
    PluginConfig* config = PluginConfig::Param();
    config->set("save.audio.working", working);
    config->set("save.audio.format", format);
    config->set("save.audio.filename_script", kNameScript);
    config->set("save.audio.basedir", basedir);
  }

  // The parameters of one session naming its file name.
  static std::shared_ptr<ParamBase> session(const std::string& name) {
    auto params = std::make_shared<ParamBase>();
    params->set("sample_rate", "8000");
    params->set("bits_per_sample", "16");
    params->set("Channel-Id", "ch1");
    params->set("t-name", name);
    return params;
  }

  // Opens a capture for name, writes the audio in frames of 320 bytes (the
  // last one shorter) and closes it.
  static void capture(const std::string& name, const std::string& bytes) {
    AudioFile file;
    ASSERT_TRUE(file.open(session(name)));
    for (size_t at = 0; at < bytes.size(); at += 320) {
      const std::string frame = bytes.substr(at, 320);
      ASSERT_TRUE(file.write(frame.data(), frame.size()));
    }
    file.close();
  }

  // Two sessions name one file that holds an earlier capture: the first keeps
  // it; the second (spelling the name differently) is refused with an error
  // line and captures nothing while both write frames alternately; once the
  // first has closed, a later session appends again. *kept: the audio that
  // the file must hold afterwards.
  void two_sessions_on_one_name(std::string* kept) {
    const std::string earlier = audio(640, 20);
    const std::string first = audio(3200, 21);
    const std::string second = audio(3200, 22);
    const std::string later = audio(320, 23);
    capture("shared", earlier);
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    {
      AudioFile one;
      AudioFile two;
      ASSERT_TRUE(one.open(session("shared")));
      auto params = session("./shared");
      EXPECT_FALSE(two.open(params));
      EXPECT_EQ(params->get("audio_file_name").to_string(), "./shared." + get_suffix());
      for (size_t at = 0; at < first.size(); at += 320) {
        EXPECT_TRUE(one.write(&first[at], 320));
        EXPECT_FALSE(two.write(&second[at], 320));
      }
      two.close();
      EXPECT_TRUE(one.write(later.data(), later.size()));
    }
    const std::string other_spelling = dir_.path() + "/./shared." + get_suffix();
    EXPECT_EQ(errors(log),
              std::vector<std::string>{"Audio File In Use By Another Session [" + other_spelling + "]"});
    capture("shared", later);
    *kept = earlier + first + later + later;
  }

  static std::string get_suffix() {
    return PluginConfig::Param()->get("save.audio.format").to_string();
  }

  nemra_test::TempDir dir_;
  nemra_test::LogCapture log_{&SYNTH_PLUGIN};
};

TEST(WavHeaderTest, ReadHeaderTakesRiffAndRifxAndRejectsTheRest) {
  // A header of a stereo file: every field differs from the defaults.
  std::string stereo("RIFF\x64\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x11\x2B\0\0\x44\xAC\0\0\x04\0\x10\0"
                     "data\x40\0\0\0",
                     44);
  const struct {
    const char* what;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"RIFF", stereo, true},
      {"RIFX, its fields taken as they stand", "RIFX" + stereo.substr(4), true},
      {"no \"fmt \" at 12", stereo.substr(0, 12) + "LIST" + stereo.substr(16), false},
      {"no WAVE at 8", stereo.substr(0, 8) + "AVI " + stereo.substr(12), false},
      {"neither RIFF nor RIFX", "RIFY" + stereo.substr(4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WavHeader header;
    EXPECT_EQ(header.readHeader(c.bytes.data()), c.accepted);
    EXPECT_EQ(header.valid, c.accepted);
    char raw[44];
    std::memcpy(raw, &header.combined, sizeof(header.combined));
    std::memcpy(raw + sizeof(header.combined), &header.data, sizeof(header.data));
    EXPECT_EQ(std::string(raw, 44), c.accepted ? c.bytes : std::string(44, '\0'));
  }
}

TEST(WavHeaderTest, WriteHeaderSetsTheRiffSizeFromTheDataSize) {
  WavHeader header;
  std::string out(44, '\0');
  header.writeHeader(&out[0]);
  EXPECT_EQ(out, std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1F\0\0\x80\x3E\0\0"
                             "\x02\0\x10\0data\0\0\0\0",
                             44));
  // Past what the 32-bit RIFF size holds it stays at its maximum.
  const struct {
    uint32_t data;
    uint32_t riff;
  } cases[] = {
      {3200u, 3236u},
      {0xFFFFFFDBu, 0xFFFFFFFFu},  // the largest that fits exactly
      {0xFFFFFFDCu, 0xFFFFFFFFu},
      {0xFFFFFFF0u, 0xFFFFFFFFu},
      {0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    header.data.sub_chunk_size = c.data;
    header.writeHeader(&out[0]);
    EXPECT_EQ(le32(out, 4), c.riff);
    EXPECT_EQ(le32(out, 40), c.data);
  }
}

TEST_F(AudioFileTest, WavCaptureWritesHeaderAndAppendsToItsOwnFile) {
  if (runs_elsewhere()) return;
  configure("true", "wav", dir_.path());
  const std::string first = audio(3200, 1);
  const std::string second = audio(650, 2);
  const std::string path = dir_.path() + "/calls/ch1.wav";

  {
    AudioFile file;
    auto params = session("calls/ch1");
    ASSERT_TRUE(file.open(params));
    EXPECT_EQ(params->get("audio_file_path").to_string(), path);
    EXPECT_EQ(params->get("audio_file_name").to_string(), "calls/ch1.wav");
    EXPECT_STREQ(file.file_path(), path.c_str());
    const std::string opened = read_bytes(path);
    ASSERT_EQ(opened.size(), 44u);
    EXPECT_EQ(le32(opened, 4), 36u);
    EXPECT_EQ(le32(opened, 40), 0u);
    for (size_t at = 0; at < first.size(); at += 320) ASSERT_TRUE(file.write(&first[at], 320));
  }  // the destructor closes
  std::string bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 44u + 3200u);
  EXPECT_EQ(le32(bytes, 40), 3200u);
  EXPECT_EQ(le32(bytes, 4), 3236u);
  WaveRead r = read_wave(path);
  EXPECT_EQ(r.channels, 1);
  EXPECT_EQ(r.width, 2);
  EXPECT_EQ(r.rate, 8000);
  EXPECT_EQ(r.frames, 1600);
  EXPECT_EQ(r.audio, first);

  // A later session naming the same file appends behind the first.
  AudioFile file;
  auto params = session("calls/ch1");
  ASSERT_TRUE(file.open(params));
  EXPECT_EQ(file.get_audio_duration_base(params), 200u);  // 3200 bytes at 16000 bytes/s
  ASSERT_TRUE(file.write(second.data(), second.size()));
  file.close();
  bytes = read_bytes(path);
  EXPECT_EQ(le32(bytes, 40), 3850u);
  EXPECT_EQ(le32(bytes, 4), 3886u);
  r = read_wave(path);
  EXPECT_EQ(r.frames, 1925);
  EXPECT_EQ(r.audio, first + second);

  EXPECT_EQ(log_.count("Open Audio File ["), 2u);
  EXPECT_EQ(log_.count("] [" + path + "]"), 4u);  // two opens, two closes
  EXPECT_EQ(log_.count("Close Audio File ["), 2u);
}

// Only a file in the session's own format takes its audio: PCM, one channel,
// its sample rate and its sample size. Any other file is left byte for byte
// as it was, and the session captures nothing.
TEST_F(AudioFileTest, WavAppendsOnlyToAFileInTheSessionsFormat) {
  if (runs_elsewhere()) return;
  configure("true", "x-WAV", dir_.path());
  const std::string old_audio = audio(1000, 3);
  const std::string new_audio = audio(600, 4);
  const struct {
    const char* what;
    uint16_t format;  // 1: PCM, 6: A-law
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
    bool appended;
  } cases[] = {
      {"16 kHz", 1, 1, 16000, 16, false},
      {"stereo", 1, 2, 8000, 16, false},
      {"A-law", 6, 1, 8000, 8, false},
      {"8-bit PCM", 1, 1, 8000, 8, false},
      {"the session's own format", 1, 1, 8000, 16, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "old" + std::to_string(n++);
    const std::string path = dir_.path() + "/" + name + ".x-WAV";
    const std::string before = wav_header(c.format, c.channels, c.rate, c.bits, 1000) + old_audio;
    write_bytes(path, before);
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    AudioFile file;
    auto params = session(name);
    EXPECT_EQ(file.open(params), c.appended);
    if (c.appended) {
      EXPECT_EQ(file.get_audio_duration_base(params), 62u);  // 1000 bytes at 16000 bytes/s
      auto silent = session(name);
      silent->set("sample_rate", "0");
      EXPECT_EQ(file.get_audio_duration_base(silent), 0u);
    }
    EXPECT_EQ(params->get("audio_file_path").to_string(), path);
    EXPECT_EQ(params->get("audio_file_name").to_string(), name + ".x-WAV");
    EXPECT_EQ(file.write(new_audio.data(), new_audio.size()), c.appended);
    file.close();
    if (!c.appended) {
      EXPECT_EQ(read_bytes(path), before);
      EXPECT_EQ(errors(log), std::vector<std::string>{
                                 "Audio File In Another Format, Left Untouched [" + path + "]"});
      continue;
    }
    EXPECT_EQ(errors(log), std::vector<std::string>{});
    EXPECT_EQ(read_bytes(path), wav_header(1, 1, 8000, 16, 1600) + old_audio + new_audio);
    WaveRead r = read_wave(path);
    EXPECT_EQ(r.channels, 1);
    EXPECT_EQ(r.width, 2);
    EXPECT_EQ(r.rate, 8000);
    EXPECT_EQ(r.frames, 800);
    EXPECT_EQ(r.audio, old_audio + new_audio);
  }
}

// A WAV file takes new audio only where a reader finds its old audio, on a
// sample boundary, with nothing else in its data chunk, and only when every
// field of its header but the sizes is what this capture writes. Audio that a
// capture cut short left behind the header (the header's data size smaller
// than the file) is taken in when it is whole samples. Any other file is left
// byte for byte as it was.
TEST_F(AudioFileTest, WavAppendsOnlyWhereAReaderFindsTheOldAudio) {
  if (runs_elsewhere()) return;
  configure("true", "wav", dir_.path());
  const std::string old_audio = audio(1000, 14);
  const std::string left = audio(640, 15);
  const std::string new_audio = audio(600, 16);
  const std::string canonical = wav_header(1, 1, 8000, 16, 1000);
  // A metadata chunk as other tools write it behind the data, counted in the
  // RIFF size.
  const std::string info = "LIST" + std::string("\x18\0\0\0", 4) + "INFOISFT" +
                           std::string("\x0C\0\0\0", 4) + "Lavf60.3.100";
  const std::string not_wav = "Audio File Not WAV, Left Untouched";
  const std::string other_format = "Audio File In Another Format, Left Untouched";
  const struct {
    const char* what;
    std::string bytes;
    std::string line;       // the refusal, "" when the audio is appended
    std::string old_audio;  // what a reader finds before the new audio
  } cases[] = {
      {"empty file", "", "", ""},
      {"bare header", wav_header(1, 1, 8000, 16, 0), "", ""},
      {"canonical file", canonical + old_audio, "", old_audio},
      {"audio left behind the header by a cut capture", canonical + old_audio + left, "",
       old_audio + left},
      {"odd data size", wav_header(1, 1, 8000, 16, 1001) + audio(1001, 17), other_format, ""},
      {"an odd byte left behind the header", canonical + old_audio + "x", other_format, ""},
      {"a chunk behind the data", patched(canonical, 4, 1000 + 36 + 32, 4) + old_audio + info,
       not_wav, ""},
      {"data size past the end of the file", wav_header(1, 1, 8000, 16, 2000) + old_audio, not_wav,
       ""},
      {"block align 4", patched(canonical, 32, 4, 2) + old_audio, other_format, ""},
      {"byte rate 8000", patched(canonical, 28, 8000, 4) + old_audio, other_format, ""},
      {"format chunk size 18", patched(canonical, 16, 18, 4) + old_audio, not_wav, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "prior" + std::to_string(n++);
    const std::string path = dir_.path() + "/" + name + ".wav";
    write_bytes(path, c.bytes);
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    AudioFile file;
    const bool appended = c.line.empty();
    EXPECT_EQ(file.open(session(name)), appended);
    EXPECT_EQ(file.write(new_audio.data(), new_audio.size()), appended);
    file.close();
    const std::string bytes = read_bytes(path);
    if (!appended) {
      EXPECT_TRUE(bytes == c.bytes) << "the file changed";
      EXPECT_EQ(errors(log), std::vector<std::string>{c.line + " [" + path + "]"});
      continue;
    }
    EXPECT_EQ(errors(log), std::vector<std::string>{});
    const std::string all = c.old_audio + new_audio;
    EXPECT_EQ(bytes.substr(0, 44), wav_header(1, 1, 8000, 16, static_cast<uint32_t>(all.size())));
    EXPECT_TRUE(bytes.substr(44) == all) << "the data is not the old audio, then the new";
    EXPECT_TRUE(read_wave(path).audio == all) << "a reader finds other audio";
  }
}

TEST_F(AudioFileTest, WavCaptureLeavesAFileWithoutAppendableHeaderUntouched) {
  if (runs_elsewhere()) return;
  configure("true", "wav", dir_.path());
  const std::string canonical("RIFF\x2C\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1F\0\0\x80\x3E\0\0"
                              "\x02\0\x10\0",
                              36);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"shorter than a header", "RIFF\x10\0\0\0WAVE"},
      {"raw audio", audio(1000, 5)},
      {"big-endian RIFX", "RIFX" + canonical.substr(4) + "data" + std::string("\0\0\0\x08", 4) +
                              audio(8, 6)},
      {"another chunk before the data", canonical + "LIST" + std::string("\x04\0\0\0", 4) +
                                            "INFOdata" + std::string("\x08\0\0\0", 4) +
                                            audio(8, 7)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "kept" + std::to_string(n++);
    const std::string path = dir_.path() + "/" + name + ".wav";
    write_bytes(path, c.bytes);
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    AudioFile file;
    auto params = session(name);
    EXPECT_FALSE(file.open(params));
    EXPECT_EQ(params->get("audio_file_path").to_string(), path);
    EXPECT_EQ(params->get("audio_file_name").to_string(), name + ".wav");
    EXPECT_FALSE(file.write("abcd", 4));
    file.close();
    EXPECT_EQ(read_bytes(path), c.bytes);
    EXPECT_EQ(errors(log), std::vector<std::string>{"Audio File Not WAV, Left Untouched [" + path + "]"});
  }
}

TEST_F(AudioFileTest, RawCaptureAppendsAndRefusesUnusableNames) {
  if (runs_elsewhere()) return;
  configure("1", "pcm", dir_.path());
  const std::string first = audio(3200, 8);
  const std::string second = audio(100, 9);
  const std::string path = dir_.path() + "/a/b/c.pcm";

  capture("a/b/c", first);
  EXPECT_EQ(read_bytes(path), first);
  capture("a/b/c", second);
  EXPECT_EQ(read_bytes(path), first + second);
  {
    AudioFile file;
    ASSERT_TRUE(file.open(session("a/b/c")));
    EXPECT_FALSE(file.write(nullptr, 4));
    EXPECT_FALSE(file.write("abcd", 0));
  }
  EXPECT_EQ(read_bytes(path), first + second);

  write_bytes(dir_.path() + "/blocker", "a file, not a directory");
  // Where a name leaving the base directory would write: beside it.
  const std::string leaf = fs::path(dir_.path()).filename().string() + "-out";
  const std::string outside = dir_.path() + "-out";
  const struct {
    const char* what;
    std::shared_ptr<ParamBase> params;
    std::string line;          // the error line
    bool params_set;           // "audio_file_path" and "audio_file_name"
  } cases[] = {
      {"absolute name", session(outside),
       "Audio File Name Outside Base Dir [" + outside + ".pcm]", false},
      {"leading ..", session("../" + leaf),
       "Audio File Name Outside Base Dir [../" + leaf + ".pcm]", false},
      {"inner ..", session("a/../../" + leaf),
       "Audio File Name Outside Base Dir [a/../../" + leaf + ".pcm]", false},
      {"no name from the script", std::make_shared<ParamBase>(),
       "get_file_name return type is not string", false},
      {"an empty name", session(""), "", false},
      {"a directory that cannot be made", session("blocker/x"),
       "Open Audio File Failed [" + dir_.path() + "/blocker/x.pcm]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    AudioFile file;
    EXPECT_FALSE(file.open(c.params));
    EXPECT_FALSE(file.write("abcd", 4));
    EXPECT_EQ(errors(log), std::vector<std::string>{c.line});
    EXPECT_EQ(c.params->get("audio_file_path").is_null(), !c.params_set);
    EXPECT_EQ(c.params->get("audio_file_name").is_null(), !c.params_set);
  }
  EXPECT_FALSE(fs::exists(outside + ".pcm"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/" + outside + ".pcm"));
}

// Raw audio goes on a sample boundary: a file that does not hold whole
// samples of the session's size is left as it was.
TEST_F(AudioFileTest, RawCaptureAppendsOnlyOnASampleBoundary) {
  if (runs_elsewhere()) return;
  configure("true", "pcm", dir_.path());
  const struct {
    const char* what;
    std::string bytes;
    bool appended;
  } cases[] = {
      {"empty file", "", true},
      {"two samples", "abcd", true},
      {"a sample and a half", "abc", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "prior" + std::to_string(n++);
    const std::string path = dir_.path() + "/" + name + ".pcm";
    write_bytes(path, c.bytes);
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    AudioFile file;
    auto params = session(name);
    EXPECT_EQ(file.open(params), c.appended);
    EXPECT_EQ(params->get("audio_file_path").to_string(), path);
    EXPECT_EQ(file.write("wxyz", 4), c.appended);
    file.close();
    EXPECT_EQ(read_bytes(path), c.appended ? c.bytes + "wxyz" : c.bytes);
    EXPECT_EQ(errors(log),
              c.appended ? std::vector<std::string>{}
                         : std::vector<std::string>{
                               "Audio File In Another Format, Left Untouched [" + path + "]"});
  }
}

// A name that no path can hold is refused before anything is made: the
// folders of a name too deep, or a folder or file name longer than a file
// system allows.
TEST_F(AudioFileTest, ANameTooLongIsRefusedBeforeAnyFolderIsMade) {
  if (runs_elsewhere()) return;
  const std::string base = dir_.path() + "/base";
  ASSERT_TRUE(fs::create_directory(base));
  configure("true", "pcm", base);
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "a/";
  const std::string longest(NAME_MAX - 4, 'n');  // with ".pcm", the longest file name
  const struct {
    const char* what;
    std::string name;
    bool taken;
  } cases[] = {
      {"5000 folders deep", deep + "x", false},
      {"a file name of 300 characters", std::string(300, 'n'), false},
      {"a folder name of 300 characters", "a/" + std::string(300, 'n') + "/x", false},
      {"the longest file name", longest, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    AudioFile file;
    auto params = session(c.name);
    EXPECT_EQ(file.open(params), c.taken);
    EXPECT_EQ(params->get("audio_file_name").to_string(), c.name + ".pcm");
    EXPECT_EQ(file.write("abcd", 4), c.taken);
    file.close();
    const std::vector<std::string> lines = errors(log);
    if (c.taken) {
      EXPECT_EQ(lines, std::vector<std::string>{});
    } else {
      // The line names the path, cut short by the log when it is very long.
      ASSERT_EQ(lines.size(), 1u);
      const std::string line = "Open Audio File Failed [" + base + "/" + c.name + ".pcm]";
      EXPECT_EQ(lines[0], line.substr(0, lines[0].size()));
      EXPECT_GT(lines[0].size(), 30u + base.size());
    }
  }
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(base)) {
    made.push_back(entry.path().string());
  }
  EXPECT_EQ(made, std::vector<std::string>{base + "/" + longest + ".pcm"});
}

// Links under the base directory: a capture never goes through a link as its
// file, nor into a folder that resolves outside the base directory, and makes
// nothing outside it. The base directory itself may be reached through a link.
TEST_F(AudioFileTest, CaptureStaysInsideTheBaseDirWithLinks) {
  if (runs_elsewhere()) return;
  const std::string real = dir_.path() + "/real";
  const std::string outside = dir_.path() + "/outside";
  const std::string base = dir_.path() + "/base";
  fs::create_directories(real + "/inner_dir");
  fs::create_directories(outside);
  fs::create_directory_symlink(real, base);
  write_bytes(outside + "/x.pcm", "outside text\n");
  write_bytes(real + "/inner.pcm", "inner");
  fs::create_symlink("../outside/x.pcm", real + "/link.pcm");
  fs::create_symlink("../outside/new.pcm", real + "/dangling.pcm");
  fs::create_symlink("inner.pcm", real + "/alias.pcm");
  fs::create_directory_symlink("../outside", real + "/sub");
  fs::create_directory_symlink(outside, real + "/abs");
  fs::create_directory_symlink("inner_dir", real + "/in");
  configure("true", "pcm", base);
  const std::string sound = audio(640, 13);

  const struct {
    const char* what;
    std::string name;
    std::string written;  // where the audio lands, "" when refused
  } cases[] = {
      {"link to a file outside", "link", ""},
      {"link to a missing file outside", "dangling", ""},
      {"link to a file inside", "alias", ""},
      {"folder linked outside", "sub/y", ""},
      {"a new folder in a folder linked outside", "sub/deeper/z", ""},
      {"folder linked outside by its absolute path", "abs/w", ""},
      {"folder linked inside", "in/v", real + "/inner_dir/v.pcm"},
      {"new folders", "new/dir/u", real + "/new/dir/u.pcm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    AudioFile file;
    auto params = session(c.name);
    const bool taken = !c.written.empty();
    EXPECT_EQ(file.open(params), taken);
    EXPECT_EQ(params->get("audio_file_path").to_string(), base + "/" + c.name + ".pcm");
    EXPECT_EQ(file.write(sound.data(), sound.size()), taken);
    file.close();
    if (taken) {
      EXPECT_EQ(errors(log), std::vector<std::string>{});
      EXPECT_EQ(read_bytes(c.written), sound);
    } else {
      EXPECT_EQ(errors(log),
                std::vector<std::string>{"Audio File Name Outside Base Dir [" + c.name + ".pcm]"});
    }
  }
  // Nothing outside was made or changed, nor the file a link inside names.
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(outside)) {
    left.push_back(entry.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{outside + "/x.pcm"});
  EXPECT_EQ(read_bytes(outside + "/x.pcm"), "outside text\n");
  EXPECT_EQ(read_bytes(real + "/inner.pcm"), "inner");
}

TEST_F(AudioFileTest, RawCaptureRefusesASecondSessionOnAFileInUse) {
  if (runs_elsewhere()) return;
  configure("true", "pcm", dir_.path());
  std::string kept;
  two_sessions_on_one_name(&kept);
  EXPECT_EQ(read_bytes(dir_.path() + "/shared.pcm"), kept);
}

TEST_F(AudioFileTest, WavCaptureRefusesASecondSessionOnAFileInUse) {
  if (runs_elsewhere()) return;
  configure("true", "wav", dir_.path());
  std::string kept;
  two_sessions_on_one_name(&kept);
  const std::string bytes = read_bytes(dir_.path() + "/shared.wav");
  EXPECT_EQ(bytes.size(), 44 + kept.size());
  EXPECT_EQ(le32(bytes, 40), kept.size());
  EXPECT_EQ(read_wave(dir_.path() + "/shared.wav").audio, kept);
}

// The capture's directory is a 32 KiB file system: a new WAV file fills it,
// then a second session appends to that file and a third names a new one.
TEST_F(AudioFileTest, FullDiskLogsOnceStopsTheCaptureAndKeepsTheWavHeaderTrue) {
  if (runs_elsewhere()) return;
  const std::string small = dir_.path() + "/small";
  ASSERT_TRUE(fs::create_directory(small));
  const std::string why = mount_small_fs(small, 32 * 1024);
  if (!why.empty()) GTEST_SKIP() << "cannot mount a small private file system here: " << why;
  Unmount unmount(small);
  configure("true", "wav", small);
  const std::string sound = audio(64000, 10);  // twice what fits
  const std::string path = small + "/full.wav";
  const std::string full_line = "Write Audio File Failed [" + path + "] No space left on device";

  size_t kept = 0;  // bytes of the frames accepted before the first refusal
  {
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    AudioFile file;
    ASSERT_TRUE(file.open(session("full")));
    bool refused = false;
    for (size_t at = 0; at < sound.size(); at += 320) {
      const bool taken = file.write(&sound[at], 320);
      EXPECT_FALSE(taken && refused) << "a write after the first refused one, at " << at;
      if (!taken) refused = true;
      if (!refused) kept = at + 320;
    }
    file.close();
    EXPECT_TRUE(refused);
    EXPECT_EQ(errors(log), std::vector<std::string>{full_line});
  }
  ASSERT_GT(kept, 0u);
  const std::string filled = read_bytes(path);
  ASSERT_EQ(filled.size(), 44 + kept);  // whole frames only
  EXPECT_EQ(le32(filled, 40), kept);
  EXPECT_EQ(le32(filled, 4), kept + 36);
  EXPECT_EQ(read_wave(path).audio, sound.substr(0, kept));

  {
    SCOPED_TRACE("appending on the full file system");
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    AudioFile file;
    ASSERT_TRUE(file.open(session("full")));
    EXPECT_FALSE(file.write(sound.data(), 320));
    EXPECT_FALSE(file.write(sound.data(), 320));
    file.close();
    EXPECT_EQ(errors(log), std::vector<std::string>{full_line});
    EXPECT_EQ(read_bytes(path), filled);
  }
  {
    SCOPED_TRACE("a new file on the full file system");
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    AudioFile file;
    EXPECT_FALSE(file.open(session("new")));
    EXPECT_FALSE(file.write(sound.data(), 320));
    file.close();
    EXPECT_EQ(errors(log), std::vector<std::string>{"Write Audio File Failed [" + small +
                                                    "/new.wav] No space left on device"});
    // Left empty, so that a later session starts it afresh.
    EXPECT_EQ(read_bytes(small + "/new.wav"), "");
  }
}

// What Python's wave module reads of a large file: its frame count and the
// bytes of its last 1000 frames (as many as are there).
std::string read_wave_tail(const std::string& path) {
  const char program[] =
      "import sys, wave\n"
      "w = wave.open(sys.argv[1], \"rb\")\n"
      "n = w.getnframes()\n"
      "w.setpos(n - 1000)\n"
      "print(n, w.readframes(2000).hex())\n";
  return python(program, path);
}

// The WAV header describes at most 0xFFFFFFFF - 36 bytes of data: a capture
// stops at the last whole sample below that, like one on a full disk, so that
// readers, which read as much as the header says, find all the audio on disk.
// The files are sparse: their audio but the last frames takes no room.
TEST_F(AudioFileTest, WavCaptureStopsAtTheLargestSizeItsHeaderHolds) {
  if (runs_elsewhere()) return;
  configure("true", "wav", dir_.path());
  const uint32_t most = 0xFFFFFFDAu;  // even, with a RIFF size of 0xFFFFFFFE
  const std::string sound = audio(1280, 18);
  const struct {
    const char* what;
    uint32_t data_size;  // in the header
    uint64_t on_disk;    // audio bytes in the file
    bool opens;
    size_t taken;  // bytes of sound that go in
  } cases[] = {
      {"room for 1000 bytes", most - 1000, most - 1000, true, 1000},
      {"at the limit", most, most, true, 0},
      {"audio left behind past the limit", most - 1000, uint64_t{most} + 2, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "big" + std::to_string(n++);
    const std::string path = dir_.path() + "/" + name + ".wav";
    const std::string header = wav_header(1, 1, 8000, 16, c.data_size);
    write_bytes(path, header);
    if (::truncate(path.c_str(), static_cast<off_t>(44 + c.on_disk)) != 0) {
      GTEST_SKIP() << "no sparse 4 GiB file here: " << std::strerror(errno);
    }
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    {
      AudioFile file;
      EXPECT_EQ(file.open(session(name)), c.opens);
      for (size_t at = 0; at < sound.size(); at += 320) {
        EXPECT_EQ(file.write(&sound[at], 320), at + 320 <= c.taken) << "at " << at;
      }
      EXPECT_FALSE(file.write(sound.data(), 320));
    }
    const uint64_t data = c.on_disk + c.taken;
    EXPECT_EQ(fs::file_size(path), 44 + data);
    if (!c.opens) {
      EXPECT_EQ(errors(log),
                std::vector<std::string>{"Open Audio File Failed [" + path + "] File too large"});
      EXPECT_EQ(read_range(path, 0, 44), header);
      continue;
    }
    EXPECT_EQ(errors(log),
              std::vector<std::string>{"Write Audio File Failed [" + path + "] File too large"});
    EXPECT_EQ(read_range(path, 0, 44), wav_header(1, 1, 8000, 16, most));
    const std::string tail = read_range(path, 44 + data - 2000, 2000);
    EXPECT_EQ(tail.substr(2000 - c.taken), sound.substr(0, c.taken));
    std::ostringstream expected;
    expected << most / 2 << " ";
    for (unsigned char b : tail) {
      expected << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    }
    EXPECT_EQ(read_wave_tail(path), expected.str() + "\n");
  }
}

TEST_F(AudioFileTest, CaptureOffMakesNothingAndStaysOff) {
  if (runs_elsewhere()) return;
  const std::string base = dir_.path() + "/captures";
  configure("false", "pcm", base);
  for (const char* later : {"false", "true"}) {
    SCOPED_TRACE(later);
    PluginConfig::Param()->set("save.audio.working", later);
    AudioFile file;
    auto params = session("x");
    EXPECT_TRUE(file.open(params));
    EXPECT_EQ(params->kv_map().count("audio_file_name"), 1u);
    EXPECT_TRUE(params->get("audio_file_name").is_null());
    EXPECT_TRUE(params->get("audio_file_path").is_null());
    EXPECT_FALSE(file.write("abcd", 4));
    file.close();
  }
  EXPECT_FALSE(fs::exists(base));
}

TEST_F(AudioFileTest, SwitchOnAtTheFirstOpenStaysOn) {
  if (runs_elsewhere()) return;
  configure("true", "pcm", dir_.path());
  capture("first", "ab");
  PluginConfig::Param()->set("save.audio.working", "false");
  capture("second", "cd");
  EXPECT_EQ(read_bytes(dir_.path() + "/second.pcm"), "cd");
}

TEST_F(AudioFileTest, EmptyBaseDirAndEmptyFormat) {
  if (runs_elsewhere()) return;
  configure("true", "", "");
  // The base directory is the root, so the script names the test's directory
  // below it.
  const std::string below_root = dir_.path().substr(1) + "/f";
  AudioFile file;
  auto params = session(below_root);
  ASSERT_TRUE(file.open(params));
  EXPECT_EQ(params->get("audio_file_name").to_string(), below_root + ".");
  EXPECT_EQ(params->get("audio_file_path").to_string(), dir_.path() + "/f.");
  ASSERT_TRUE(file.write("raw", 3));
  file.close();
  EXPECT_EQ(read_bytes(dir_.path() + "/f."), "raw");
}

// A name from the script that holds control characters: the refusal is one
// log line, with the name escaped in it.
TEST_F(AudioFileTest, RefusedNameIsLoggedOnOneLineWhateverItHolds) {
  if (runs_elsewhere()) return;
  configure("true", "pcm", dir_.path());
  PluginConfig::Param()->set("save.audio.filename_script",
                             "function get_file_name() return voice_name end");
  for (const auto& v : nemra_test::control_character_values()) {
    SCOPED_TRACE(v.what);
    nemra_test::LogCapture log(&SYNTH_PLUGIN);
    AudioFile file;
    auto params = session("unused");
    params->set("voice-name", "../" + v.value);
    EXPECT_FALSE(file.open(params));
    const std::string text = log.text();
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_EQ(errors(log), std::vector<std::string>{"Audio File Name Outside Base Dir [../" +
                                                    v.shown + ".pcm]"});
  }
}

}  // namespace
