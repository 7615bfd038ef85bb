// The update websocket of the service (/api/ws): its sessions and the
// fan-out of change notices. Compiled apart from the HTTP sessions, since
// Beast's websocket operations are heavy to instantiate. Io thread only.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/json.hpp"
#include "core/worker_pool.hpp"
#include "server/api.hpp"

namespace q::server::detail {

class WsSession;

struct Hub {
  std::set<std::weak_ptr<WsSession>, std::owner_less<std::weak_ptr<WsSession>>> sessions;
  void broadcast(const std::vector<Notice>& notices);
  void closeAll();
};

struct Shared {
  Api& api;
  const ServiceConfig& config;
  asio::io_context& ioc;
  WorkerPool::Group& work;  // the service's share of the CPU workers
  Hub hub;
  std::set<std::weak_ptr<void>, std::owner_less<std::weak_ptr<void>>> live;  // every session, for stop()
  std::vector<std::function<void()>> closers;
};

inline std::string errorBody(const std::string& message) {
  return Json{{"result", "error"}, {"error", message}}.dump();
}

// Takes over an upgraded connection and serves the update channel on it.
void acceptUpdateSocket(Shared& shared, asio::ip::tcp::socket socket,
                        boost::beast::http::request<boost::beast::http::empty_body> request);

}  // namespace q::server::detail
