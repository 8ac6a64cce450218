/*
 * MRCP messages of the server: start line, channel identifier, generic and
 * resource header data, header fields in message order, and body.
 */
#ifndef MRCP_MESSAGE_H
#define MRCP_MESSAGE_H

#include "apt.h"

APT_BEGIN_EXTERN_C

typedef apr_size_t mrcp_method_id;
typedef apr_size_t mrcp_request_id;

typedef enum {
  MRCP_MESSAGE_TYPE_UNKNOWN,
  MRCP_MESSAGE_TYPE_REQUEST,
  MRCP_MESSAGE_TYPE_RESPONSE,
  MRCP_MESSAGE_TYPE_EVENT
} mrcp_message_type_e;

typedef enum {
  MRCP_REQUEST_STATE_COMPLETE,
  MRCP_REQUEST_STATE_INPROGRESS,
  MRCP_REQUEST_STATE_PENDING,
  MRCP_REQUEST_STATE_COUNT,
  MRCP_REQUEST_STATE_NONE = MRCP_REQUEST_STATE_COUNT
} mrcp_request_state_e;

typedef enum {
  MRCP_STATUS_CODE_UNKNOWN = 0,
  MRCP_STATUS_CODE_SUCCESS = 200,
  MRCP_STATUS_CODE_SUCCESS_WITH_IGNORE = 201,
  MRCP_STATUS_CODE_METHOD_NOT_ALLOWED = 401,
  MRCP_STATUS_CODE_METHOD_NOT_VALID = 402,
  MRCP_STATUS_CODE_UNSUPPORTED_PARAM = 403,
  MRCP_STATUS_CODE_ILLEGAL_PARAM_VALUE = 404,
  MRCP_STATUS_CODE_NOT_FOUND = 405,
  MRCP_STATUS_CODE_MISSING_PARAM = 407,
  MRCP_STATUS_CODE_METHOD_FAILED = 408,
  MRCP_STATUS_CODE_UNRECOGNIZED_MESSAGE = 409,
  MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE = 410,
  MRCP_STATUS_CODE_OUT_OF_ORDER = 411,
  MRCP_STATUS_CODE_RESOURCE_SPECIFIC_FAILURE = 421
} mrcp_status_code_e;

typedef struct mrcp_start_line_t {
  mrcp_message_type_e message_type;
  apt_str_t method_name;
  mrcp_method_id method_id;
  mrcp_request_id request_id;
  mrcp_status_code_e status_code;
  mrcp_request_state_e request_state;
} mrcp_start_line_t;

typedef struct mrcp_channel_id {
  apt_str_t session_id;
  apt_str_t resource_name;
} mrcp_channel_id;

/* Generic header fields, in the order of their ids. */
typedef enum {
  GENERIC_HEADER_ACTIVE_REQUEST_ID_LIST,
  GENERIC_HEADER_PROXY_SYNC_ID,
  GENERIC_HEADER_ACCEPT_CHARSET,
  GENERIC_HEADER_CONTENT_TYPE,
  GENERIC_HEADER_CONTENT_ID,
  GENERIC_HEADER_CONTENT_BASE,
  GENERIC_HEADER_CONTENT_ENCODING,
  GENERIC_HEADER_CONTENT_LOCATION,
  GENERIC_HEADER_CONTENT_LENGTH,
  GENERIC_HEADER_CACHE_CONTROL,
  GENERIC_HEADER_LOGGING_TAG,
  GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS,
  GENERIC_HEADER_ACCEPT,
  GENERIC_HEADER_FETCH_TIMEOUT,
  GENERIC_HEADER_SET_COOKIE,
  GENERIC_HEADER_SET_COOKIE2,
  GENERIC_HEADER_COUNT
} mrcp_generic_header_id;

/** Parsed generic header data. */
typedef struct mrcp_generic_header_t {
  apt_str_t content_type;
  apr_size_t content_length;
  apt_pair_arr_t *vendor_specific_params; /* NULL when the field is absent */
} mrcp_generic_header_t;

typedef struct mrcp_header_accessor_t {
  void *data; /* NULL: no header data of this kind */
} mrcp_header_accessor_t;

typedef struct mrcp_message_header_t {
  mrcp_header_accessor_t generic_header_accessor;
  mrcp_header_accessor_t resource_header_accessor;
  apt_header_section_t header_section;
} mrcp_message_header_t;

typedef struct mrcp_message_t {
  mrcp_start_line_t start_line;
  mrcp_channel_id channel_id;
  mrcp_message_header_t header;
  apt_str_t body;
  apr_pool_t *pool;
} mrcp_message_t;

/** A response to request: same method, id and channel; 200, COMPLETE. */
APT_DECLARE(mrcp_message_t *) mrcp_response_create(const mrcp_message_t *request, apr_pool_t *pool);
/** An event for request with the resource's event id; IN-PROGRESS. */
APT_DECLARE(mrcp_message_t *)
mrcp_event_create(const mrcp_message_t *request, mrcp_method_id event_id, apr_pool_t *pool);
/** The field after field in message order; the first when field is NULL. */
APT_DECLARE(apt_header_field_t *)
mrcp_message_next_header_field_get(const mrcp_message_t *message, apt_header_field_t *field);
APT_DECLARE(mrcp_generic_header_t *) mrcp_generic_header_get(const mrcp_message_t *message);
/** TRUE when the message carries the generic field with this id. */
APT_DECLARE(apt_bool_t)
mrcp_generic_header_property_check(const mrcp_message_t *message, apr_size_t id);
/** The resource header data (mrcp_synth_header_t for a synthesizer); NULL when none. */
APT_DECLARE(void *) mrcp_resource_header_get(const mrcp_message_t *message);
/** The resource header data, allocated first when the message has none. */
APT_DECLARE(void *) mrcp_resource_header_prepare(mrcp_message_t *message);
/** Adds the resource field with this id, its text generated from the header data. */
APT_DECLARE(apt_bool_t) mrcp_resource_header_property_add(mrcp_message_t *message, apr_size_t id);

APT_END_EXTERN_C

#endif /* MRCP_MESSAGE_H */
