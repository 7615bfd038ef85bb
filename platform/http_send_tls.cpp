/*
 * Sends an HTTP request over the connection's TLS stream through the shared send routine.
 */
#include "platform/http_exchange.hpp"

namespace q::detail {

Task<void> sendTls(Connection& conn, BeastRequest& req, const HttpOptions& opts, std::uint64_t* sent) {
  return send(*conn.tls, conn, req, opts, sent);
}

}  // namespace q::detail
