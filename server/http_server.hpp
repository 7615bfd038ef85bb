// The network side of the service (Boost.Beast, kept out of every other
// header): an acceptor and HTTP/1.1 keep-alive sessions on one io thread,
// slow routes and background work on the program's worker pool (or a pool
// of its own when the config names none), and the update websocket at
// /api/ws.
#pragma once
#include <cstdint>
#include <memory>

#include "server/platform_service.hpp"

namespace q::server {

class Api;

class HttpServer {
 public:
  HttpServer(Api& api, const ServiceConfig& config);
  ~HttpServer();
  // Binds and starts the threads; throws when the address is unusable.
  void start();
  std::uint16_t port() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q::server
