/*
 * Resource engines of the server: the plug-in entry points, engines, engine
 * channels, their method tables and the answers a plug-in gives the server.
 */
#ifndef MRCP_ENGINE_PLUGIN_H
#define MRCP_ENGINE_PLUGIN_H

#include "apt_log.h"
#include "mpf_stream.h"
#include "mrcp_message.h"

APT_BEGIN_EXTERN_C

#ifdef __cplusplus
#define MRCP_PLUGIN_DECLARE(type) extern "C" __attribute__((visibility("default"))) type
#else
#define MRCP_PLUGIN_DECLARE(type) __attribute__((visibility("default"))) type
#endif

typedef enum {
  MRCP_SYNTHESIZER_RESOURCE,
  MRCP_RECOGNIZER_RESOURCE,
  MRCP_RECORDER_RESOURCE,
  MRCP_VERIFIER_RESOURCE
} mrcp_resource_id;

/** The plug-in interface version a plug-in was built for. */
typedef struct mrcp_plugin_version_t {
  int major;
  int minor;
  int patch;
  int is_dev;
} mrcp_plugin_version_t;

typedef struct mrcp_engine_t mrcp_engine_t;
typedef struct mrcp_engine_channel_t mrcp_engine_channel_t;

/** Entry points the server looks up in a plug-in. */
typedef mrcp_engine_t *(*mrcp_plugin_creator_f)(apr_pool_t *pool);
typedef apt_bool_t (*mrcp_plugin_logger_set_f)(apt_logger_t *logger);
typedef apt_bool_t (*mrcp_plugin_log_source_set_f)(apt_log_source_t *orig_log_source);

typedef struct mrcp_engine_method_vtable_t {
  apt_bool_t (*destroy)(mrcp_engine_t *engine);
  apt_bool_t (*open)(mrcp_engine_t *engine);
  apt_bool_t (*close)(mrcp_engine_t *engine);
  mrcp_engine_channel_t *(*create_channel)(mrcp_engine_t *engine, apr_pool_t *pool);
} mrcp_engine_method_vtable_t;

typedef struct mrcp_engine_channel_method_vtable_t {
  apt_bool_t (*destroy)(mrcp_engine_channel_t *channel);
  apt_bool_t (*open)(mrcp_engine_channel_t *channel);
  apt_bool_t (*close)(mrcp_engine_channel_t *channel);
  apt_bool_t (*process_request)(mrcp_engine_channel_t *channel, mrcp_message_t *request);
} mrcp_engine_channel_method_vtable_t;

/** The server's side of an engine: answers to open and close. */
typedef struct mrcp_engine_event_vtable_t {
  apt_bool_t (*on_open)(mrcp_engine_t *engine, apt_bool_t status);
  apt_bool_t (*on_close)(mrcp_engine_t *engine);
} mrcp_engine_event_vtable_t;

/** The server's side of a channel: answers to open and close, and messages. */
typedef struct mrcp_engine_channel_event_vtable_t {
  apt_bool_t (*on_open)(mrcp_engine_channel_t *channel, apt_bool_t status);
  apt_bool_t (*on_close)(mrcp_engine_channel_t *channel);
  apt_bool_t (*on_message)(mrcp_engine_channel_t *channel, mrcp_message_t *message);
} mrcp_engine_channel_event_vtable_t;

struct mrcp_engine_t {
  mrcp_resource_id resource_id;
  void *obj;
  const mrcp_engine_method_vtable_t *method_vtable;
  const mrcp_engine_event_vtable_t *event_vtable; /* set by the server */
  void *event_obj;
  apr_pool_t *pool;
};

struct mrcp_engine_channel_t {
  const mrcp_engine_channel_method_vtable_t *method_vtable;
  void *method_obj;
  const mrcp_engine_channel_event_vtable_t *event_vtable; /* set by the server */
  void *event_obj;
  mrcp_engine_t *engine;
  mpf_termination_t *termination;
  apt_str_t id;
  apr_pool_t *pool;
};

APT_DECLARE(mrcp_engine_t *)
mrcp_engine_create(mrcp_resource_id resource_id, void *obj,
                   const mrcp_engine_method_vtable_t *vtable, apr_pool_t *pool);
APT_DECLARE(apt_bool_t) mrcp_engine_open_respond(mrcp_engine_t *engine, apt_bool_t status);
APT_DECLARE(apt_bool_t) mrcp_engine_close_respond(mrcp_engine_t *engine);

/** An audio termination whose one stream is a source stream with these capabilities. */
APT_DECLARE(mpf_termination_t *)
mrcp_engine_audio_termination_create(void *obj, const mpf_audio_stream_vtable_t *stream_vtable,
                                     mpf_stream_capabilities_t *capabilities, apr_pool_t *pool);
/** A channel of engine; its id is generated and may be changed by the server. */
APT_DECLARE(mrcp_engine_channel_t *)
mrcp_engine_channel_create(mrcp_engine_t *engine,
                           const mrcp_engine_channel_method_vtable_t *method_vtable,
                           void *method_obj, mpf_termination_t *termination, apr_pool_t *pool);
APT_DECLARE(apt_bool_t)
mrcp_engine_channel_open_respond(mrcp_engine_channel_t *channel, apt_bool_t status);
APT_DECLARE(apt_bool_t) mrcp_engine_channel_close_respond(mrcp_engine_channel_t *channel);
/** Hands a response or event to the server. Any thread. */
APT_DECLARE(apt_bool_t)
mrcp_engine_channel_message_send(mrcp_engine_channel_t *channel, mrcp_message_t *message);

APT_END_EXTERN_C

#endif /* MRCP_ENGINE_PLUGIN_H */
