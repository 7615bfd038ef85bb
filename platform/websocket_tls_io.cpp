#include "platform/websocket_io.hpp"
#include "platform/websocket_tls.hpp"

namespace q::detail {

Task<std::string> TlsWebsocket::read() { return readText(ws_); }

Task<void> TlsWebsocket::write(const std::string& text) { return writeText(ws_, text); }

}  // namespace q::detail
