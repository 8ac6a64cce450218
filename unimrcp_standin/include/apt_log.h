/*
 * Logger of the server: one process-wide logger instance with named log
 * sources, each with its own priority filter. Formats are APR's ("%pp" prints
 * a pointer in hexadecimal).
 */
#ifndef APT_LOG_H
#define APT_LOG_H

#include "apt.h"

APT_BEGIN_EXTERN_C

typedef enum {
  APT_PRIO_EMERGENCY = 0,
  APT_PRIO_ALERT = 1,
  APT_PRIO_CRITICAL = 2,
  APT_PRIO_ERROR = 3,
  APT_PRIO_WARNING = 4,
  APT_PRIO_NOTICE = 5,
  APT_PRIO_INFO = 6,
  APT_PRIO_DEBUG = 7,
  APT_PRIO_COUNT = 8
} apt_log_priority_e;

/** A named log source. Lines above its priority are dropped. */
typedef struct apt_log_source_t {
  const char *name;
  apt_log_priority_e priority;
} apt_log_source_t;

/** The logger instance; opaque to plug-ins. */
typedef struct apt_logger_t apt_logger_t;

/** The default log source of a loaded library until the server assigns one. */
extern APT_DECLARE_DATA apt_log_source_t def_log_source;

/** Installs the process-wide logger (may be NULL: logging off). */
APT_DECLARE(apt_bool_t) apt_log_instance_set(apt_logger_t *logger);
/** Copies the server's default source into def_log_source. */
APT_DECLARE(apt_bool_t) apt_def_log_source_set(apt_log_source_t *log_source);
/**
 * Points *log_source at the server's source named name. FALSE and nothing
 * changed when the server has no such source.
 */
APT_DECLARE(apt_bool_t) apt_log_source_assign(const char *name, apt_log_source_t **log_source);
/** Writes one line when priority <= log_source->priority. Any thread. */
APT_DECLARE(apt_bool_t)
apt_log(apt_log_source_t *log_source, const char *file, int line, apt_log_priority_e priority,
        const char *format, ...) __attribute__((format(printf, 5, 6)));

APT_END_EXTERN_C

#endif /* APT_LOG_H */
