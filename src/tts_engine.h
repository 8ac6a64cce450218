// One synthesis session with the remote synthesis service, for one SPEAK:
// connects over a WebSocket transport (plain or TLS by the address), retries
// once at once when the handshake is refused with HTTP 401, sends the START
// and END commands, queues the returned audio and the end marker in an audio
// queue of its own pool (audio_queue.h), and sums its state up in status bits.
//
// Ownership: created by fetch with std::make_shared and held by the channel's
// synthesis task through std::shared_ptr; never reused for a second SPEAK.
//
// Threads:
// - the synthesis thread: fetch (or set_vals and create), start, status,
//   begin_close, stop, destroy;
// - any thread (the engine task, when the run is stopped): cancel, cut;
// - the transport's network thread: on_connect, on_disconnect, on_message,
//   on_error (while fetch waits in connect, that attempt's callbacks already
//   run there);
// - the host's media thread: apull, always under the synthesis task's engine
//   lock; the synthesis task takes the session out of the task under that lock
//   before it calls stop, so apull and stop never overlap.
// state, result, start_acked, audio_done and the queue pointer are atomic.
// The queue has no lock: it relies on one writer per session at a time (the
// network thread; the 401 retry joins the first transport's network thread
// before the second starts) and one reader at a time (apull, under the
// engine lock), so a pull never waits for a network thread. The queue and its
// pool are released only after the transport's network thread has ended.
#ifndef NEMRA_TTS_ENGINE_H
#define NEMRA_TTS_ENGINE_H

#include <apr_pools.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "audio_file.h"
#include "audio_queue.h"
#include "param_base.h"
#include "ws_client.h"

// Session states.
enum {
  TTS_STATE_IDLE = 0,     // new, or stopped
  TTS_STATE_BUSY = 1,     // connected
  TTS_STATE_STARTED = 2,  // the service acknowledged START
  TTS_STATE_ENDED = 3,    // the service's END reply arrived
};

// Status bits; status() returns 1, 2, 4 or 12.
enum : unsigned int {
  TTS_STATUS_RUNNING = 1,
  TTS_STATUS_FAILED = 2,
  TTS_STATUS_END = 4,   // END reply received (only while running)
  TTS_STATUS_DONE = 8,  // never stored: added to END once the end marker is pulled
};

class TTSEngine {
 public:
  // Creates a session for params (which must hold "Channel-Id"), connects it
  // and returns it, also when the connection failed. Blocks for the whole
  // connection attempt (twice when the 401 retry runs).
  static std::shared_ptr<TTSEngine> fetch(std::shared_ptr<ParamBase> params);

  TTSEngine();
  ~TTSEngine();  // destroy, then the members
  TTSEngine(const TTSEngine&) = delete;
  TTSEngine& operator=(const TTSEngine&) = delete;

  // Connects to the service address that discovery keeps; true when open.
  // When the final attempt fails the session is failed (status 2) and the
  // address is logged, whatever the transport reported.
  bool create();
  // Opens the audio buffer and the capture file and sends the START command.
  // The result of the send; false when the session has no transport. When the
  // buffer cannot be made (out of memory) the session fails and sends
  // nothing.
  bool start(std::string cmd);
  // 1 running, 2 failed, 4 END received, 12 END received and all audio pulled.
  [[nodiscard]] unsigned int status() const;
  // Fills one frame of size bytes at buffer (media thread) with queued audio
  // and zeros for what is missing; pulled frames also go to the capture file.
  // Until the end marker is queued, a short frame takes only whole 16-bit
  // samples.
  // Returns size, or 0 while pulls are closed (before the START reply, after
  // the frame that took the end marker).
  size_t apull(void* buffer, size_t size);
  // Closes the capture file, sends cmd (END) when a synthesis is acknowledged
  // and unfinished, closes the connection and waits for its network thread,
  // then releases the audio buffer and its pool.
  void stop(const std::string& cmd);
  // Closes the connection and waits for its network thread; nothing once
  // closed.
  void destroy();
  // Starts closing the connection and returns at once (the END reply is in:
  // the close must not hold up the polling while the media thread drains the
  // buffer); destroy or stop then waits for the network thread.
  void begin_close();
  // Gives up a connection attempt: a connect under way returns at once and
  // create connects no more (no retry). A connection already open stays
  // open, so that stop can still end the synthesis with END. Any thread.
  void cancel();
  // Cuts the closing short: from the point where stop has sent END (or found
  // it not due) the connection is dropped without waiting for the service's
  // answer to the close, so stop (or a destroy in progress) returns without
  // the closing handshake. Any thread; returns at once.
  void cut();

  void set_busy();
  void set_vals(std::shared_ptr<ParamBase> params);
  // Sends cmd as text while the synthesis is acknowledged; unused.
  void get_audio(std::string cmd);

  // Transport callbacks (network thread); user is the session.
  static void on_connect(void* user);
  static void on_disconnect(void* user);
  static void on_message(void* user, const char* data, size_t len, FrameType type);
  static void on_error(void* user);

 private:
  // Notes the moment from which apull has audio to give: a debug line, so
  // that the delay from the SPEAK can be measured without a frame clock.
  void note_first_audio(const AudioQueue& queue);
  // Replaces the transport under client_mutex; the old one is released
  // (closed and joined) outside the lock.
  void set_client(std::shared_ptr<WSClient> next);

  std::atomic<int> state{TTS_STATE_IDLE};
  std::atomic<unsigned int> result{TTS_STATUS_RUNNING};
  std::atomic<bool> start_acked{false};
  // Written by start and stop (synthesis thread); apull looks at abuff alone.
  // The network thread allocates the queue's chunks from abuff_pool.
  apr_pool_t* abuff_pool = nullptr;
  std::atomic<AudioQueue*> abuff{nullptr};
  std::atomic<bool> audio_done{false};
  // The debug line "FIRST AUDIO PULLABLE" went out (network thread only).
  bool first_audio_noted = false;
  AudioFile audio_file;  // open/close on the synthesis thread, write in apull
  // Set by create, emptied by destroy (synthesis thread); cancel reads it on
  // another thread, so it is changed under client_mutex.
  std::shared_ptr<WSClient> client;
  std::mutex client_mutex;  // guards changes of client, and cancel's and cut's reads
  std::atomic<bool> cancelled{false};  // set by cancel
  bool cut_short = false;  // guarded by client_mutex; set by cut
  bool end_passed = false;  // guarded by client_mutex; stop is past its END
  bool connected = false;  // create's result; synthesis thread only
  std::shared_ptr<ParamBase> params;
  std::string channel_id;  // "Channel-Id"; set before the transport's thread starts
};

#endif  // NEMRA_TTS_ENGINE_H
