// The one way the project includes Boost.Asio.
// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>,
// so <utility> must come first; every file goes through this header.
#pragma once
#include <utility>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/async_result.hpp>

namespace q {
namespace asio = boost::asio;
}
