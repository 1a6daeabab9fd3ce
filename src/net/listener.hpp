// The server's door: binding the port, accepting with a back-off when the
// accept fails, and admission, which turns a connection from another
// machine away at once when it is over the limits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

namespace bv::detail {

struct HttpServerState;

// Connections from other machines, counted per peer address and in all. Not
// thread-safe: the server counts under its lock.
class RemoteConnectionCount {
 public:
  RemoteConnectionCount(std::size_t per_address, std::size_t total) : per_address_(per_address), most_(total) {}

  // Counts one more connection from `address` and returns true; false, with
  // nothing counted, when the address or all of them are at their limit.
  [[nodiscard]] bool acquire(const std::string& address);
  // Ends the count of one connection acquire() let in; an address with none
  // counted is left as it is.
  void release(const std::string& address);

  [[nodiscard]] std::size_t total() const { return total_; }
  [[nodiscard]] std::size_t from(const std::string& address) const;

 private:
  const std::size_t per_address_;
  const std::size_t most_;
  std::unordered_map<std::string, std::size_t> counts_;  // no entry at 0
  std::size_t total_ = 0;
};

// Accepts until the server stops or its acceptor closes, and starts a
// connection for each socket that admission lets in. A failing accept (most
// often: out of descriptors) is retried after a pause that doubles from 10 ms
// to 500 ms, and reported at most once per 10 s with how often it failed.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<HttpServerState> st);

}  // namespace bv::detail
