// MRCP messages: creation, header fields with their ids and parsed data,
// responses and events, and the method and state names.
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "standin_host.h"

namespace {

// Index equals the generic header id, so the order must match mrcp_generic_header_id.
const char *const kGenericNames[GENERIC_HEADER_COUNT] = {"Active-Request-Id-List",
                                                         "Proxy-Sync-Id",
                                                         "Accept-Charset",
                                                         "Content-Type",
                                                         "Content-Id",
                                                         "Content-Base",
                                                         "Content-Encoding",
                                                         "Content-Location",
                                                         "Content-Length",
                                                         "Cache-Control",
                                                         "Logging-Tag",
                                                         "Vendor-Specific-Parameters",
                                                         "Accept",
                                                         "Fetch-Timeout",
                                                         "Set-Cookie",
                                                         "Set-Cookie2"};

// Index i is synthesizer header id i; in a header section that field sits at GENERIC_HEADER_COUNT
// + i.
const char *const kSynthNames[SYNTHESIZER_HEADER_COUNT] = {
    "Jump-Size",           "Kill-On-Barge-In", "Speaker-Profile",  "Completion-Cause",
    "Completion-Reason",   "Voice-Gender",     "Voice-Age",        "Voice-Variant",
    "Voice-Name",          "Prosody-Volume",   "Prosody-Rate",     "Speech-Marker",
    "Speech-Language",     "Fetch-Hint",       "Audio-Fetch-Hint", "Failed-Uri",
    "Failed-Uri-Cause",    "Speak-Restart",    "Speak-Length",     "Load-Lexicon",
    "Lexicon-Search-Order"};

// Indexed by method id; standin_synth_method_id searches it with exact case.
const char *const kMethodNames[SYNTHESIZER_METHOD_COUNT] = {
    "SET-PARAMS", "GET-PARAMS",        "SPEAK",   "STOP",          "PAUSE",
    "RESUME",     "BARGE-IN-OCCURRED", "CONTROL", "DEFINE-LEXICON"};

const char *const kEventNames[SYNTHESIZER_EVENT_COUNT] = {"SPEECH-MARKER", "SPEAK-COMPLETE"};

// Indexed by completion cause value when Completion-Cause text is generated.
const char *const kCauseNames[SYNTHESIZER_COMPLETION_CAUSE_COUNT] = {"normal",
                                                                     "barge-in",
                                                                     "parse-failure",
                                                                     "uri-failure",
                                                                     "error",
                                                                     "language-unsupported",
                                                                     "lexicon-load-failure",
                                                                     "cancelled"};

// Test knobs, read by mrcp_event_create and mrcp_resource_header_prepare.
std::atomic<bool> g_fail_event_create{false};
std::atomic<bool> g_fail_resource_header{false};

// One slot per known field id, generic first and synthesizer after: with 16 generic ids,
// Kill-On-Barge-In, second in kSynthNames, gets slot 17.
constexpr apr_size_t kSectionSize = GENERIC_HEADER_COUNT + SYNTHESIZER_HEADER_COUNT;

// Compares without case, generic names first; a name in neither table gets
// APT_HEADER_FIELD_ID_UNKNOWN.
apr_size_t header_id_of(const char *name) {
  for (apr_size_t i = 0; i < GENERIC_HEADER_COUNT; ++i)
    if (strcasecmp(name, kGenericNames[i]) == 0) return i;
  for (apr_size_t i = 0; i < SYNTHESIZER_HEADER_COUNT; ++i)
    if (strcasecmp(name, kSynthNames[i]) == 0) return GENERIC_HEADER_COUNT + i;
  return APT_HEADER_FIELD_ID_UNKNOWN;
}

// Every message gets the zeroed field-by-id array and zeroed generic data; resource header data is
// left NULL for the callers to decide.
mrcp_message_t *message_alloc(apr_pool_t *pool) {
  auto *message = static_cast<mrcp_message_t *>(apr_pcalloc(pool, sizeof(mrcp_message_t)));
  message->pool = pool;
  apt_header_section_t &section = message->header.header_section;
  section.arr_size = kSectionSize;
  section.arr = static_cast<apt_header_field_t **>(
      apr_pcalloc(pool, sizeof(apt_header_field_t *) * kSectionSize));
  message->header.generic_header_accessor.data = apr_pcalloc(pool, sizeof(mrcp_generic_header_t));
  return message;
}

// "a=1;b=2" into pairs; a pair without '=' has an empty value.
apt_pair_arr_t *parse_pairs(const char *text, apr_pool_t *pool) {
  // Trace of "a=1;b;": "a" with "1", then "b" with an empty value, and the trailing ';' adds
  // nothing; an empty text gives an empty array, but ";;" gives two pairs with empty names.
  apt_pair_arr_t *arr = apr_array_make(pool, 2, sizeof(apt_pair_t));
  const char *p = text;
  while (*p) {
    const char *end = std::strchr(p, ';');
    apr_size_t len = end ? static_cast<apr_size_t>(end - p) : std::strlen(p);
    const char *eq = static_cast<const char *>(std::memchr(p, '=', len));
    auto *pair = static_cast<apt_pair_t *>(apr_array_push(arr));
    apr_size_t name_len = eq ? static_cast<apr_size_t>(eq - p) : len;
    apt_string_assign_n(&pair->name, p, name_len, pool);
    if (eq)
      apt_string_assign_n(&pair->value, eq + 1, len - name_len - 1, pool);
    else
      apt_string_assign(&pair->value, nullptr, pool);
    if (!end) break;
    p = end + 1;
  }
  return arr;
}

void parse_field(mrcp_message_t *message, apr_size_t id, const char *value) {
  // Generic fields always update the generic data, which message_alloc guarantees exists.
  auto *generic =
      static_cast<mrcp_generic_header_t *>(message->header.generic_header_accessor.data);
  auto *synth = static_cast<mrcp_synth_header_t *>(message->header.resource_header_accessor.data);
  switch (id) {
    case GENERIC_HEADER_CONTENT_TYPE:
      apt_string_assign(&generic->content_type, value, message->pool);
      break;
    case GENERIC_HEADER_CONTENT_LENGTH:
      // Non-numeric text gives 0.
      generic->content_length = std::strtoul(value, nullptr, 10);
      break;
    case GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS:
      generic->vendor_specific_params = parse_pairs(value, message->pool);
      break;
    default:
      break;
  }
  // Synthesizer fields are parsed only when the message has resource header data; otherwise the
  // field stays in the section unparsed.
  if (!synth || id < GENERIC_HEADER_COUNT) return;
  switch (id - GENERIC_HEADER_COUNT) {
    case SYNTHESIZER_HEADER_KILL_ON_BARGE_IN:
      synth->kill_on_barge_in = strcasecmp(value, "true") == 0;
      break;
    case SYNTHESIZER_HEADER_COMPLETION_CAUSE:
      // Only the leading number is read, so "002 parse-failure" gives cause 2, the form
      // mrcp_resource_header_property_add writes.
      synth->completion_cause =
          static_cast<mrcp_synth_completion_cause_e>(std::strtol(value, nullptr, 10));
      break;
    case SYNTHESIZER_HEADER_VOICE_NAME:
      apt_string_assign(&synth->voice_name, value, message->pool);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" {

void apt_string_assign(apt_str_t *str, const char *src, apr_pool_t *pool) {
  // A NULL source still gets a pool buffer holding an empty string, never a NULL buf.
  apt_string_assign_n(str, src ? src : "", src ? std::strlen(src) : 0, pool);
}

void apt_string_assign_n(apt_str_t *str, const char *src, apr_size_t length, apr_pool_t *pool) {
  // apr_pstrmemdup copies length bytes and adds a terminator, so src need not end at length.
  str->buf = apr_pstrmemdup(pool, src ? src : "", src ? length : 0);
  str->length = src ? length : 0;
}

apt_header_field_t *apt_header_field_alloc(apr_pool_t *pool) {
  auto *field = static_cast<apt_header_field_t *>(apr_pcalloc(pool, sizeof(apt_header_field_t)));
  // An unknown id keeps the field out of the by-id array; it is only linked in order.
  field->id = APT_HEADER_FIELD_ID_UNKNOWN;
  return field;
}

apt_bool_t apt_header_section_field_add(apt_header_section_t *section, apt_header_field_t *field) {
  if (!section || !field) return FALSE;
  // Ids inside the array are unique: a second field with a known id is refused before linking, so
  // the list is left unchanged. Unknown ids skip this and may repeat.
  if (field->id < section->arr_size) {
    if (section->arr[field->id]) return FALSE;
    section->arr[field->id] = field;
  }
  field->next = nullptr;
  if (section->tail)
    section->tail->next = field;
  else
    section->head = field;
  section->tail = field;
  return TRUE;
}

// Requests start with state NONE, resource name speechsynth and zeroed synthesizer header data, so
// synthesizer fields added later are parsed.
mrcp_message_t *standin_request_create(mrcp_method_id method_id, mrcp_request_id request_id,
                                       const char *session_id, apr_pool_t *pool) {
  mrcp_message_t *message = message_alloc(pool);
  message->start_line.message_type = MRCP_MESSAGE_TYPE_REQUEST;
  message->start_line.method_id = method_id;
  message->start_line.request_id = request_id;
  message->start_line.request_state = MRCP_REQUEST_STATE_NONE;
  apt_string_assign(&message->start_line.method_name, standin_synth_method_name(method_id), pool);
  apt_string_assign(&message->channel_id.session_id, session_id, pool);
  apt_string_assign(&message->channel_id.resource_name, "speechsynth", pool);
  message->header.resource_header_accessor.data = apr_pcalloc(pool, sizeof(mrcp_synth_header_t));
  return message;
}

apt_bool_t standin_message_header_add(mrcp_message_t *message, const char *name,
                                      const char *value) {
  apt_header_field_t *field = apt_header_field_alloc(message->pool);
  apt_string_assign(&field->name, name, message->pool);
  if (value) apt_string_assign(&field->value, value, message->pool);
  field->id = header_id_of(name);
  // Parsing runs only after the add succeeds, so a refused duplicate leaves the first field's
  // parsed data in place. A NULL value leaves field->value zeroed and parses as an empty string.
  if (!apt_header_section_field_add(&message->header.header_section, field)) return FALSE;
  if (field->id != APT_HEADER_FIELD_ID_UNKNOWN) parse_field(message, field->id, value ? value : "");
  return TRUE;
}

void standin_message_body_set(mrcp_message_t *message, const char *body) {
  apt_string_assign(&message->body, body, message->pool);
  // apt_string_assign stores an empty string for NULL; resetting buf lets a missing body be told
  // from an empty one.
  if (!body) message->body.buf = nullptr;
}

void standin_message_resource_header_drop(mrcp_message_t *message) {
  message->header.resource_header_accessor.data = nullptr;
}

void standin_event_create_fail_set(apt_bool_t on) { g_fail_event_create = on != FALSE; }

void standin_resource_header_fail_set(apt_bool_t on) { g_fail_resource_header = on != FALSE; }

// Exact case: "speak" is not found and gives SYNTHESIZER_METHOD_COUNT.
mrcp_method_id standin_synth_method_id(const char *name) {
  for (apr_size_t i = 0; i < SYNTHESIZER_METHOD_COUNT; ++i)
    if (std::strcmp(name, kMethodNames[i]) == 0) return i;
  return SYNTHESIZER_METHOD_COUNT;
}

const char *standin_synth_method_name(mrcp_method_id method_id) {
  return method_id < SYNTHESIZER_METHOD_COUNT ? kMethodNames[method_id] : "UNKNOWN";
}

const char *standin_synth_event_name(mrcp_method_id event_id) {
  return event_id < SYNTHESIZER_EVENT_COUNT ? kEventNames[event_id] : "UNKNOWN";
}

const char *standin_request_state_name(mrcp_request_state_e state) {
  switch (state) {
    case MRCP_REQUEST_STATE_COMPLETE:
      return "COMPLETE";
    case MRCP_REQUEST_STATE_INPROGRESS:
      return "IN-PROGRESS";
    case MRCP_REQUEST_STATE_PENDING:
      return "PENDING";
    default:
      return "NONE";
  }
}

// The whole start line is copied, so the response's method_name shares the request's buffer.
// Header fields are not copied: the response gets an empty section and, when the request had
// resource data, fresh zeroed synthesizer data rather than a copy.
mrcp_message_t *mrcp_response_create(const mrcp_message_t *request, apr_pool_t *pool) {
  if (!request) return nullptr;
  mrcp_message_t *response = message_alloc(pool);
  response->start_line = request->start_line;
  response->start_line.message_type = MRCP_MESSAGE_TYPE_RESPONSE;
  response->start_line.status_code = MRCP_STATUS_CODE_SUCCESS;
  response->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
  response->channel_id = request->channel_id;
  if (request->header.resource_header_accessor.data)
    response->header.resource_header_accessor.data = apr_pcalloc(pool, sizeof(mrcp_synth_header_t));
  return response;
}

mrcp_message_t *mrcp_event_create(const mrcp_message_t *request, mrcp_method_id event_id,
                                  apr_pool_t *pool) {
  // Returns NULL for an out-of-range event id as well as while the test knob is on.
  if (!request || event_id >= SYNTHESIZER_EVENT_COUNT || g_fail_event_create) return nullptr;
  mrcp_message_t *event = message_alloc(pool);
  event->start_line.message_type = MRCP_MESSAGE_TYPE_EVENT;
  event->start_line.method_id = event_id;
  event->start_line.request_id = request->start_line.request_id;
  // Status code stays 0 from the zeroed allocation; the event has no resource header data until
  // mrcp_resource_header_prepare is called.
  event->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
  apt_string_assign(&event->start_line.method_name, kEventNames[event_id], pool);
  event->channel_id = request->channel_id;
  return event;
}

apt_header_field_t *mrcp_message_next_header_field_get(const mrcp_message_t *message,
                                                       apt_header_field_t *field) {
  if (!message) return nullptr;
  // Walks the section in the order fields were added; start with NULL, stop at NULL.
  return field ? field->next : message->header.header_section.head;
}

mrcp_generic_header_t *mrcp_generic_header_get(const mrcp_message_t *message) {
  return static_cast<mrcp_generic_header_t *>(message->header.generic_header_accessor.data);
}

apt_bool_t mrcp_generic_header_property_check(const mrcp_message_t *message, apr_size_t id) {
  if (id >= GENERIC_HEADER_COUNT) return FALSE;
  // Looks at the by-id slot, so it reports presence of the field, not whether its value parsed to
  // anything.
  return message->header.header_section.arr[id] ? TRUE : FALSE;
}

void *mrcp_resource_header_get(const mrcp_message_t *message) {
  return message->header.resource_header_accessor.data;
}

void *mrcp_resource_header_prepare(mrcp_message_t *message) {
  // While the knob is on this returns NULL even when the message already has resource data.
  if (g_fail_resource_header) return nullptr;
  if (!message->header.resource_header_accessor.data)
    message->header.resource_header_accessor.data =
        apr_pcalloc(message->pool, sizeof(mrcp_synth_header_t));
  return message->header.resource_header_accessor.data;
}

apt_bool_t mrcp_resource_header_property_add(mrcp_message_t *message, apr_size_t id) {
  auto *synth = static_cast<mrcp_synth_header_t *>(message->header.resource_header_accessor.data);
  // Needs resource header data, so callers go through mrcp_resource_header_prepare first.
  if (!synth || id >= SYNTHESIZER_HEADER_COUNT) return FALSE;
  apt_header_field_t *field = apt_header_field_alloc(message->pool);
  apt_string_assign(&field->name, kSynthNames[id], message->pool);
  field->id = GENERIC_HEADER_COUNT + id;
  const char *value = "";
  // The text comes from the data at call time: completion_cause 2 gives "002 parse-failure", a
  // value outside the table gives "unknown". Ids other than these three get an empty value.
  if (id == SYNTHESIZER_HEADER_COMPLETION_CAUSE) {
    int cause = synth->completion_cause;
    const char *name =
        cause >= 0 && cause < SYNTHESIZER_COMPLETION_CAUSE_COUNT ? kCauseNames[cause] : "unknown";
    value = apr_psprintf(message->pool, "%03d %s", cause, name);
  } else if (id == SYNTHESIZER_HEADER_KILL_ON_BARGE_IN) {
    value = synth->kill_on_barge_in ? "true" : "false";
  } else if (id == SYNTHESIZER_HEADER_VOICE_NAME) {
    value = synth->voice_name.buf ? synth->voice_name.buf : "";
  }
  apt_string_assign(&field->value, value, message->pool);
  // A second add of the same id returns FALSE and leaves the first field; the allocated field
  // stays in the pool unused.
  return apt_header_section_field_add(&message->header.header_section, field);
}

}  // extern "C"
