// WebSocket transport for TLS "wss://" service addresses.
//
// Threads and ownership as for every transport (see ws_client_impl.h): owned
// by its user through std::shared_ptr<WSClient>; the network thread runs the
// callbacks, the TLS set-up runs on connect's thread.
#ifndef NEMRA_WS_CLIENT_TLS_H
#define NEMRA_WS_CLIENT_TLS_H

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <websocketpp/config/asio_client.hpp>

#include "ws_client.h"
#include "ws_client_impl.h"

// The library's TLS client configuration (Boost.Asio's SSL stream over
// OpenSSL) with one change: every connection carries a connection_data_t.
struct client_config_tls : public websocketpp::config::asio_tls_client {
  typedef connection_data_t connection_base;
};

extern template class WSClientImpl<client_config_tls>;

// One WebSocket connection over TLS with its own endpoint, event loop and
// network thread. The service's certificate chain is verified against the
// system's default trust store (OpenSSL's default paths) and its name against
// the host of the URL; a failed verification fails the connection.
class WSClientTls final : public WSClientImpl<client_config_tls> {
 public:
  // Throws what the library throws while setting up the endpoint.
  WSClientTls();
  // Runs close before tls_host goes. Must not run on the network thread.
  ~WSClientTls();

 private:
  // Keeps the URL's host for on_tls_init.
  void before_connection(const std::string& url) override;
  // Runs on connect's thread while the library creates the connection, before
  // the URL is attached to it: the host comes from tls_host. Null (the
  // connection is then refused) when verification could not be set up.
  std::shared_ptr<boost::asio::ssl::context> on_tls_init(websocketpp::connection_hdl hdl);

  // Host of the URL being connected, for the certificate's name check.
  // Written and read only on connect's thread.
  std::string tls_host;
};

#endif  // NEMRA_WS_CLIENT_TLS_H
