// Writes 16-bit mono PCM to a WAV file; the header is completed on close.
// Used by one thread at a time (the test host's media clock).
#ifndef NEMRA_TESTHOST_WAV_WRITER_H
#define NEMRA_TESTHOST_WAV_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>

class WavWriter {
 public:
  WavWriter(const std::string& path, uint32_t sample_rate);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool ok() const { return file_ != nullptr; }
  void write(const void* data, size_t size);
  uint64_t data_bytes() const { return data_bytes_; }

 private:
  void write_header();
  FILE* file_;
  uint32_t sample_rate_;
  uint64_t data_bytes_ = 0;
};

#endif  // NEMRA_TESTHOST_WAV_WRITER_H
