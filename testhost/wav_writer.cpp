#include "wav_writer.h"

#include <cstring>

namespace {
void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
}  // namespace

WavWriter::WavWriter(const std::string& path, uint32_t sample_rate)
    : file_(std::fopen(path.c_str(), "wb")), sample_rate_(sample_rate) {
  if (file_) write_header();
}

WavWriter::~WavWriter() {
  if (!file_) return;
  std::fseek(file_, 0, SEEK_SET);
  write_header();
  std::fclose(file_);
}

void WavWriter::write(const void* data, size_t size) {
  if (!file_) return;
  data_bytes_ += std::fwrite(data, 1, size, file_);
}

void WavWriter::write_header() {
  unsigned char h[44];
  const uint32_t data = static_cast<uint32_t>(data_bytes_);
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // PCM
  put_u16(h + 22, 1);  // mono
  put_u32(h + 24, sample_rate_);
  put_u32(h + 28, sample_rate_ * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data);
  std::fwrite(h, 1, sizeof(h), file_);
}
