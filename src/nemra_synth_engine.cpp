#include "nemra_synth_engine.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "auto_func_test.h"
#include "discovery.h"
#include "plugin_config.h"
#include "synth_log.h"
#include "synth_task.h"
#include "tts_engine.h"
#include "utils.h"

extern "C" {
__attribute__((visibility("default"))) mrcp_plugin_version_t mrcp_plugin_version = {1, 7, 0, 0};
}

namespace {

apt_bool_t nemra_synth_engine_destroy(mrcp_engine_t* engine);
apt_bool_t nemra_synth_engine_open(mrcp_engine_t* engine);
apt_bool_t nemra_synth_engine_close(mrcp_engine_t* engine);
mrcp_engine_channel_t* nemra_synth_engine_channel_create(mrcp_engine_t* engine, apr_pool_t* pool);

const mrcp_engine_method_vtable_t nemra_synth_engine_vtable = {
    nemra_synth_engine_destroy, nemra_synth_engine_open, nemra_synth_engine_close,
    nemra_synth_engine_channel_create};

apt_bool_t nemra_synth_channel_destroy(mrcp_engine_channel_t* channel);
void nemra_synth_channel_first_rtp_log(nemra_synth_channel_t* record);
apt_bool_t nemra_synth_channel_open(mrcp_engine_channel_t* channel);
apt_bool_t nemra_synth_channel_close(mrcp_engine_channel_t* channel);
apt_bool_t nemra_synth_channel_request_process(mrcp_engine_channel_t* channel,
                                               mrcp_message_t* request);

const mrcp_engine_channel_method_vtable_t nemra_synth_channel_vtable = {
    nemra_synth_channel_destroy, nemra_synth_channel_open, nemra_synth_channel_close,
    nemra_synth_channel_request_process};

apt_bool_t nemra_synth_stream_destroy(mpf_audio_stream_t*) { return TRUE; }
apt_bool_t nemra_synth_stream_open(mpf_audio_stream_t*, mpf_codec_t*) { return TRUE; }
apt_bool_t nemra_synth_stream_close(mpf_audio_stream_t*) { return TRUE; }

const mpf_audio_stream_vtable_t nemra_synth_stream_vtable = {nemra_synth_stream_destroy,
                                                             nemra_synth_stream_open,
                                                             nemra_synth_stream_close,
                                                             nemra_synth_stream_read,
                                                             nullptr,
                                                             nullptr,
                                                             nullptr,
                                                             nullptr};

// Engine task message handler; engine task thread.
apt_bool_t nemra_synth_msg_process(apt_task_t*, apt_task_msg_t* msg) {
  const auto* data = reinterpret_cast<const nemra_synth_msg_t*>(msg->data);
  switch (data->type) {
    case SYNTH_MSG_OPEN_CHANNEL:
      mrcp_engine_channel_open_respond(data->channel, TRUE);
      break;
    case SYNTH_MSG_CLOSE_CHANNEL:
      // A running synthesis goes on; channel destroy stops it.
      mrcp_engine_channel_close_respond(data->channel);
      break;
    case SYNTH_MSG_REQUEST_PROCESS:
      try {
        nemra_synth_channel_request_dispatch(data->channel, data->request);
      } catch (const std::exception& e) {
        // The engine task serves every channel: one failed request must not end it.
        SYNTH_LOG(APT_PRIO_ERROR, "=> request failed: %s,<%s>", e.what(),
                  nemra_synth_msg_session_id(data->request));
      }
      break;
    default:
      break;
  }
  return TRUE;
}

// Posts a message to the engine task; FALSE when no message is free.
apt_bool_t nemra_synth_msg_signal(nemra_synth_msg_type_e type, mrcp_engine_channel_t* channel,
                                  mrcp_message_t* request) {
  auto* record = static_cast<nemra_synth_channel_t*>(channel->method_obj);
  apt_task_t* task = apt_consumer_task_base_get(record->engine->task);
  apt_task_msg_t* msg = apt_task_msg_get(task);
  if (!msg) return FALSE;
  msg->type = TASK_MSG_USER;
  auto* data = reinterpret_cast<nemra_synth_msg_t*>(msg->data);
  data->type = type;
  data->channel = channel;
  data->request = request;
  return apt_task_msg_signal(task, msg);
}

apt_bool_t nemra_synth_engine_destroy(mrcp_engine_t* engine) {
  auto* synth_engine = static_cast<nemra_synth_engine_t*>(engine->obj);
  if (synth_engine->task) {
    apt_task_destroy(apt_consumer_task_base_get(synth_engine->task));
    synth_engine->task = nullptr;
  }
  return TRUE;
}

apt_bool_t nemra_synth_engine_open(mrcp_engine_t* engine) {
  auto* synth_engine = static_cast<nemra_synth_engine_t*>(engine->obj);
  if (synth_engine->task) apt_task_start(apt_consumer_task_base_get(synth_engine->task));
  return mrcp_engine_open_respond(engine, TRUE);
}

apt_bool_t nemra_synth_engine_close(mrcp_engine_t* engine) {
  auto* synth_engine = static_cast<nemra_synth_engine_t*>(engine->obj);
  if (synth_engine->task) apt_task_terminate(apt_consumer_task_base_get(synth_engine->task), TRUE);
  // Stopped synthesis runs still closing their connections end here.
  SynthTask::wait_stopped_runs();
  return mrcp_engine_close_respond(engine);
}

mrcp_engine_channel_t* channel_create(mrcp_engine_t* engine, apr_pool_t* pool) {
  void* mem = apr_palloc(pool, sizeof(nemra_synth_channel_t));
  auto* record = new (mem) nemra_synth_channel_t;
  record->engine = static_cast<nemra_synth_engine_t*>(engine->obj);
  record->params = std::make_shared<ParamBase>();
  record->task = new (std::nothrow) SynthTask();
  if (!record->task) {
    SYNTH_LOG(APT_PRIO_ERROR, "~~OOM!!!");
    record->params.reset();
    return nullptr;
  }
  mpf_stream_capabilities_t* capabilities = mpf_source_stream_capabilities_create(pool);
  mpf_codec_capabilities_add(&capabilities->codecs, MPF_SAMPLE_RATE_8000 | MPF_SAMPLE_RATE_16000,
                             "LPCM");
  mpf_termination_t* termination =
      mrcp_engine_audio_termination_create(record, &nemra_synth_stream_vtable, capabilities, pool);
  record->channel =
      mrcp_engine_channel_create(engine, &nemra_synth_channel_vtable, record, termination, pool);
  return record->channel;
}

mrcp_engine_channel_t* nemra_synth_engine_channel_create(mrcp_engine_t* engine, apr_pool_t* pool) {
  try {
    return channel_create(engine, pool);
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "~~OOM!!! %s", e.what());
    return nullptr;
  }
}

apt_bool_t nemra_synth_channel_destroy(mrcp_engine_channel_t* channel) {
  auto* record = static_cast<nemra_synth_channel_t*>(channel->method_obj);
  record->params.reset();
  if (record->task) {
    // Stops a running synthesis, which finishes its teardown on its own
    // thread (engine close and unload wait for it).
    delete record->task;
    record->task = nullptr;
    nemra_synth_channel_first_rtp_log(record);
  }
  return TRUE;
}

apt_bool_t nemra_synth_channel_open(mrcp_engine_channel_t* channel) {
  return nemra_synth_msg_signal(SYNTH_MSG_OPEN_CHANNEL, channel, nullptr);
}

apt_bool_t nemra_synth_channel_close(mrcp_engine_channel_t* channel) {
  return nemra_synth_msg_signal(SYNTH_MSG_CLOSE_CHANNEL, channel, nullptr);
}

apt_bool_t nemra_synth_channel_request_process(mrcp_engine_channel_t* channel,
                                               mrcp_message_t* request) {
  return nemra_synth_msg_signal(SYNTH_MSG_REQUEST_PROCESS, channel, request);
}

}  // namespace

const char* nemra_synth_msg_session_id(const mrcp_message_t* message) {
  if (!message || !message->channel_id.session_id.buf) return "nil";
  return message->channel_id.session_id.buf;
}

namespace {

nemra_synth_channel_t* record_of(mrcp_engine_channel_t* channel) {
  return static_cast<nemra_synth_channel_t*>(channel->method_obj);
}

std::string text_of(const apt_str_t& str) {
  return str.buf ? std::string(str.buf, str.length) : std::string();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

long msec_since(apr_time_t then, apr_time_t now) { return static_cast<long>((now - then) / 1000); }

// Writes the first-audio line of the channel's run once, when it pulled audio:
// on the synthesis thread while the run reports, or on the thread that stops
// it (after stop, the run sets the first-audio time no more). Never on the
// media thread: the logger's lock is shared with every network thread.
void nemra_synth_channel_first_rtp_log(nemra_synth_channel_t* record) {
  const apr_time_t first_rtp = record->first_rtp_time.load();
  if (first_rtp == 0 || record->first_rtp_logged.exchange(true)) return;
  SYNTH_LOG(APT_PRIO_INFO, "=> SYNTH_FIRST_RTP,<TIMEDIFF:%ld>,<%s>",
            msec_since(record->speak_time, first_rtp),
            nemra_synth_msg_session_id(record->run_request.load()));
}

// Copies the request's header fields into the task's current parameter map:
// each under its lower-cased name, then each vendor-specific pair as
// "VSP_<name>".
void nemra_synth_channel_headers_copy(nemra_synth_channel_t* record, mrcp_message_t* request) {
  for (apt_header_field_t* field = mrcp_message_next_header_field_get(request, nullptr); field;
       field = mrcp_message_next_header_field_get(request, field)) {
    const std::string name = text_of(field->name);
    const std::string value = text_of(field->value);
    record->task->set_value(lower(name), value.c_str());
    SYNTH_LOG(APT_PRIO_DEBUG, "[%s]=>[%s]", name.c_str(), value.c_str());
  }
  if (!mrcp_generic_header_property_check(request, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS)) return;
  mrcp_generic_header_t* generic = mrcp_generic_header_get(request);
  if (!generic || !generic->vendor_specific_params) return;
  const apr_array_header_t* pairs = generic->vendor_specific_params;
  for (int i = 0; i < pairs->nelts; ++i) {
    const apt_pair_t& pair = APR_ARRAY_IDX(pairs, i, apt_pair_t);
    const std::string name = text_of(pair.name);
    const std::string value = text_of(pair.value);
    record->task->set_value("VSP_" + name, value.c_str());
    SYNTH_LOG(APT_PRIO_DEBUG, "[VSP_%s]=>[%s]", name.c_str(), value.c_str());
  }
}

// Sends SPEAK-COMPLETE for the SPEAK whose run reports, while it is still the
// active one: an earlier SPEAK that a newer one replaced gets none, and the
// newer one never gets the earlier run's.
void nemra_synth_channel_speak_complete(nemra_synth_channel_t* record,
                                        mrcp_synth_completion_cause_e cause) {
  mrcp_message_t* request = record->run_request.load();
  if (!request || record->speak_request.load() != request) return;
  mrcp_message_t* event = mrcp_event_create(request, SYNTHESIZER_SPEAK_COMPLETE, request->pool);
  if (!event) return;  // the SPEAK stays active
  if (auto* header = static_cast<mrcp_synth_header_t*>(mrcp_resource_header_prepare(event))) {
    header->completion_cause = cause;
    mrcp_resource_header_property_add(event, SYNTHESIZER_HEADER_COMPLETION_CAUSE);
  }
  event->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
  // A SPEAK accepted meanwhile keeps its place.
  if (!record->speak_request.compare_exchange_strong(request, nullptr)) return;
  mrcp_engine_channel_message_send(record->channel, event);
}

apt_bool_t nemra_synth_channel_speak(mrcp_engine_channel_t* channel, mrcp_message_t* request,
                                     mrcp_message_t* response) {
  nemra_synth_channel_t* record = record_of(channel);
  AUTO_FUNC_TEST("nemra_synth_channel_speak", channel);
  SYNTH_LOG(APT_PRIO_INFO, "=> SYNTH_SPEAK,<%s>", nemra_synth_msg_session_id(request));
  SynthTask* task = record->task;
  task->reset_value(record->params);
  task->set_value("Channel-Id", text_of(channel->id).c_str());
  const apr_time_t received = apr_time_now();
  nemra_synth_channel_headers_copy(record, request);
  if (!request->body.buf || request->body.length == 0) {
    response->start_line.status_code = MRCP_STATUS_CODE_MISSING_PARAM;
    SYNTH_LOG(APT_PRIO_ERROR, "=> SYNTH_SPEAK,content empty,<%s>",
              nemra_synth_msg_session_id(request));
    return FALSE;
  }
  const std::string body(request->body.buf);  // up to the first NUL
  response->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
  mrcp_engine_channel_message_send(channel, response);
  record->speak_request = request;
  // The earlier run is stopped (it reports and pulls no more) before this
  // SPEAK becomes the one whose run may complete it.
  if (task->is_running()) task->stop();
  nemra_synth_channel_first_rtp_log(record);
  // Only now: until the stop the media thread may still pull the earlier
  // run's audio, which must not count as this SPEAK's first audio.
  record->speak_time = received;
  record->first_rtp_time = 0;
  record->first_rtp_logged = false;
  record->run_request = request;
  task->start(body, nemra_synth_channel_on_status, record);
  return TRUE;
}

apt_bool_t nemra_synth_channel_stop(mrcp_engine_channel_t* channel, mrcp_message_t* request,
                                    mrcp_message_t* response) {
  nemra_synth_channel_t* record = record_of(channel);
  AUTO_FUNC_TEST("nemra_synth_channel_stop", channel);
  SYNTH_LOG(APT_PRIO_INFO, "=> SYNTH_STOP,<%s>", nemra_synth_msg_session_id(request));
  if (record->task) record->task->stop();
  nemra_synth_channel_first_rtp_log(record);
  // The run is stopped: it sends no SPEAK-COMPLETE after this point.
  // A STOP ends a pause given before it; a PAUSE after it holds until
  // RESUME, also across the frame read that sends this response.
  record->paused = FALSE;
  // Every STOP gets its own response: one still waiting is kept.
  auto* stop =
      static_cast<nemra_synth_stop_t*>(apr_palloc(request->pool, sizeof(nemra_synth_stop_t)));
  if (!stop) {
    SYNTH_LOG(APT_PRIO_ERROR, "~~OOM!!!");
    mrcp_engine_channel_message_send(channel, response);  // answered at least
    return TRUE;
  }
  stop->response = response;
  stop->stopped = record->speak_request.load();
  stop->next = record->stop_responses.load();
  while (!record->stop_responses.compare_exchange_weak(stop->next, stop)) {
  }
  return TRUE;
}

apt_bool_t nemra_synth_channel_pause(mrcp_engine_channel_t* channel, mrcp_message_t* request,
                                     mrcp_message_t* response) {
  SYNTH_LOG(APT_PRIO_INFO, "=> SYNTH_PAUSE,<%s>", nemra_synth_msg_session_id(request));
  record_of(channel)->paused = TRUE;
  mrcp_engine_channel_message_send(channel, response);
  return TRUE;
}

apt_bool_t nemra_synth_channel_resume(mrcp_engine_channel_t* channel, mrcp_message_t* request,
                                      mrcp_message_t* response) {
  SYNTH_LOG(APT_PRIO_INFO, "=> SYNTH_RESUME,<%s>", nemra_synth_msg_session_id(request));
  record_of(channel)->paused = FALSE;
  mrcp_engine_channel_message_send(channel, response);
  return TRUE;
}

apt_bool_t nemra_synth_channel_set_params(mrcp_engine_channel_t* channel, mrcp_message_t* request,
                                          mrcp_message_t* response) {
  nemra_synth_channel_t* record = record_of(channel);
  AUTO_FUNC_TEST("nemra_synth_channel_set_params", channel);
  SYNTH_LOG(APT_PRIO_INFO, "=> SYNTH_SET_PARAM,<%s>", nemra_synth_msg_session_id(request));
  if (record && request && record->task) nemra_synth_channel_headers_copy(record, request);
  mrcp_engine_channel_message_send(channel, response);
  return TRUE;
}

apt_bool_t nemra_synth_channel_get_params(mrcp_engine_channel_t* channel, mrcp_message_t* request,
                                          mrcp_message_t* response) {
  nemra_synth_channel_t* record = record_of(channel);
  SYNTH_LOG(APT_PRIO_INFO, "=> SYNTH_GET_PARAM,<%s>", nemra_synth_msg_session_id(request));
  AUTO_FUNC_TEST("nemra_synth_channel_get_params", channel);
  if (!mrcp_resource_header_get(request) || !record || !record->task) return FALSE;
  std::shared_ptr<ParamBase> params = record->task->values();
  for (apt_header_field_t* field = mrcp_message_next_header_field_get(request, nullptr); field;
       field = mrcp_message_next_header_field_get(request, field)) {
    const std::string name = text_of(field->name);
    const std::string value = params->get(lower(name)).to_string();
    if (value.empty()) {
      SYNTH_LOG(APT_PRIO_DEBUG, "GET-PARAM:%s=NULL", name.c_str());
      continue;
    }
    // Lives in the request's pool, as long as the response.
    auto* found =
        static_cast<apt_header_field_t*>(apr_pcalloc(request->pool, sizeof(apt_header_field_t)));
    found->name.buf = apr_pstrdup(request->pool, name.c_str());
    found->name.length = name.size();
    found->value.buf = apr_pstrdup(request->pool, value.c_str());
    found->value.length = value.size();
    found->id = field->id;
    apt_header_section_field_add(&response->header.header_section, found);
    SYNTH_LOG(APT_PRIO_DEBUG, "GET-PARAM:%s=%s", name.c_str(), text_of(field->value).c_str());
  }
  mrcp_engine_channel_message_send(channel, response);
  return TRUE;
}

apt_bool_t nemra_synth_channel_barge_in_occurred(mrcp_engine_channel_t* channel,
                                                 mrcp_message_t* request,
                                                 mrcp_message_t* response) {
  nemra_synth_channel_t* record = record_of(channel);
  AUTO_FUNC_TEST("nemra_synth_channel_barge_in_occurred", channel);
  SYNTH_LOG(APT_PRIO_INFO, "=> SYNTHESIZER_BARGE_IN_OCCURRED,<%s>",
            nemra_synth_msg_session_id(request));
  if (record->task && record->task->values()->get("kill-on-barge-in").to_bool()) {
    return nemra_synth_channel_stop(channel, request, response);
  }
  return FALSE;  // 200 COMPLETE at once; the SPEAK goes on
}

}  // namespace

apt_bool_t nemra_synth_channel_request_dispatch(mrcp_engine_channel_t* channel,
                                                mrcp_message_t* request) {
  mrcp_message_t* response = mrcp_response_create(request, request->pool);
  apt_bool_t processed = FALSE;
  switch (request->start_line.method_id) {
    case SYNTHESIZER_SET_PARAMS:
      processed = nemra_synth_channel_set_params(channel, request, response);
      break;
    case SYNTHESIZER_GET_PARAMS:
      processed = nemra_synth_channel_get_params(channel, request, response);
      break;
    case SYNTHESIZER_SPEAK:
      processed = nemra_synth_channel_speak(channel, request, response);
      break;
    case SYNTHESIZER_STOP:
      processed = nemra_synth_channel_stop(channel, request, response);
      break;
    case SYNTHESIZER_PAUSE:
      processed = nemra_synth_channel_pause(channel, request, response);
      break;
    case SYNTHESIZER_RESUME:
      processed = nemra_synth_channel_resume(channel, request, response);
      break;
    case SYNTHESIZER_BARGE_IN_OCCURRED:
      processed = nemra_synth_channel_barge_in_occurred(channel, request, response);
      break;
    default:
      break;
  }
  if (!processed) mrcp_engine_channel_message_send(channel, response);
  return TRUE;
}

bool nemra_synth_channel_on_status(void* context, int status) {
  auto* record = static_cast<nemra_synth_channel_t*>(context);
  nemra_synth_channel_first_rtp_log(record);
  if (status & TTS_STATUS_FAILED) {
    SYNTH_LOG(APT_PRIO_INFO, "=> SYNTH_ERROR,<TIMEDIFF:%ld>,<%s>",
              msec_since(record->speak_time, apr_time_now()),
              nemra_synth_msg_session_id(record->speak_request.load()));
    nemra_synth_channel_speak_complete(record, SYNTHESIZER_COMPLETION_CAUSE_ERROR);
    return false;
  }
  if (status & TTS_STATUS_DONE) {
    SYNTH_LOG(APT_PRIO_INFO, "=> SYNTH_DONE,<TIMEDIFF:%ld>,<%s>",
              msec_since(record->speak_time, apr_time_now()),
              nemra_synth_msg_session_id(record->speak_request.load()));
    nemra_synth_channel_speak_complete(record, SYNTHESIZER_COMPLETION_CAUSE_NORMAL);
    return false;
  }
  return true;
}

apt_bool_t nemra_synth_stream_read(mpf_audio_stream_t* stream, mpf_frame_t* frame) {
  auto* record = static_cast<nemra_synth_channel_t*>(stream->obj);
  if (nemra_synth_stop_t* latest = record->stop_responses.exchange(nullptr)) {
    // The list runs from the latest; the responses go out oldest first.
    nemra_synth_stop_t* oldest = nullptr;
    while (latest) {
      nemra_synth_stop_t* next = latest->next;
      latest->next = oldest;
      oldest = latest;
      latest = next;
    }
    while (oldest) {
      // Read before the send, after which the host may release the pool.
      nemra_synth_stop_t* next = oldest->next;
      mrcp_message_t* stopped = oldest->stopped;
      mrcp_engine_channel_message_send(record->channel, oldest->response);
      // Ends only the SPEAK that the STOP stopped: one accepted since goes on.
      record->speak_request.compare_exchange_strong(stopped, nullptr);
      oldest = next;
    }
    return TRUE;
  }
  if (!record->speak_request.load() || record->paused.load()) return TRUE;
  auto* buffer = static_cast<char*>(frame->codec_frame.buffer);
  const unsigned long size = frame->codec_frame.size;
  // The first pull that places audio sets first_rtp_time; the line is written
  // off this thread (nemra_synth_channel_first_rtp_log).
  unsigned long n = record->task->apull(buffer, size, &record->first_rtp_time);
  if (n < size) std::memset(buffer + n, 0, size - n);
  if (n > 0) frame->type |= MEDIA_FRAME_TYPE_AUDIO;
  return TRUE;
}

MRCP_PLUGIN_DECLARE(apt_bool_t) mrcp_plugin_logger_set(apt_logger_t* logger) {
  apt_log_instance_set(logger);
  return TRUE;
}

MRCP_PLUGIN_DECLARE(apt_bool_t) mrcp_plugin_log_source_set(apt_log_source_t* orig_log_source) {
  apt_def_log_source_set(orig_log_source);
  return apt_log_source_assign("SYNTH-PLUGIN", &SYNTH_PLUGIN);
}

MRCP_PLUGIN_DECLARE(mrcp_engine_t*) mrcp_plugin_create(apr_pool_t* pool) {
  try {
    auto* engine =
        static_cast<nemra_synth_engine_t*>(apr_pcalloc(pool, sizeof(nemra_synth_engine_t)));
    apt_task_msg_pool_t* msg_pool =
        apt_task_msg_pool_create_dynamic(sizeof(nemra_synth_msg_t), pool);
    engine->task = apt_consumer_task_create(engine, msg_pool, pool);
    if (!engine->task) return nullptr;
    apt_task_t* task = apt_consumer_task_base_get(engine->task);
    apt_task_name_set(task, "NEMRA Synth Engine");
    if (apt_task_vtable_t* vtable = apt_task_vtable_get(task)) {
      vtable->process_msg = nemra_synth_msg_process;
    }
    if (chdir(get_abs_path("bin").c_str()) != 0) {
      // Stays in the server's working directory.
    }
    PluginConfig::Param();
    if (!PluginConfig::init()) return nullptr;
    Discovery::run();
    return mrcp_engine_create(MRCP_SYNTHESIZER_RESOURCE, engine, &nemra_synth_engine_vtable, pool);
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "=> create failed: %s", e.what());
    return nullptr;
  }
}
