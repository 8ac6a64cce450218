#include "pm/http_req.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "pm/http_counters.h"

namespace pm {

http_req_t::http_req_t()
    : local(nullptr),
      client(nullptr),
      method_name(nullptr),
      target(nullptr),
      names(nullptr),
      name_count(0),
      values(nullptr),
      value_count(0),
      body_buf(nullptr),
      body_len(0) {
  phttpreq_created->fetch_add(1);
}

http_req_t::~http_req_t() {
  free(target);
  for (size_t i = name_count; i > 0; --i) free(names[i - 1]);
  free(names);
  for (size_t i = value_count; i > 0; --i) free(values[i - 1]);
  free(values);
  free(body_buf);
  phttpreq_deleted->fetch_add(1);
}

const char* http_req_t::header(char const* name) const {
  // A request refused in the middle of its headers may hold a name without a
  // value; only complete pairs are searched.
  size_t pairs = std::min(name_count, value_count);
  for (size_t i = 0; i < pairs; ++i) {
    if (strcasecmp(names[i], name) == 0) return values[i];
  }
  return nullptr;
}

}  // namespace pm
