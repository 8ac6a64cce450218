// Object counters of the embedded HTTP server: how many connections, requests
// and responses were created and deleted. Each is bumped atomically through
// its pointer, which starts out pointing at the library's own counter.
#pragma once

#include <atomic>
#include <cstdint>

namespace pm {

extern std::atomic<uint64_t> httpcon_created, httpcon_deleted;
extern std::atomic<uint64_t> httpreq_created, httpreq_deleted;
extern std::atomic<uint64_t> httpres_created, httpres_deleted;

extern std::atomic<uint64_t>* phttpcon_created;
extern std::atomic<uint64_t>* phttpcon_deleted;
extern std::atomic<uint64_t>* phttpreq_created;
extern std::atomic<uint64_t>* phttpreq_deleted;
extern std::atomic<uint64_t>* phttpres_created;
extern std::atomic<uint64_t>* phttpres_deleted;

}  // namespace pm
