// The shared-memory statistics file: named counters published under /dev/shm
// for other processes to read.
//
// pm_alloc may be called from any thread, and only once per process. What it
// sets up (the mapping, the open file and its lock, and a detached watchdog
// thread) lasts until the process ends; a loadable module holding this code
// then stays loaded after its last dlclose. The watchdog ends the process with
// status 63 when the file is removed or replaced.
#pragma once

#include <cstddef>
#include <cstdint>

// One entry of the caller's item table.
struct pm_item_t {
  const char* name;  // stored in the file
  void** where;      // receives the address of the value's slot
  uint16_t flags;    // bits 2-3: size class 0..3 for 1, 2, 4, 8 bytes; copied as is
};

// 0 when `name` has 3 to 64 characters, each alphanumeric, '-', '.' or '_';
// otherwise -1.
int pm_check_name(const char* name);

// Creates or takes over "/dev/shm/ulvo-<group>.<uid>/<name>" (uid: the effective user id) and points every
// item's `where` at its zeroed value. Returns 0, or an errno value: EINVAL for
// a bad group or name, EBUSY for any call after the first one that passed the
// name test, ERANGE when the table is too large for the file's 16-bit offsets,
// EPERM when the path is not a plain file of this user, or the errno of the
// system call that failed (EAGAIN or EACCES when another process owns the file).
int pm_alloc(const char* group, const char* name, const char* description, pm_item_t const* items,
             size_t count);
