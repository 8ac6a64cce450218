// Loop helpers shared by the service's start, stop and destructor.
#pragma once

#include <uv.h>

#include <atomic>
#include <cstdint>

namespace pm {

// Closes every handle still on the loop, runs it until nothing is left, then
// closes it. Called on a thread that no longer runs the loop (or never did).
void http_loop_teardown(uv_loop_t* loop);

// Runs a service thread: names it, records its kernel id, runs the loop until
// nothing is left in it.
void http_loop_thread(uv_loop_t* loop, std::atomic<int>* tid, const char* name);

// CPU time (user + system) in milliseconds of one thread of this process, or 0
// when its stat file cannot be read.
uint64_t http_thread_cputime(int tid);

}  // namespace pm
