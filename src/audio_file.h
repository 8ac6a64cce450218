// Capture of one synthesis session's pulled audio to a file, raw or behind a
// 44-byte WAV header that is rewritten when the file is closed.
//
// Ownership and threads: each TTSEngine owns one AudioFile. open and close run
// on the session's synthesis thread, write on the host's media thread; the
// session orders the calls (writes only after START is acknowledged; close
// only once the session is out of the synthesis task's reach, so no pull can
// write any more), so AudioFile has no lock of its own.
// The capture settings are read from the process-wide configuration once per
// process (the switch at the first open, the others at their first use while
// capture is on) and kept unchanged afterwards.
//
// One writer per file: an open capture file holds an exclusive flock, so a
// second session whose name script names the same file (also spelt another
// way, or from another process) is refused and captures nothing; no session
// writes over another's audio. A failed write (a full disk) is logged once
// and ends the capture of that session; the partial frame is cut off again,
// and at close the WAV header is written from the file's real length, so it
// always describes the data behind it. A WAV capture stops in the same way at
// the largest data its header describes (whole samples, a RIFF size within
// 32 bits): readers read only as much as the header says.
#ifndef NEMRA_AUDIO_FILE_H
#define NEMRA_AUDIO_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "param_base.h"

// The canonical 44-byte RIFF/WAVE PCM header, numbers little-endian.
class WavHeader {
 public:
#pragma pack(push, 1)
  struct RIFFHeader {
    char chunk_id[4];     // "RIFF"
    uint32_t chunk_size;  // data size + 36
    char format[4];       // "WAVE"
  };
  struct WAVEHeader {
    char sub_chunk_id[4];     // "fmt "
    uint32_t sub_chunk_size;  // 16
    uint16_t audio_format;    // 1: PCM
    uint16_t num_channels;
    uint32_t sample_rate;
    uint32_t byte_rate;
    uint16_t block_align;
    uint16_t bits_per_sample;
  };
  struct CombinedHeader {
    RIFFHeader riff;
    WAVEHeader wave;
  };
  struct DATAHeader {
    char sub_chunk_id[4];  // "data"
    uint32_t sub_chunk_size;
  };
#pragma pack(pop)

  WavHeader();

  // Takes the 44 bytes at buffer when they start with "RIFF" or "RIFX" and
  // carry "WAVE" at 8 and "fmt " at 12; otherwise the header becomes all zero.
  // Returns the valid flag.
  bool readHeader(const char* buffer);
  // Sets the RIFF size from the data size (0xFFFFFFFF when data size + 36
  // does not fit) and copies the 44 bytes to buffer.
  void writeHeader(char* buffer);
  static constexpr size_t HeadSize() { return 44; }

  CombinedHeader combined;
  DATAHeader data;
  bool valid = false;  // not part of the file
};
static_assert(sizeof(WavHeader::CombinedHeader) + sizeof(WavHeader::DATAHeader) == 44,
              "WAV header layout");

class AudioFile {
 public:
  AudioFile();
  virtual ~AudioFile();  // closes the file
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  // Opens (creates or appends to) the capture file named by the file-name
  // script for this session's parameters, when capture is on. True when
  // capture is off (then only "audio_file_name" is set, to "") or the file is
  // open. False, with an error line and nothing written, when the script gives
  // no name or a name that is absolute or has a ".." component (neither
  // parameter set), when the file cannot be opened, when the name is too long
  // for a path (nothing is made), when the file is a
  // symbolic link or one of its folders resolves outside the base directory
  // (nothing is made outside it), when another session has
  // it open, when the file's audio is not whole samples of this session's
  // size, for WAV capture onto a non-empty file that does not start with
  // the canonical header, whose header is not the one this capture writes
  // for this session's format (PCM, mono, its sample rate and sample size)
  // but for the sizes, or whose sizes do not say that the audio behind the
  // header is all there is (the file is left untouched in these cases), or
  // when the header of a new WAV file cannot be written (the file is left
  // empty); in these last cases "audio_file_path" and "audio_file_name" are
  // still set. params must not be null.
  bool open(std::shared_ptr<ParamBase> params);
  // Appends size bytes at the end of the file. False when data is null, size
  // is 0, no file is open or a write has failed since open: the first failed
  // write logs one error line, leaves the file as it was before that write
  // and ends this capture. A WAV frame that would pass the largest data size
  // that the header describes goes in up to that size; that write fails too.
  bool write(const char* data, size_t size);
  // Writes the WAV header from the file's length (WAV capture) and closes the
  // file; nothing when no file is open.
  void close();

  const char* file_path() const { return path.c_str(); }
  const char* file_name() const { return name.c_str(); }
  // Milliseconds of audio already in the file when it was opened.
  uint64_t get_audio_duration_base(const std::shared_ptr<ParamBase>& params) const;

 private:
  static bool is_enable_save();
  static const std::string& get_file_suffix();
  static bool need_wav();
  // Sets name and path from the file-name script; false (logged) when the
  // script gives no name or a name that leaves the base directory.
  bool get_audio_full_path(const std::shared_ptr<ParamBase>& params);
  // Opens or creates the file named `name` below the base directory, making
  // the missing folders; -1 (logged) when it cannot, when the name is too
  // long for a path (before anything is made), when a folder resolves
  // outside the base directory or when the file is a symbolic link.
  int open_below_base();
  // Opens or creates the file at path and takes its lock; false (logged)
  // when it cannot be opened, leads outside the base directory or another
  // session holds it.
  bool open_locked();
  // Sets prior_bytes, sample_bytes and limit from the opened file; false
  // (logged) when its audio is not whole samples, and for WAV capture onto a
  // non-empty file without a header that can be appended to, whose header is
  // not the one this capture writes for this session's format (PCM, mono, its
  // rate and sample size), whose data chunk is not the end of the file, or
  // whose audio is more than a header describes.
  bool open_existing_content(const std::shared_ptr<ParamBase>& params);
  // Audio bytes in the opened file; for WAV capture the header takes the
  // file's own values when its first 44 bytes are a canonical header.
  uint64_t get_file_audio_len();
  // Writes the header at offset 0 with the given data size; false (errno set)
  // when the write failed.
  [[nodiscard]] bool write_wav_info(uint64_t data_bytes);
  // The error line of a failed write, with errno's text.
  void log_write_failure() const;

  // A file descriptor, closed (which also drops its lock) on destruction.
  class Descriptor {
   public:
    Descriptor() = default;
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset(int fd = -1);
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

   private:
    int fd_ = -1;
  };

  std::string path;
  std::string name;
  Descriptor file;            // the open capture file, its flock held
  uint64_t file_size = 0;     // bytes in the file when it was opened
  uint64_t end = 0;           // offset where the next frame goes
  uint32_t sample_bytes = 1;  // bytes of one sample of the session's format
  bool write_failed = false;  // a write failed since open: nothing more goes out
  uint64_t prior_bytes = 0;
  uint64_t written_bytes = 0;  // bytes written since open
  // Offset that the audio may not pass: for WAV capture, the end of the
  // largest data that a header describes.
  uint64_t limit = UINT64_MAX;
  WavHeader header;
};

#endif  // NEMRA_AUDIO_FILE_H
