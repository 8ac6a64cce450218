#include "pm/http_counters.h"

namespace pm {

std::atomic<uint64_t> httpcon_created{0}, httpcon_deleted{0};
std::atomic<uint64_t> httpreq_created{0}, httpreq_deleted{0};
std::atomic<uint64_t> httpres_created{0}, httpres_deleted{0};

std::atomic<uint64_t>* phttpcon_created = &httpcon_created;
std::atomic<uint64_t>* phttpcon_deleted = &httpcon_deleted;
std::atomic<uint64_t>* phttpreq_created = &httpreq_created;
std::atomic<uint64_t>* phttpreq_deleted = &httpreq_deleted;
std::atomic<uint64_t>* phttpres_created = &httpres_created;
std::atomic<uint64_t>* phttpres_deleted = &httpres_deleted;

}  // namespace pm
