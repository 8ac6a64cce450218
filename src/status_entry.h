// The C entry pair through which an embedding of the plug-in starts and stops
// the status service (StatusHttpSvc) inside the loaded module, where the
// service's routes see the plug-in's own configuration, log source and
// directory. The server itself never looks these up; the plug-in's start-up
// does not start the service.
//
// Threads: both are called from one thread at a time, never at once, and
// nemra_status_svc_stop before the module is unloaded. Owner: the service's
// state belongs to the module (see status_http_svc.h).
#ifndef NEMRA_STATUS_ENTRY_H
#define NEMRA_STATUS_ENTRY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts the service on addr ("host:port", numeric host; port 0 picks a free
// one) with allow_count allow-list texts. Returns the TCP port it listens on,
// or 0 when start refused (empty or non-numeric address, already running).
// Ends the process with status 1 when the address cannot be listened on or
// the statistics file cannot be created (also at any second start).
typedef int (*nemra_status_svc_start_f)(const char* addr, const char* const* allow,
                                        size_t allow_count);
// Stops the service, if it runs, and waits for its request handlers.
typedef void (*nemra_status_svc_stop_f)(void);

#define NEMRA_STATUS_SVC_START "nemra_status_svc_start"
#define NEMRA_STATUS_SVC_STOP "nemra_status_svc_stop"

__attribute__((visibility("default"))) int nemra_status_svc_start(const char* addr,
                                                                  const char* const* allow,
                                                                  size_t allow_count);
__attribute__((visibility("default"))) void nemra_status_svc_stop(void);

#ifdef __cplusplus
}
#endif

#endif  // NEMRA_STATUS_ENTRY_H
