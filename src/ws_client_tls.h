// WebSocket transport for TLS "wss://" service addresses.
#ifndef NEMRA_WS_CLIENT_TLS_H
#define NEMRA_WS_CLIENT_TLS_H

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "ws_client.h"

// The library's TLS client configuration (Boost.Asio's SSL stream over
// OpenSSL) with one change: every connection carries a connection_data_t.
struct client_config_tls : public websocketpp::config::asio_tls_client {
  typedef connection_data_t connection_base;
};

// One WebSocket connection over TLS with its own endpoint, event loop and
// network thread. The service's certificate chain is verified against the
// system's default trust store (OpenSSL's default paths) and its name against
// the host of the URL; a failed verification fails the connection.
//
// Owned by its user through std::shared_ptr<WSClient>. The constructor,
// connect, send, close and the destructor run on the user's threads; the
// network thread runs run_loop and the on_* handlers, and so every callback.
class WSClientTls : public WSClient {
 public:
  // Throws what the library throws while setting up the endpoint.
  WSClientTls();
  // Runs close. Must not run on the network thread.
  ~WSClientTls();

  bool connect(std::string url, const std::map<std::string, std::string>& headers, int timeout_ms,
               void* user, ws_conn_vtable_t vtable, int& http_status) override;
  bool send(const char* data, size_t len, FrameType type) override;
  void close() override;

 private:
  typedef websocketpp::client<client_config_tls> client_t;

  // Where the one connection stands, as the network thread last reported it.
  enum Phase { kIdle, kConnecting, kOpen, kEnded };

  void init();
  void run_loop();
  void on_open(websocketpp::connection_hdl hdl);
  void on_close(websocketpp::connection_hdl hdl);
  void on_fail(websocketpp::connection_hdl hdl);
  void on_message(websocketpp::connection_hdl hdl, client_t::message_ptr msg);
  // Runs on connect's thread while the library creates the connection, before
  // the URL is attached to it: the host comes from tls_host. Null (the
  // connection is then refused) when verification could not be set up.
  std::shared_ptr<boost::asio::ssl::context> on_tls_init(websocketpp::connection_hdl hdl);

  client_t client;
  websocketpp::connection_hdl hdl;  // written by connect only; empty until started
  std::thread io_thread;            // written by connect only
  std::mutex mutex;                 // serialises the library calls of send and close
  // Moves the phase (network thread, and connect when it starts); wakes
  // connect's wait.
  void set_phase(Phase now);

  // Written by the network thread, waited for by connect: the library's own
  // state field is read there without a lock, so connect must not read it.
  // Changed under phase_mutex, so that connect's wait cannot miss a change.
  std::atomic<Phase> phase{kIdle};
  std::mutex phase_mutex;                // guards changes of phase
  std::condition_variable phase_change;  // notified on every change of phase
  // Host of the URL being connected, for the certificate's name check.
  // Written and read only on connect's thread.
  std::string tls_host;
};

#endif  // NEMRA_WS_CLIENT_TLS_H
