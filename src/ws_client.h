// The WebSocket transport that the synthesis session talks through: one
// object per connection, with a network thread of its own that delivers the
// connection's events and messages through a table of plain callbacks.
//
// Implementations: WSClientNormal ("ws://") and WSClientTls ("wss://").
#ifndef NEMRA_WS_CLIENT_H
#define NEMRA_WS_CLIENT_H

#include <cstddef>
#include <map>
#include <string>

// Kind of a message payload.
enum FrameType { FRAME_TEXT = 0, FRAME_BINARY = 1 };

// Callbacks of one connection. Each runs on the transport's network thread,
// never on the thread that called connect, and gets the user pointer first.
// Any of them may be null: the event then makes no call.
//
// Per connection the calls come in exactly one of two sequences, one at a
// time: on_error once; or on_connect once, any number of on_message, and
// on_disconnect once when the connection ends.
struct ws_conn_vtable_t {
  // The opening handshake has succeeded.
  void (*on_connect)(void* user);
  // A connection that had opened has ended (either side closed, or an error).
  void (*on_disconnect)(void* user);
  // One complete message. data is followed by a NUL byte that len does not
  // count, and is valid only until the callback returns. FRAME_TEXT for a
  // text message, FRAME_BINARY for any other data message.
  void (*on_message)(void* user, const char* data, size_t len, FrameType type);
  // The connection has ended before it opened.
  void (*on_error)(void* user);
};

// Record that every library connection carries: whom to tell about it.
// Filled by connect before the connection starts; never changed afterwards.
struct connection_data_t {
  connection_data_t() : user(nullptr), vtable{nullptr, nullptr, nullptr, nullptr} {}

  void* user;
  ws_conn_vtable_t vtable;
};

// Abstract transport. Each object makes at most one connection in its life;
// to connect again, make a new object.
//
// Created with std::make_shared of the concrete class and owned through
// std::shared_ptr<WSClient>, whose deleter destroys the concrete object; that
// is why there is no virtual destructor.
//
// Threads: connect, send, close and the destructor run on the user's threads,
// never on the transport's network thread (close joins that thread); send may
// also be called from a callback. send and close make their library calls on
// the network thread and wait for them, so they wait while a callback runs: a
// callback must not wait for a thread that is in send or close. The user
// pointer and the callbacks must stay usable until close (or the destructor)
// has returned.
class WSClient {
 public:
  // Opens the connection to url, sending headers (read only during the call)
  // with the opening handshake, and blocks until it has opened or failed.
  // timeout_ms bounds the wait for the handshake answer (0 or less: none);
  // resolution, TCP connect and TLS handshake have 5000 ms each.
  // http_status receives the status of the handshake answer (101 when
  // upgraded, 0 when none was read); it is left untouched when the connection
  // could not even be started (a URL that does not parse, for instance).
  // True exactly when the connection is open on return. on_connect or
  // on_error may run before or after this returns.
  virtual bool connect(std::string url, const std::map<std::string, std::string>& headers,
                       int timeout_ms, void* user, ws_conn_vtable_t vtable, int& http_status) = 0;

  // Queues one message of len bytes (copied). True means queued, not
  // delivered; false when there is no open connection.
  virtual bool send(const char* data, size_t len, FrameType type) = 0;

  // Closes the connection normally (status 1000) and waits until the network
  // thread has ended. Safe to call any number of times, also before connect.
  virtual void close() = 0;

  // Sends the close frame (status 1000) and returns at once: the closing
  // handshake goes on on the network thread, and close waits for its end.
  // Nothing when there is no open connection.
  virtual void begin_close() = 0;

  // Ends a connect in progress at once: it returns false, and so does every
  // later connect. A connection that has already opened is left alone (close
  // ends it). Any thread, any number of times.
  virtual void cancel() = 0;

  // Drops the connection without waiting for the peer: the event loop stops
  // once it has run what it already holds (a message queued by send is
  // written first, as far as the socket takes it), so the network thread
  // ends and a close in progress returns without the closing handshake; the
  // socket is closed when the object goes. Returns at once. Nothing when no
  // event loop runs. Any thread, any number of times.
  virtual void abort() = 0;

 protected:
  WSClient() = default;
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;
  ~WSClient() = default;
};

#endif  // NEMRA_WS_CLIENT_H
