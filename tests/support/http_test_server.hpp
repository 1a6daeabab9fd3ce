// A scripted HTTP/1.1 server on 127.0.0.1 (ephemeral port, own thread) for client tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bv::test {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
  enum class Mode {
    Normal,     // Content-Length = body size
    NoLength,   // no Content-Length; the body ends when the connection closes
    ShortBody,  // declares `declared_length`, sends `body`, then stalls
    Stall,      // reads the request and never answers
    Trickle,    // declares `declared_length`, sends `body` one byte per `trickle_every`, then stalls
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::Normal;
  std::uint64_t declared_length = 0;
  std::chrono::milliseconds trickle_every{1000};
};

// Built in: "/r/N" redirects (302) to "/r/N-1", "/r/1" to "/final", "/final" answers 200 "final".
// Anything else unscripted answers 404.
class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;                    // "http://127.0.0.1:PORT"
  std::string url(std::string_view path) const;  // origin() + path

  void route(std::string path, ScriptedReply reply);
  void redirect(std::string path, std::string location, int status = 302);

  std::vector<SeenRequest> requests() const;
  std::size_t connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  ScriptedReply reply_for(const SeenRequest& request) const;
  void hold_open(int fd) const;
  // Sends one byte of `body` per `every`; false when the peer went or the server stops.
  bool trickle(int fd, std::string_view body, std::chrono::milliseconds every) const;

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::map<std::string, ScriptedReply> routes_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port with nothing listening on it, for refused connections.
std::uint16_t closed_loopback_port();

}  // namespace bv::test
