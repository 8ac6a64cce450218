// The plug-in's face towards the server: entry points, the engine and its
// task, channel records and their audio source streams.
//
// Threads: server threads call the entry points, engine methods and channel
// methods; the engine task thread handles channel open/close and every request
// (one at a time, in arrival order, for all channels); the media thread calls
// the stream methods. Channel records live in the channel's pool.
#ifndef NEMRA_SYNTH_ENGINE_H
#define NEMRA_SYNTH_ENGINE_H

#include <apt_consumer_task.h>
#include <mrcp_synth_engine.h>

#include <atomic>
#include <memory>

#include "param_base.h"

class SynthTask;

// The engine object (the engine's obj).
struct nemra_synth_engine_t {
  apt_consumer_task_t* task;  // none once the engine is destroyed
};

enum nemra_synth_msg_type_e : int32_t {
  SYNTH_MSG_OPEN_CHANNEL = 0,
  SYNTH_MSG_CLOSE_CHANNEL = 1,
  SYNTH_MSG_REQUEST_PROCESS = 2,
};

// Data of one engine task message.
struct nemra_synth_msg_t {
  nemra_synth_msg_type_e type;
  mrcp_engine_channel_t* channel;
  mrcp_message_t* request;  // SYNTH_MSG_REQUEST_PROCESS only
};

// A STOP response (or that of a stopping BARGE-IN-OCCURRED) waiting for the
// channel's next frame read, with the SPEAK it ends. Allocated from the
// request's pool on the engine task: it lives as long as the response.
struct nemra_synth_stop_t {
  mrcp_message_t* response;
  mrcp_message_t* stopped;   // the SPEAK active at the STOP; none when idle
  nemra_synth_stop_t* next;  // the one handled before it
};

// One per channel. Fields marked shared are used by the engine task, the media
// thread and the synthesis thread; the others are set at channel create and
// only read afterwards (destroy clears task and params).
struct nemra_synth_channel_t {
  nemra_synth_engine_t* engine;
  mrcp_engine_channel_t* channel;
  std::atomic<mrcp_message_t*> speak_request{nullptr};  // shared: active SPEAK
  // shared: the stop responses for the next frame read, the latest first.
  // Pushed by the engine task only; the frame read takes the whole list at
  // once and sends every response, the oldest first.
  std::atomic<nemra_synth_stop_t*> stop_responses{nullptr};
  // shared: set by PAUSE, cleared by RESUME and STOP (engine task); read
  // by the frame read.
  std::atomic<apt_bool_t> paused{FALSE};
  std::atomic<apr_time_t> speak_time{0};                // shared
  // shared: set by the media thread's first pull of audio, under the task's
  // engine lock.
  std::atomic<apr_time_t> first_rtp_time{0};
  // shared: the first-audio line is written (by the synthesis thread, or by
  // the thread that stops the run; never the media thread, which must not
  // wait for the logger).
  std::atomic<bool> first_rtp_logged{false};
  SynthTask* task = nullptr;                            // owned
  std::shared_ptr<ParamBase> params;                    // no request writes it
  // shared: the SPEAK whose synthesis thread runs (or ran last); only that run
  // may complete it, and only while it is the active SPEAK. Written by the
  // engine task between joining the old thread and starting the new one.
  std::atomic<mrcp_message_t*> run_request{nullptr};
};

// Session id of a message for log lines; "nil" without a message.
const char* nemra_synth_msg_session_id(const mrcp_message_t* message);

// Request dispatcher; engine task thread. Always TRUE.
apt_bool_t nemra_synth_channel_request_dispatch(mrcp_engine_channel_t* channel,
                                                mrcp_message_t* request);

// Reports a synthesis status to the channel (the SynthStatusCallback of its
// task; context is the record); synthesis thread. The failed bit ends the
// SPEAK with cause 4, all audio pulled with cause 0; false then ends polling.
bool nemra_synth_channel_on_status(void* context, int status);

// Frame read of the channel's source stream; media thread. Always TRUE.
apt_bool_t nemra_synth_stream_read(mpf_audio_stream_t* stream, mpf_frame_t* frame);

#endif  // NEMRA_SYNTH_ENGINE_H
