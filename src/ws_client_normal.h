// WebSocket transport for plain "ws://" service addresses.
//
// Threads and ownership as for every transport (see ws_client_impl.h): owned
// by its user through std::shared_ptr<WSClient>; the network thread runs the
// callbacks.
#ifndef NEMRA_WS_CLIENT_NORMAL_H
#define NEMRA_WS_CLIENT_NORMAL_H

#include <websocketpp/config/asio_no_tls_client.hpp>

#include "ws_client.h"
#include "ws_client_impl.h"

// The library's plain-TCP client configuration with one change: every
// connection carries a connection_data_t.
struct client_config : public websocketpp::config::asio_client {
  typedef connection_data_t connection_base;
};

extern template class WSClientImpl<client_config>;

// One plain WebSocket connection with its own endpoint, event loop and
// network thread.
class WSClientNormal final : public WSClientImpl<client_config> {
 public:
  // Throws what the library throws while setting up the endpoint.
  WSClientNormal();
};

#endif  // NEMRA_WS_CLIENT_NORMAL_H
