/*
 * Sends and receives over a plain connection by handing the connection's plain stream to the
 * shared send and receive routines.
 */
#include "platform/http_exchange.hpp"

namespace q::detail {

Task<void> sendPlain(Connection& conn, BeastRequest& req, const HttpOptions& opts, std::uint64_t* sent) {
  return send(*conn.plain, conn, req, opts, sent);
}

Task<HttpResponse> receivePlain(Connection& conn, const HttpOptions& opts, bool* keepAlive) {
  return receive(*conn.plain, conn, opts, keepAlive);
}

}  // namespace q::detail
