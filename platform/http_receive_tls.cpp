/*
 * Receives an HTTP response over the connection's TLS stream through the shared receive routine.
 */
#include "platform/http_exchange.hpp"

namespace q::detail {

Task<HttpResponse> receiveTls(Connection& conn, const HttpOptions& opts, bool* keepAlive) {
  return receive(*conn.tls, conn, opts, keepAlive);
}

}  // namespace q::detail
