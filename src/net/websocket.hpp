// The application's view of one upgraded WebSocket connection: frames in,
// text frames out, close. No Beast types, so session logic is tested against
// a fake peer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bv {

struct WsFrame {
  // End: a close frame, the end of the stream or a read error (the
  // connection is over either way).
  enum class Kind { Text, Binary, End };
  Kind kind = Kind::End;
  std::string data;
};

inline constexpr std::uint16_t kWsCloseGoingAway = 1001;
inline constexpr std::uint16_t kWsClosePolicyViolation = 1008;
inline constexpr std::uint16_t kWsCloseTooBig = 1009;

// Used from the connection's own executor only. At most one receive and one
// send at a time; close and abort may come while either is pending.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // The next data frame; ping and pong frames are answered and skipped.
  virtual boost::asio::awaitable<WsFrame> receive() = 0;
  // One text frame; false when it could not be written.
  virtual boost::asio::awaitable<bool> send_text(std::shared_ptr<const std::string> text) = 0;
  // Sends a close frame with `code` (once); a pending receive then ends.
  virtual boost::asio::awaitable<void> close(std::uint16_t code) = 0;
  // Drops the connection at once; pending operations end.
  virtual void abort() = 0;
  // The largest message a receive takes; a larger one closes the connection
  // with 1009 and the receive ends. Applies from the next frame read.
  virtual void set_message_limit(std::size_t) {}
};

// Runs one conversation; the connection is dropped when it returns.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocketPeer>)>;

}  // namespace bv
