// The plug-in's log source and the logging macro every unit uses.
//
// SYNTH_PLUGIN starts as the server's default log source and is re-pointed to
// the server's "SYNTH-PLUGIN" source by mrcp_plugin_log_source_set. Lines carry
// the base name of the calling source file and the calling line.
//
// One log call writes one line, whatever the values in it hold: every string
// argument (char pointer) reaches apt_log with its control characters (bytes
// 0x01 to 0x1F and 0x7F) escaped, "\n", "\r" and "\t" as those two characters
// and the others as "\x" with two lowercase hexadecimal digits; every other
// byte, UTF-8 text included, stays as it is. The format is the caller's own
// text and is written as it stands. Pass a pointer that is not a
// NUL-terminated string as void*. A line that the source's priority drops
// costs no escaping.
//
// Any thread; nothing here holds state of its own.
#ifndef NEMRA_SYNTH_LOG_H
#define NEMRA_SYNTH_LOG_H

#include <apt_log.h>

#include <string>

extern "C" APT_DECLARE_DATA apt_log_source_t* SYNTH_PLUGIN;

namespace synth_log_detail {

// Whether apt_log writes a line of this priority through source. The status
// service changes a source's priority at run time with an atomic store.
inline bool passes(const apt_log_source_t* source, apt_log_priority_e priority) {
  return source != nullptr && priority <= __atomic_load_n(&source->priority, __ATOMIC_RELAXED);
}

// A string argument as the log line shows it: the text itself when it holds
// no control character, else an escaped copy that lives as long as this
// object (the log call's full expression).
class Text {
 public:
  explicit Text(const char* text) noexcept;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  [[nodiscard]] const char* get() const noexcept { return shown; }

 private:
  std::string escaped;
  const char* shown;
};

// Any other argument, passed on as it is.
template <typename T>
struct Plain {
  T value;
  [[nodiscard]] T get() const noexcept { return value; }
};

template <typename T>
Plain<T> arg(T value) noexcept {
  return Plain<T>{value};
}
inline Text arg(const char* text) noexcept { return Text(text); }
inline Text arg(char* text) noexcept { return Text(text); }

// Never defined: only its format attribute is used, to check the arguments of
// SYNTH_LOG against its format at compile time.
int format_check(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace synth_log_detail

// apt_log with every string argument escaped as described above.
template <typename... Args>
void synth_log_write(apt_log_source_t* source, const char* file, int line,
                     apt_log_priority_e priority, const char* format, Args... args) noexcept {
  if (!synth_log_detail::passes(source, priority)) return;
  apt_log(source, file, line, priority, format, synth_log_detail::arg(args).get()...);
}

// A line through SYNTH_PLUGIN given as coming from file and line.
#define SYNTH_LOG_AT(file, line, prio, ...)                                \
  (static_cast<void>(sizeof(synth_log_detail::format_check(__VA_ARGS__))), \
   synth_log_write(SYNTH_PLUGIN, (file), (line), (prio), __VA_ARGS__))

#define SYNTH_LOG(prio, ...) SYNTH_LOG_AT(__FILE_NAME__, __LINE__, (prio), __VA_ARGS__)

#endif  // NEMRA_SYNTH_LOG_H
