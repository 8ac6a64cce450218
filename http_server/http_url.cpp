#include "pm/http_url.h"

#include <http_parser.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace pm {
namespace {

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Decodes %XX escapes into `out`, which has room for n + 1 bytes. Anything
// else, '+' and a '%' without two hex digits after it included, is copied.
void percent_decode(const char* src, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) {
    int hi, lo;
    if (src[i] == '%' && i + 2 < n && (hi = hex_value(src[i + 1])) >= 0 &&
        (lo = hex_value(src[i + 2])) >= 0) {
      *out++ = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      *out++ = src[i];
    }
  }
  *out = '\0';
}

// A decoded copy in a buffer of exactly n + 1 bytes.
char* decoded(const char* src, size_t n) {
  char* out = static_cast<char*>(malloc(n + 1));
  if (out == nullptr) throw std::bad_alloc();
  percent_decode(src, n, out);
  return out;
}

}  // namespace

http_url_t::http_url_t(char const* target)
    : path_(nullptr), fragment_(nullptr), pairs_(nullptr), pair_count(0) {
  http_parser_url u;
  http_parser_url_init(&u);
  if (http_parser_parse_url(target, strlen(target), 0, &u) != 0) return;
  try {
    const auto& path = u.field_data[UF_PATH];
    path_ = (u.field_set & (1 << UF_PATH)) ? decoded(target + path.off, path.len) : decoded("", 0);

    const auto& query = u.field_data[UF_QUERY];
    if ((u.field_set & (1 << UF_QUERY)) && query.len > 0) {
      const char* q = target + query.off;
      size_t len = query.len, pos = 0;
      for (;;) {
        size_t name = pos, eq = pos;
        for (; eq < len && q[eq] != '='; ++eq) {
          if (q[eq] == '&') name = eq + 1;  // a word without '=' gives no pair
        }
        if (eq == len) break;
        size_t end = eq + 1;
        while (end < len && q[end] != '&') ++end;
        if (pair_count * 2 % 16 == 0) {  // room for 8 more pairs
          void* grown = realloc(pairs_, (pair_count * 2 + 16) * sizeof(char*));
          if (grown == nullptr) throw std::bad_alloc();
          pairs_ = static_cast<char**>(grown);
        }
        pairs_[pair_count * 2] = decoded(q + name, eq - name);
        try {
          pairs_[pair_count * 2 + 1] = decoded(q + eq + 1, end - eq - 1);
        } catch (...) {
          free(pairs_[pair_count * 2]);
          throw;
        }
        ++pair_count;
        if (end == len) break;
        pos = end + 1;
      }
    }

    const auto& fragment = u.field_data[UF_FRAGMENT];
    if ((u.field_set & (1 << UF_FRAGMENT)) && fragment.len > 0) {
      fragment_ = decoded(target + fragment.off, fragment.len);
    }
  } catch (...) {
    clear();
    throw;
  }
}

http_url_t::~http_url_t() { clear(); }

void http_url_t::clear() {
  free(path_);
  free(fragment_);
  for (int i = 0; i < pair_count * 2; ++i) free(pairs_[i]);
  free(pairs_);
  path_ = fragment_ = nullptr;
  pairs_ = nullptr;
  pair_count = 0;
}

const char* http_url_t::param(char const* name) const {
  for (int i = 0; i < pair_count; ++i) {
    if (strcmp(pairs_[i * 2], name) == 0) return pairs_[i * 2 + 1];
  }
  return nullptr;
}

}  // namespace pm
