// Asynchronous operations are C++20 coroutines on the loop's io_context.
// Task<T> is what an async function returns; co_await it from another task,
// or start it with spawn().
#pragma once
#include <exception>
#include <functional>

#include "core/asio.hpp"

namespace q {

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::io_context::executor_type;

// Starts a task detached. A failure that nobody awaits is logged, never lost
// and never thrown into the loop.
void spawn(Executor executor, Task<void> task);

// Starts a task and calls done(error) when it finishes (error null on success).
void spawn(Executor executor, Task<void> task, std::function<void(std::exception_ptr)> done);

}  // namespace q
