#include "ws_client_tls.h"

#include <boost/asio/ssl/host_name_verification.hpp>
#include <exception>
#include <iostream>

// The shared code is compiled here for this transport, and its lines name
// this file.
template class WSClientImpl<client_config_tls>;

WSClientTls::WSClientTls() : WSClientImpl(__FILE_NAME__) {
  client.set_tls_init_handler([this](websocketpp::connection_hdl h) { return on_tls_init(h); });
}

WSClientTls::~WSClientTls() { close(); }

void WSClientTls::before_connection(const std::string& url) {
  const websocketpp::uri parsed(url);
  tls_host = parsed.get_valid() ? parsed.get_host() : std::string();
}

std::shared_ptr<boost::asio::ssl::context> WSClientTls::on_tls_init(websocketpp::connection_hdl) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::sslv23);
  try {
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv3);
    context->set_verify_mode(ssl::verify_peer);
    context->set_default_verify_paths();
    context->set_verify_callback(ssl::host_name_verification(tls_host));
  } catch (const std::exception& e) {
    // A context that does not verify must never reach the network: refuse.
    std::cout << e.what() << std::endl;
    return nullptr;
  }
  return context;
}
