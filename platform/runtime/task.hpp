// The names of a task's pieces, for code that needs no more of the runtime:
// Task<T>, what a coroutine of the project returns, and Executor, where it
// runs. The one place they are defined.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace karvel::platform {

using Executor = boost::asio::any_io_executor;
template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace karvel::platform
