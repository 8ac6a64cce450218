// The statistics file's watchdog.
#pragma once

#include <sys/types.h>

// Starts a detached thread that checks `path` every 2 seconds (the first time
// at once) and ends the process with _exit(63) when the path is gone or names
// another inode than `inode`. Returns 0 or the thread creation's error number.
int pm_start_watchdog(ino_t inode, const char* path);
