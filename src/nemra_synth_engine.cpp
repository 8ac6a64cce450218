#include "nemra_synth_engine.h"

#include <unistd.h>

#include <new>

#include "discovery.h"
#include "plugin_config.h"
#include "synth_log.h"
#include "synth_task.h"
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
    delete record->task;  // stops and joins a running synthesis
    record->task = nullptr;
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

apt_bool_t nemra_synth_channel_request_dispatch(mrcp_engine_channel_t* channel,
                                                mrcp_message_t* request) {
  mrcp_message_t* response = mrcp_response_create(request, request->pool);
  mrcp_engine_channel_message_send(channel, response);
  return TRUE;
}

apt_bool_t nemra_synth_stream_read(mpf_audio_stream_t*, mpf_frame_t*) { return TRUE; }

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
