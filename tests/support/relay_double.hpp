// A stand-in for the relay service on 127.0.0.1 (ephemeral port): the
// pairing endpoint with a scripted answer, and the room WebSocket, which can
// accept, refuse with a status, or take the connection and never answer.
// Every request is recorded. One thread of its own; every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bv::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::chrono::steady_clock::time_point at;
};

class RelayDouble {
 public:
  enum class RoomMode { Accept, Refuse, Hang };

  RelayDouble();
  ~RelayDouble();
  RelayDouble(const RelayDouble&) = delete;
  RelayDouble& operator=(const RelayDouble&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  std::uint16_t port() const { return port_; }

  void set_claim_reply(int status, std::string body);
  std::vector<RecordedRequest> claims() const;

  void set_room_mode(RoomMode mode, int refuse_status = 403);
  std::vector<RecordedRequest> room_requests() const;
  // True once at least `n` room requests have come in.
  bool wait_room_requests(std::size_t n, std::chrono::milliseconds limit) const;

  // Room connections that are open now (accepted and not yet ended).
  std::size_t open_rooms() const;
  bool wait_open_rooms(std::size_t n, std::chrono::milliseconds limit) const;
  // True once `accepted` connections were accepted in all and `open` of them are open.
  bool wait_rooms(std::size_t accepted, std::size_t open, std::chrono::milliseconds limit) const;

  // To the newest open room connection, as the glasses would.
  bool send_text(const std::string& text);
  // Ends the newest open room connection from the relay's side.
  void drop();
  // The next text frame the desktop sent on any room connection.
  std::optional<std::string> next_text(std::chrono::milliseconds limit);
  // Waits for a text frame whose "type" is `type`, skipping others.
  std::optional<std::string> next_of_type(const std::string& type, std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace bv::test
