/*
 * Basic types of the server's support library: booleans, strings, name/value
 * pairs and header fields. Stand-in for the server's own declarations, with
 * the names and layouts a synthesizer plug-in relies on.
 */
#ifndef APT_H
#define APT_H

#include <apr.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_tables.h>

#ifdef __cplusplus
#define APT_BEGIN_EXTERN_C extern "C" {
#define APT_END_EXTERN_C }
#else
#define APT_BEGIN_EXTERN_C
#define APT_END_EXTERN_C
#endif

#define APT_DECLARE(type) __attribute__((visibility("default"))) type
#define APT_DECLARE_DATA __attribute__((visibility("default")))

APT_BEGIN_EXTERN_C

typedef int apt_bool_t;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/** Counted string; buf is NUL-terminated when set through the helpers. */
typedef struct apt_str_t {
  char *buf;
  apr_size_t length;
} apt_str_t;

/** Name/value pair, e.g. one vendor-specific parameter. */
typedef struct apt_pair_t {
  apt_str_t name;
  apt_str_t value;
} apt_pair_t;

/** Array of apt_pair_t elements. */
typedef apr_array_header_t apt_pair_arr_t;

/** Copies a C string into the pool and assigns it (NULL gives an empty string). */
APT_DECLARE(void) apt_string_assign(apt_str_t *str, const char *src, apr_pool_t *pool);
/** Copies length bytes into the pool and assigns them, NUL-terminated. */
APT_DECLARE(void)
apt_string_assign_n(apt_str_t *str, const char *src, apr_size_t length, apr_pool_t *pool);

/** Id of a header field that no header table knows. */
#define APT_HEADER_FIELD_ID_UNKNOWN ((apr_size_t)-1)

/** One header field of a message, in message order. */
typedef struct apt_header_field_t apt_header_field_t;
struct apt_header_field_t {
  apt_str_t name;
  apt_str_t value;
  apr_size_t id;
  apt_header_field_t *next; /* message order */
};

/** Header fields of one message: a list in message order plus an index by id. */
typedef struct apt_header_section_t {
  apt_header_field_t *head;
  apt_header_field_t *tail;
  apt_header_field_t **arr; /* by id, arr_size slots */
  apr_size_t arr_size;
} apt_header_section_t;

/** Allocates a header field with copies of the name and value from the pool. */
APT_DECLARE(apt_header_field_t *) apt_header_field_alloc(apr_pool_t *pool);
/**
 * Appends a field. FALSE (and nothing added) when the section already holds a
 * field with the same known id.
 */
APT_DECLARE(apt_bool_t)
apt_header_section_field_add(apt_header_section_t *section, apt_header_field_t *field);

APT_END_EXTERN_C

#endif /* APT_H */
