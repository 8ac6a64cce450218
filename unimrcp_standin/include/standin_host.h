/*
 * The server's own side of the stand-in: what the test host uses to play the
 * server (logger set-up, building requests, naming methods, the codec a
 * stream is opened with), a few knobs that let tests provoke the server's
 * failure cases, and the media buffers' underrun counts for measurements.
 * A plug-in never uses it. Any thread.
 */
#ifndef STANDIN_HOST_H
#define STANDIN_HOST_H

#include <stdio.h>

#include "apt_consumer_task.h"
#include "mrcp_synth_engine.h"

APT_BEGIN_EXTERN_C

/** A logger writing to out (not closed by the logger). */
APT_DECLARE(apt_logger_t *) standin_logger_create(FILE *out);
APT_DECLARE(void) standin_logger_destroy(apt_logger_t *logger);
/** Registers (or updates) a named log source; returns it. Lives as long as the logger. */
APT_DECLARE(apt_log_source_t *)
standin_logger_source_add(apt_logger_t *logger, const char *name, apt_log_priority_e priority);

/** A synthesizer request; the resource header data is allocated with it. */
APT_DECLARE(mrcp_message_t *)
standin_request_create(mrcp_method_id method_id, mrcp_request_id request_id, const char *session_id,
                       apr_pool_t *pool);
/**
 * Appends a header field by name; known generic and synthesizer fields get
 * their ids and their parsed data (Content-Type, Content-Length,
 * Vendor-Specific-Parameters as name=value pairs split at ';', Kill-On-Barge-In,
 * Completion-Cause, Voice-Name).
 */
APT_DECLARE(apt_bool_t)
standin_message_header_add(mrcp_message_t *message, const char *name, const char *value);
APT_DECLARE(void) standin_message_body_set(mrcp_message_t *message, const char *body);
/** Drops the resource header data, as for a message parsed without a resource. */
APT_DECLARE(void) standin_message_resource_header_drop(mrcp_message_t *message);

/** Method id by name (SPEAK, STOP, ...); SYNTHESIZER_METHOD_COUNT when unknown. */
APT_DECLARE(mrcp_method_id) standin_synth_method_id(const char *name);
APT_DECLARE(const char *) standin_synth_method_name(mrcp_method_id method_id);
APT_DECLARE(const char *) standin_synth_event_name(mrcp_method_id event_id);
APT_DECLARE(const char *) standin_request_state_name(mrcp_request_state_e state);

/** Test knob: message pools created from now on hand out at most limit messages (0: no limit). */
APT_DECLARE(void) standin_msg_pool_limit_set(apr_size_t limit);
/** Test knob: the next apt_consumer_task_create fails. */
APT_DECLARE(void) standin_consumer_task_fail_next(void);
/** Test knob: while on, mrcp_event_create returns NULL (the event cannot be created). */
APT_DECLARE(void) standin_event_create_fail_set(apt_bool_t on);
/** Test knob: while on, mrcp_resource_header_prepare returns NULL (no resource header). */
APT_DECLARE(void) standin_resource_header_fail_set(apt_bool_t on);

/** The codec the server opens a stream with (opaque to plug-ins); lives in pool. */
APT_DECLARE(mpf_codec_t *)
standin_codec_create(const char *name, apr_uint32_t sample_rate, apr_pool_t *pool);
/** Sample rate of a codec in Hz; 0 for NULL. */
APT_DECLARE(apr_uint32_t) standin_codec_sample_rate_get(const mpf_codec_t *codec);
/** Name of a codec; NULL for NULL. */
APT_DECLARE(const char *) standin_codec_name_get(const mpf_codec_t *codec);

/**
 * Measurement, off by default: while on, every media buffer counts the frames
 * it reads short (zeros filled in) after it first gave audio and before it
 * gave an event marker. One relaxed atomic load per read while off.
 */
APT_DECLARE(void) standin_media_underrun_count_set(apt_bool_t on);
/** Underrun frames and the zero bytes filled in them, over all buffers, since start. */
APT_DECLARE(void) standin_media_underruns_get(apr_uint64_t *frames, apr_uint64_t *bytes);

APT_END_EXTERN_C

#endif /* STANDIN_HOST_H */
