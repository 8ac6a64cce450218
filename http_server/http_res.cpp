#include "pm/http_res.h"

#include <cstdlib>
#include <new>

#include "pm/http_counters.h"

namespace pm {

void http_membuf_t::open() {
  fp = open_memstream(&data, &size);
  if (fp == nullptr) throw std::bad_alloc();
}

void http_membuf_t::close() {
  if (fp != nullptr) {
    fclose(fp);
    fp = nullptr;
  }
}

http_membuf_t::~http_membuf_t() {
  close();
  free(data);
}

http_res_t::http_res_t(int status) : status(status) {
  headers.open();
  body.open();
  phttpres_created->fetch_add(1);
}

http_res_t::~http_res_t() { phttpres_deleted->fetch_add(1); }

int http_res_t::add_header(char const* name, char const* value) {
  return fprintf(headers.fp, "%s: %s\r\n", name, value);
}

}  // namespace pm
