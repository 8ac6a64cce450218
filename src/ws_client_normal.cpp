#include "ws_client_normal.h"

#include <exception>
#include <iostream>

#include "auto_func_test.h"
#include "synth_log.h"

WSClientNormal::WSClientNormal() { init(); }

WSClientNormal::~WSClientNormal() { close(); }

void WSClientNormal::init() {
  client.init_asio();
  // Our own lines are the only record: the library stays silent.
  client.clear_access_channels(websocketpp::log::alevel::all);
  client.clear_error_channels(websocketpp::log::elevel::all);
  client.set_reuse_addr(true);
  client.set_open_handler([this](websocketpp::connection_hdl h) { on_open(h); });
  client.set_close_handler([this](websocketpp::connection_hdl h) { on_close(h); });
  client.set_fail_handler([this](websocketpp::connection_hdl h) { on_fail(h); });
  client.set_message_handler(
      [this](websocketpp::connection_hdl h, client_t::message_ptr msg) { on_message(h, msg); });
  // No perpetual work: the event loop returns once the connection has ended.
}

bool WSClientNormal::connect(std::string url, const std::map<std::string, std::string>& headers,
                             int timeout_ms, void* user, ws_conn_vtable_t vtable,
                             int& http_status) {
  try {
    SYNTH_LOG(APT_PRIO_DEBUG, "=>CONNECT %s", url.c_str());
    if (phase.load() != kIdle) {
      // One connection per object: a second one would need a second thread.
      SYNTH_LOG(APT_PRIO_ERROR, "=>[%s]|%s", url.c_str(), "connection already started");
      return false;
    }
    websocketpp::lib::error_code ec;
    client_t::connection_ptr con = client.get_connection(url, ec);
    if (ec) {
      SYNTH_LOG(APT_PRIO_ERROR, "=>[%s]|%s", url.c_str(), ec.message().c_str());
      return false;
    }
    con->user = user;
    con->vtable = vtable;
    for (const auto& header : headers) con->append_header(header.first, header.second);
    con->set_open_handshake_timeout(static_cast<long>(timeout_ms));

    set_phase(kConnecting);
    client.connect(con);
    io_thread = std::thread(&WSClientNormal::run_loop, this);

    // The library's time-outs end every attempt, so this wait is bounded.
    Phase now;
    {
      std::unique_lock<std::mutex> lock(phase_mutex);
      phase_change.wait(lock, [this] { return phase.load() != kConnecting; });
      now = phase.load();
    }

    http_status = con->get_response_code();
    hdl = con->get_handle();
    return now == kOpen;
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "=>%s", e.what());
  } catch (...) {
  }
  return false;
}

bool WSClientNormal::send(const char* data, size_t len, FrameType type) {
  try {
    std::lock_guard<std::mutex> lock(mutex);
    client.send(
        hdl, data, len,
        type == FRAME_TEXT ? websocketpp::frame::opcode::text : websocketpp::frame::opcode::binary);
    return true;
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "=>%s", e.what());
  } catch (...) {
  }
  return false;
}

void WSClientNormal::close() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    try {
      client.close(hdl, websocketpp::close::status::normal, "");
    } catch (...) {
      // Never connected, or already closing or closed: nothing to do.
    }
  }
  if (io_thread.joinable()) io_thread.join();
}

void WSClientNormal::run_loop() {
  AUTO_FUNC_TEST("run_loop", this);
  try {
    client.run();
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "=>%s", e.what());
  } catch (...) {
  }
  // Should the loop end before the connection opened or failed, connect must
  // not wait for a handler that will never run.
  std::lock_guard<std::mutex> lock(phase_mutex);
  Phase connecting = kConnecting;
  phase.compare_exchange_strong(connecting, kEnded);
  phase_change.notify_all();
}

void WSClientNormal::set_phase(Phase now) {
  std::lock_guard<std::mutex> lock(phase_mutex);
  phase.store(now);
  phase_change.notify_all();
}

void WSClientNormal::on_open(websocketpp::connection_hdl h) {
  set_phase(kOpen);
  try {
    client_t::connection_ptr con = client.get_con_from_hdl(h);
    if (con->vtable.on_connect) con->vtable.on_connect(con->user);
    SYNTH_LOG(APT_PRIO_DEBUG, "=>CONNECTED %s", con->get_uri()->str().c_str());
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
  }
}

void WSClientNormal::on_close(websocketpp::connection_hdl h) {
  set_phase(kEnded);
  try {
    client_t::connection_ptr con = client.get_con_from_hdl(h);
    if (!con->vtable.on_disconnect) return;
    con->vtable.on_disconnect(con->user);
    SYNTH_LOG(APT_PRIO_DEBUG, "=>DISCONNECT %s", con->get_uri()->str().c_str());
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "=>%s", e.what());
  }
}

void WSClientNormal::on_fail(websocketpp::connection_hdl h) {
  set_phase(kEnded);
  try {
    client_t::connection_ptr con = client.get_con_from_hdl(h);
    if (con->vtable.on_error) con->vtable.on_error(con->user);
    const websocketpp::lib::error_code ec = con->get_ec();
    SYNTH_LOG(APT_PRIO_ERROR, "=>FAILED [%s] [%d|%s|%d]", con->get_uri()->str().c_str(), ec.value(),
              ec.message().c_str(), static_cast<int>(con->get_response_code()));
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "=>%s", e.what());
  }
}

void WSClientNormal::on_message(websocketpp::connection_hdl h, client_t::message_ptr msg) {
  try {
    client_t::connection_ptr con = client.get_con_from_hdl(h);
    if (!con->vtable.on_message) return;
    const FrameType type =
        msg->get_opcode() == websocketpp::frame::opcode::text ? FRAME_TEXT : FRAME_BINARY;
    const std::string& payload = msg->get_payload();
    con->vtable.on_message(con->user, payload.c_str(), payload.size(), type);
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "=>%s", e.what());
  }
}
