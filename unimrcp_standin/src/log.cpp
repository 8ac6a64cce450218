// Process-wide logger: named sources with a priority each, lines formatted
// with APR's formatter and written under one mutex.
#include <apr_time.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "standin_host.h"

// Sources sit behind unique_ptr, so the pointers handed out stay put while the map grows; they
// live until the logger is deleted.
struct apt_logger_t {
  FILE *out;
  std::mutex mutex;  // guards out and sources
  std::map<std::string, std::unique_ptr<apt_log_source_t>> sources;
  std::map<std::string, std::string> names;  // keeps source names alive
};

namespace {
// The logger apt_log writes to; it is read without the mutex, and destroying the current logger
// resets it so apt_log stops writing.
apt_logger_t *g_logger = nullptr;

// Indexed by priority value, so the order must follow apt_log_priority_e from emergency up to
// debug.
const char *const kPrioNames[APT_PRIO_COUNT] = {"EMERG",   "ALERT",  "CRITIC", "ERROR",
                                                "WARNING", "NOTICE", "INFO",   "DEBUG"};
}  // namespace

extern "C" {

// Fallback source; apt_def_log_source_set overwrites it by copy, name pointer included.
APT_DECLARE_DATA apt_log_source_t def_log_source = {"DEFAULT", APT_PRIO_INFO};

apt_logger_t *standin_logger_create(FILE *out) {
  auto *logger = new apt_logger_t;
  logger->out = out;
  return logger;
}

void standin_logger_destroy(apt_logger_t *logger) {
  if (g_logger == logger) g_logger = nullptr;
  delete logger;
}

apt_log_source_t *standin_logger_source_add(apt_logger_t *logger, const char *name,
                                            apt_log_priority_e priority) {
  std::lock_guard<std::mutex> lock(logger->mutex);
  // operator[] inserts an empty slot on first use; the source's name then points at the map's own
  // key, which lives as long as the entry.
  auto &slot = logger->sources[name];
  if (!slot) {
    slot = std::make_unique<apt_log_source_t>();
    slot->name = logger->sources.find(name)->first.c_str();
  }
  // A name added again keeps its object and only gets the new priority.
  slot->priority = priority;
  return slot.get();
}

apt_bool_t apt_log_instance_set(apt_logger_t *logger) {
  g_logger = logger;
  return TRUE;
}

apt_bool_t apt_def_log_source_set(apt_log_source_t *log_source) {
  if (!log_source) return FALSE;
  def_log_source = *log_source;
  return TRUE;
}

// Only finds sources already added; it never creates one, and on FALSE *log_source is left as it
// was.
apt_bool_t apt_log_source_assign(const char *name, apt_log_source_t **log_source) {
  if (!g_logger || !name || !log_source) return FALSE;
  std::lock_guard<std::mutex> lock(g_logger->mutex);
  auto it = g_logger->sources.find(name);
  if (it == g_logger->sources.end()) return FALSE;
  *log_source = it->second.get();
  return TRUE;
}

apt_bool_t apt_log(apt_log_source_t *log_source, const char *file, int line,
                   apt_log_priority_e priority, const char *format, ...) {
  apt_logger_t *logger = g_logger;
  if (!logger || !log_source) return FALSE;
  // The plug-in's status service changes a source's priority at run time
  // with an atomic store; read it the same way.
  if (priority > __atomic_load_n(&log_source->priority, __ATOMIC_RELAXED)) return FALSE;
  // Checked after the priority filter so kPrioNames below is never indexed out of range.
  if (priority < APT_PRIO_EMERGENCY || priority >= APT_PRIO_COUNT) return FALSE;

  char text[8192];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to the buffer by apr_vsnprintf.
  apr_vsnprintf(text, sizeof(text), format, args);
  va_end(args);

  char stamp[64];
  apr_time_exp_t t;
  apr_time_exp_lt(&t, apr_time_now());
  apr_snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d:%06d", t.tm_year + 1900,
               t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_usec);

  // Formatting happens outside the lock; only the write and flush are serialized, so lines from
  // different threads never interleave.
  std::lock_guard<std::mutex> lock(logger->mutex);
  std::fprintf(logger->out, "%s [%s] [%s] %s:%d %s\n", stamp, kPrioNames[priority],
               log_source->name ? log_source->name : "", file ? file : "", line, text);
  std::fflush(logger->out);
  return TRUE;
}

}  // extern "C"
