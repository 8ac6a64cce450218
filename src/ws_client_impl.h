// The WebSocket transport's one implementation, shared by the plain and the
// TLS client: a class template over the library's endpoint configuration.
// WSClientNormal and WSClientTls derive from it and add only their set-up.
//
// Threads: the constructor, connect, send, close and the destructor run on the
// user's threads; the network thread runs run_loop and the on_* handlers, and
// so every callback. Owned by its user through std::shared_ptr<WSClient>.
//
// The library changes a connection's state on the network thread, partly
// without its own lock, so every library call that send and close make on the
// connection runs on that thread's event loop: handed over while the loop
// runs (the caller waits for its outcome), made directly by a caller that is
// the loop itself or when no loop is running.
//
// Each instantiation is made once, explicitly, in the source file of its
// client (the others see an extern template declaration). Log lines name the
// file the client passes to the constructor (its own source file,
// ws_client_normal.cpp or ws_client_tls.cpp) but carry line numbers of this
// header, where the logging code is: the line number in such a log line is a
// line of ws_client_impl.h, not of the named file.
#ifndef NEMRA_WS_CLIENT_IMPL_H
#define NEMRA_WS_CLIENT_IMPL_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <websocketpp/client.hpp>

#include "auto_func_test.h"
#include "synth_log.h"
#include "ws_client.h"

// The library works out the host's byte order on its first 64-bit length
// conversion (a frame longer than 125 bytes makes one) and keeps the answer in
// a static of its own, shared by every connection and written without a lock.
// Made once here, under the guard of a static of ours, before any network
// thread starts, so that every later conversion only reads it.
inline void ws_settle_byte_order() {
  static const bool settled = (websocketpp::lib::net::_htonll(0), true);
  (void)settled;
}

// One WebSocket connection with its own endpoint, event loop and network
// thread. Config is the library's client configuration whose connection_base
// is connection_data_t.
template <typename Config>
class WSClientImpl : public WSClient {
 public:
  bool connect(std::string url, const std::map<std::string, std::string>& headers, int timeout_ms,
               void* user, ws_conn_vtable_t vtable, int& http_status) override;
  bool send(const char* data, size_t len, FrameType type) override;
  void close() override;
  void begin_close() override;
  void cancel() override;
  void abort() override;

 protected:
  typedef websocketpp::client<Config> client_t;

  // log_file: the base name that log lines carry; must outlive the object.
  // Throws what the library throws while setting up the endpoint.
  explicit WSClientImpl(const char* log_file);
  // Runs close. Must not run on the network thread.
  ~WSClientImpl();

  // Runs on connect's thread with the URL about to be connected, after the
  // one-connection check and before the library creates the connection.
  virtual void before_connection(const std::string& url);

  client_t client;  // handlers are set by the constructors only

 private:
  // Where the one connection stands, as the network thread last reported it.
  enum Phase { kIdle, kConnecting, kOpen, kEnded };

  // One library call handed to the network thread, and its outcome.
  struct LoopCall {
    std::function<void()> body;
    std::exception_ptr error;  // what body threw; set before done
    bool done = false;         // guarded by loop_mutex
  };

  void init();
  void run_loop();
  // Runs body (library calls on the connection) on the event loop while the
  // loop runs, and waits for it; directly when called on the loop or when no
  // loop runs. Rethrows what body threw, on the caller's thread.
  void on_loop(std::function<void()> body);
  // Runs the calls queued for the loop (network thread).
  void run_calls();
  void on_open(websocketpp::connection_hdl hdl);
  void on_close(websocketpp::connection_hdl hdl);
  void on_fail(websocketpp::connection_hdl hdl);
  void on_message(websocketpp::connection_hdl hdl, typename client_t::message_ptr msg);

  const char* const log_file;       // base name of the client's source file
  websocketpp::connection_hdl hdl;  // written by connect only; empty until started
  std::thread io_thread;            // written by connect only
  std::mutex mutex;                 // serialises the library calls of send and close

  std::mutex loop_mutex;  // guards loop_running, loop_calls and LoopCall::done
  bool loop_running = false;                         // guarded by loop_mutex
  std::deque<std::shared_ptr<LoopCall>> loop_calls;  // guarded by loop_mutex
  std::condition_variable loop_call_done;            // notified when a call is done
  // Moves the phase (network thread, and connect when it starts); wakes
  // connect's wait.
  void set_phase(Phase now);

  // Written by the network thread, waited for by connect: the library's own
  // state field is read there without a lock, so connect must not read it.
  // Changed under phase_mutex, so that connect's wait cannot miss a change.
  std::atomic<Phase> phase{kIdle};
  std::mutex phase_mutex;                // guards changes of phase and cancelled
  bool cancelled = false;                // guarded by phase_mutex; set by cancel
  std::condition_variable phase_change;  // notified on every change of phase
  // The handshake answer's status, noted by the network thread before it
  // moves the phase on, so that connect need not ask the connection.
  std::atomic<int> response_status{0};
  // Notes the status of h's handshake answer (network thread).
  void note_response(websocketpp::connection_hdl h);
};

// SYNTH_LOG with the client's own file name in place of this header's.
// log_file is a string literal (__FILE_NAME__ of the client's source file).
#define WS_CLIENT_LOG(prio, ...) SYNTH_LOG_AT(log_file, __LINE__, (prio), __VA_ARGS__)

template <typename Config>
WSClientImpl<Config>::WSClientImpl(const char* log_file) : log_file(log_file) {
  init();
}

template <typename Config>
WSClientImpl<Config>::~WSClientImpl() {
  close();
}

template <typename Config>
void WSClientImpl<Config>::before_connection(const std::string&) {}

template <typename Config>
void WSClientImpl<Config>::init() {
  ws_settle_byte_order();
  client.init_asio();
  // Our own lines are the only record: the library stays silent.
  client.clear_access_channels(websocketpp::log::alevel::all);
  client.clear_error_channels(websocketpp::log::elevel::all);
  client.set_reuse_addr(true);
  client.set_open_handler([this](websocketpp::connection_hdl h) { on_open(h); });
  client.set_close_handler([this](websocketpp::connection_hdl h) { on_close(h); });
  client.set_fail_handler([this](websocketpp::connection_hdl h) { on_fail(h); });
  client.set_message_handler([this](websocketpp::connection_hdl h,
                                    typename client_t::message_ptr msg) { on_message(h, msg); });
  // No perpetual work: the event loop returns once the connection has ended.
}

template <typename Config>
bool WSClientImpl<Config>::connect(std::string url,
                                   const std::map<std::string, std::string>& headers,
                                   int timeout_ms, void* user, ws_conn_vtable_t vtable,
                                   int& http_status) {
  try {
    WS_CLIENT_LOG(APT_PRIO_DEBUG, "=>CONNECT %s", url.c_str());
    {
      std::lock_guard<std::mutex> lock(phase_mutex);
      if (cancelled) {
        WS_CLIENT_LOG(APT_PRIO_DEBUG, "=>CANCELLED %s", url.c_str());
        return false;
      }
    }
    if (phase.load() != kIdle) {
      // One connection per object: a second one would need a second thread.
      WS_CLIENT_LOG(APT_PRIO_ERROR, "=>[%s]|%s", url.c_str(), "connection already started");
      return false;
    }
    before_connection(url);
    websocketpp::lib::error_code ec;
    typename client_t::connection_ptr con = client.get_connection(url, ec);
    if (ec) {
      WS_CLIENT_LOG(APT_PRIO_ERROR, "=>[%s]|%s", url.c_str(), ec.message().c_str());
      return false;
    }
    con->user = user;
    con->vtable = vtable;
    for (const auto& header : headers) con->append_header(header.first, header.second);
    con->set_open_handshake_timeout(static_cast<long>(timeout_ms));

    set_phase(kConnecting);
    client.connect(con);
    {
      // From here on the connection belongs to the network thread.
      std::lock_guard<std::mutex> lock(loop_mutex);
      loop_running = true;
    }
    try {
      io_thread = std::thread(&WSClientImpl::run_loop, this);
    } catch (...) {
      std::lock_guard<std::mutex> lock(loop_mutex);
      loop_running = false;
      throw;
    }

    // The library's time-outs end every attempt, so this wait is bounded;
    // cancel ends it at once.
    Phase now;
    bool given_up;
    {
      std::unique_lock<std::mutex> lock(phase_mutex);
      phase_change.wait(lock, [this] { return phase.load() != kConnecting || cancelled; });
      now = phase.load();
      given_up = now == kConnecting;
    }
    if (given_up) {
      // The attempt is dropped where it stands: the event loop stops, so the
      // network thread ends (after the handler it may be in) without waiting
      // for the service's answer; the pending operations go with the
      // endpoint. Only a handler already under way can still report.
      client.stop();
      io_thread.join();
      WS_CLIENT_LOG(APT_PRIO_DEBUG, "=>CANCELLED %s", url.c_str());
      http_status = 0;
      hdl = con->get_handle();
      return false;
    }

    http_status = response_status.load();
    hdl = con->get_handle();
    return now == kOpen;
  } catch (const std::exception& e) {
    WS_CLIENT_LOG(APT_PRIO_ERROR, "=>%s", e.what());
  } catch (...) {
  }
  return false;
}

template <typename Config>
bool WSClientImpl<Config>::send(const char* data, size_t len, FrameType type) {
  try {
    const websocketpp::frame::opcode::value opcode =
        type == FRAME_TEXT ? websocketpp::frame::opcode::text : websocketpp::frame::opcode::binary;
    std::lock_guard<std::mutex> lock(mutex);
    on_loop([&] { client.send(hdl, data, len, opcode); });
    return true;
  } catch (const std::exception& e) {
    WS_CLIENT_LOG(APT_PRIO_ERROR, "=>%s", e.what());
  } catch (...) {
  }
  return false;
}

template <typename Config>
void WSClientImpl<Config>::close() {
  begin_close();
  if (io_thread.joinable()) io_thread.join();
}

template <typename Config>
void WSClientImpl<Config>::begin_close() {
  std::lock_guard<std::mutex> lock(mutex);
  try {
    on_loop([&] { client.close(hdl, websocketpp::close::status::normal, ""); });
  } catch (...) {
    // Never connected, or already closing or closed: nothing to do.
  }
}

template <typename Config>
void WSClientImpl<Config>::cancel() {
  std::lock_guard<std::mutex> lock(phase_mutex);
  cancelled = true;
  phase_change.notify_all();
}

template <typename Config>
void WSClientImpl<Config>::abort() {
  std::lock_guard<std::mutex> lock(loop_mutex);
  // A loop that has ended (or never started) holds nothing to drop.
  if (!loop_running) return;
  try {
    // Behind the handlers already queued (the write of a message that send
    // has just handed over among them): the loop stops after them. Should the
    // loop end first, the handler goes unrun with the endpoint.
    client.get_io_service().post([this] { client.stop(); });
  } catch (...) {
    // Out of memory: the close takes its course.
  }
}

template <typename Config>
void WSClientImpl<Config>::run_loop() {
  // AUTO_FUNC_TEST with the client's own file name.
  _AutoFuncTest auto_func_test_guard_("run_loop", log_file, __LINE__, this);
  try {
    client.run();
  } catch (const std::exception& e) {
    WS_CLIENT_LOG(APT_PRIO_ERROR, "=>%s", e.what());
  } catch (...) {
  }
  {
    // Calls handed over while the loop ran out of work: they run here, and
    // later callers make their calls themselves.
    std::lock_guard<std::mutex> lock(loop_mutex);
    loop_running = false;
    for (const auto& call : loop_calls) {
      try {
        call->body();
      } catch (...) {
        call->error = std::current_exception();
      }
      call->done = true;
    }
    loop_calls.clear();
    loop_call_done.notify_all();
  }
  // Should the loop end before the connection opened or failed, connect must
  // not wait for a handler that will never run.
  std::lock_guard<std::mutex> lock(phase_mutex);
  Phase connecting = kConnecting;
  phase.compare_exchange_strong(connecting, kEnded);
  phase_change.notify_all();
}

template <typename Config>
void WSClientImpl<Config>::on_loop(std::function<void()> body) {
  // A callback's own call: the loop is this thread.
  if (client.get_io_service().get_executor().running_in_this_thread()) {
    body();
    return;
  }
  std::unique_lock<std::mutex> lock(loop_mutex);
  if (!loop_running) {
    // No loop (none started, or it has ended): nothing else touches the
    // connection. Made under loop_mutex, so never beside the calls that an
    // ending loop still runs.
    body();
    return;
  }
  auto call = std::make_shared<LoopCall>();
  call->body = std::move(body);
  loop_calls.push_back(call);
  // Should the loop run out of work before this handler runs, run_loop runs
  // the call itself.
  try {
    client.get_io_service().post([this] { run_calls(); });
  } catch (...) {
    loop_calls.pop_back();  // its body refers to the caller's frame
    throw;
  }
  loop_call_done.wait(lock, [&] { return call->done; });
  if (call->error) std::rethrow_exception(call->error);
}

template <typename Config>
void WSClientImpl<Config>::run_calls() {
  std::unique_lock<std::mutex> lock(loop_mutex);
  while (!loop_calls.empty()) {
    std::shared_ptr<LoopCall> call = loop_calls.front();
    loop_calls.pop_front();
    lock.unlock();
    try {
      call->body();
    } catch (...) {
      call->error = std::current_exception();
    }
    lock.lock();
    call->done = true;
    loop_call_done.notify_all();
  }
}

template <typename Config>
void WSClientImpl<Config>::set_phase(Phase now) {
  std::lock_guard<std::mutex> lock(phase_mutex);
  phase.store(now);
  phase_change.notify_all();
}

template <typename Config>
void WSClientImpl<Config>::note_response(websocketpp::connection_hdl h) {
  try {
    response_status = static_cast<int>(client.get_con_from_hdl(h)->get_response_code());
  } catch (...) {
    // A stale handle: no answer to note.
  }
}

template <typename Config>
void WSClientImpl<Config>::on_open(websocketpp::connection_hdl h) {
  note_response(h);
  set_phase(kOpen);
  try {
    typename client_t::connection_ptr con = client.get_con_from_hdl(h);
    if (con->vtable.on_connect) con->vtable.on_connect(con->user);
    WS_CLIENT_LOG(APT_PRIO_DEBUG, "=>CONNECTED %s", con->get_uri()->str().c_str());
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
  }
}

template <typename Config>
void WSClientImpl<Config>::on_close(websocketpp::connection_hdl h) {
  set_phase(kEnded);
  try {
    typename client_t::connection_ptr con = client.get_con_from_hdl(h);
    if (!con->vtable.on_disconnect) return;
    con->vtable.on_disconnect(con->user);
    WS_CLIENT_LOG(APT_PRIO_DEBUG, "=>DISCONNECT %s", con->get_uri()->str().c_str());
  } catch (const std::exception& e) {
    WS_CLIENT_LOG(APT_PRIO_ERROR, "=>%s", e.what());
  }
}

template <typename Config>
void WSClientImpl<Config>::on_fail(websocketpp::connection_hdl h) {
  note_response(h);
  set_phase(kEnded);
  try {
    typename client_t::connection_ptr con = client.get_con_from_hdl(h);
    if (con->vtable.on_error) con->vtable.on_error(con->user);
    const websocketpp::lib::error_code ec = con->get_ec();
    WS_CLIENT_LOG(APT_PRIO_ERROR, "=>FAILED [%s] [%d|%s|%d]", con->get_uri()->str().c_str(),
                  ec.value(), ec.message().c_str(), static_cast<int>(con->get_response_code()));
  } catch (const std::exception& e) {
    WS_CLIENT_LOG(APT_PRIO_ERROR, "=>%s", e.what());
  }
}

template <typename Config>
void WSClientImpl<Config>::on_message(websocketpp::connection_hdl h,
                                      typename client_t::message_ptr msg) {
  try {
    typename client_t::connection_ptr con = client.get_con_from_hdl(h);
    if (!con->vtable.on_message) return;
    const FrameType type =
        msg->get_opcode() == websocketpp::frame::opcode::text ? FRAME_TEXT : FRAME_BINARY;
    const std::string& payload = msg->get_payload();
    con->vtable.on_message(con->user, payload.c_str(), payload.size(), type);
  } catch (const std::exception& e) {
    WS_CLIENT_LOG(APT_PRIO_ERROR, "=>%s", e.what());
  }
}

#undef WS_CLIENT_LOG

#endif  // NEMRA_WS_CLIENT_IMPL_H
