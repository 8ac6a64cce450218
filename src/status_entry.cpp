#include "status_entry.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <exception>
#include <string>
#include <vector>

#include "status_http_svc.h"
#include "synth_log.h"

namespace {

int bound_port(uv_tcp_t* tcp) {
  sockaddr_storage ss = {};
  int len = sizeof ss;
  if (uv_tcp_getsockname(tcp, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

int nemra_status_svc_start(const char* addr, const char* const* allow, size_t allow_count) {
  try {
    std::vector<std::string> texts;
    for (size_t i = 0; i < allow_count; ++i)
      texts.emplace_back(allow[i] != nullptr ? allow[i] : "");
    if (!StatusHttpSvc::start(addr != nullptr ? addr : "", std::move(texts))) return 0;
    pm::http_svc_t* svc = StatusHttpSvc::_http_service;
    return bound_port(StatusHttpSvc::_options.v4addr != nullptr ? &svc->tcp4 : &svc->tcp6);
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "status http svc start: %s", e.what());
    return 0;
  }
}

void nemra_status_svc_stop(void) { StatusHttpSvc::stop(); }
