// Drives coroutines from plain test code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace bv::testing_rt {

// Runs `a` on `io` until the context runs out of work and returns its result.
template <class T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

}  // namespace bv::testing_rt
