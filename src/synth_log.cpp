/*
 * Defines the plug-in's log source, which starts as the server's default, and builds the escaped
 * form of string arguments for log lines. A copy is made only when a control character is present.
 */
#include "synth_log.h"

#include <cstring>
#include <new>

extern "C" {
APT_DECLARE_DATA apt_log_source_t* SYNTH_PLUGIN = &def_log_source;
}

namespace synth_log_detail {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Every control character but NUL, which ends the text.
const char kControls[] =
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F\x7F";

}  // namespace

Text::Text(const char* text) noexcept : shown(text) {
  if (text == nullptr) return;
  // strcspn gives the length of the leading run free of control characters; when that run reaches
  // the NUL, shown keeps the caller's pointer and nothing is allocated.
  const size_t clean = std::strcspn(text, kControls);
  if (text[clean] == '\0') return;
  try {
    static const char kHex[] = "0123456789abcdef";
    escaped.reserve(clean + 2 * std::strlen(text + clean));
    escaped.assign(text, clean);
    for (const char* p = text + clean; *p != '\0'; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (!is_control(c)) {
        escaped += *p;
      } else if (c == '\n') {
        escaped += "\\n";
      } else if (c == '\r') {
        escaped += "\\r";
      } else if (c == '\t') {
        escaped += "\\t";
      } else {
        escaped += "\\x";
        // For example, byte 0x1B gives kHex[1] and kHex[11], so "\x1b".
        escaped += kHex[c >> 4];
        escaped += kHex[c & 0xF];
      }
    }
    // shown now points into escaped, so it stays valid only while this object lives.
    shown = escaped.c_str();
  } catch (const std::bad_alloc&) {
    // The value could not be made safe to show: the line goes without it.
    shown = "(not shown: out of memory)";
  }
}

}  // namespace synth_log_detail
