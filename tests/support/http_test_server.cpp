/*
 * Runs a scripted HTTP server on a loopback port, with one thread that accepts and one for each
 * connection. serve reads a single request, gets its answer from reply_for, records the request,
 * and then sends the reply whole, cuts it short, trickles it or stalls, as the reply's mode says.
 * Routes and recorded requests are shared between threads under mutex_. The waiting loops poll in
 * short slices and check stopping_, which lets the destructor join the threads.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace bv::test {
namespace {

// Length of one wait in milliseconds, and so about the longest an idle loop takes to notice
// stopping_.
constexpr int kPollMs = 20;

// Folds only A to Z, whatever the locale, so "content-length" equals "Content-Length" while bytes
// outside ASCII must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One send may take only part of the data, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the test
// process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// A proxy from the environment must never carry test traffic off the machine.
void bypass_proxies_for_loopback() {
  // The static initializer runs once per process, even with several servers, so the hosts are not
  // added again and again.
  static const bool done = [] {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const char* old = std::getenv(name);
      std::string value = "127.0.0.1,localhost";
      if (old && *old) value += std::string(",") + old;
      ::setenv(name, value.c_str(), 1);
    }
    return true;
  }();
  (void)done;
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  // The first header with the name wins when it was sent more than once.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

HttpTestServer::HttpTestServer() {
  bypass_proxies_for_loopback();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below, so servers in
  // parallel tests do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  // The acceptor is joined first, as it is the one that adds to workers_; after that the list can
  // be walked without the lock. The listening socket is closed last, when nothing polls it any
  // more.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string HttpTestServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string HttpTestServer::url(std::string_view path) const { return origin() + std::string(path); }

void HttpTestServer::route(std::string path, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(reply);
}

void HttpTestServer::redirect(std::string path, std::string location, int status) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  route(std::move(path), std::move(r));
}

std::vector<SeenRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void HttpTestServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout and an error both lead back to the check of stopping_.
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

// Waits until the server stops or the peer closes the connection.
void HttpTestServer::hold_open(int fd) const {
  // Whatever the peer sends meanwhile is read and dropped; a result of 0 or less from recv means
  // the connection has ended.
  char buf[512];
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// Returns true only when the whole body has gone out, and false when the server stops or the peer
// goes away. The pause is made of poll slices and can overrun: with `every` at 50 ms and a quiet
// peer, the checks end at 20, 40 and 60 ms.
bool HttpTestServer::trickle(int fd, std::string_view body, std::chrono::milliseconds every) const {
  char buf[512];
  for (char c : body) {
    if (!send_all(fd, std::string_view(&c, 1))) return false;
    for (auto until = std::chrono::steady_clock::now() + every; std::chrono::steady_clock::now() < until;) {
      if (stopping_) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return false;
    }
  }
  return true;
}

void HttpTestServer::serve(int fd) {
  std::string in;
  std::size_t head_end;
  char buf[4096];
  // Appends one chunk to `in` and returns true; false means the server is stopping or the peer
  // closed or failed, and serve then gives up without a reply.
  auto read_more = [&]() {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
    if (!read_more()) return;

  SeenRequest req;
  // A view into `in`, so the parts needed later are copied into req before read_more can append
  // again and move the buffer.
  std::string_view head(in.data(), head_end);
  std::size_t eol = head.find("\r\n");
  std::string_view request_line = head.substr(0, eol);
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the target "/a". With no space at
  // all, sp1 + 1 wraps to 0, the second search fails too, and the connection is dropped.
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  // Each pass cuts off the line before and its CRLF. On the last header no CRLF is left, so eol
  // becomes npos, the rest is taken as the line and the loop ends.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  // Stays 0 without a Content-Length or with one that is not a number, and the body is then empty.
  std::size_t body_len = 0;
  if (auto cl = req.header("Content-Length")) std::from_chars(cl->data(), cl->data() + cl->size(), body_len);
  // The body starts 4 bytes after head_end, past the blank line. With head_end at 50 and a length
  // of 10, reading goes on until `in` holds 64 bytes.
  while (in.size() - (head_end + 4) < body_len)
    if (!read_more()) return;
  req.body = in.substr(head_end + 4, body_len);

  ScriptedReply reply = reply_for(req);
  {
    // Recorded before the first byte goes out, so a client that has its reply will find its
    // request in requests().
    std::lock_guard lock(mutex_);
    seen_.push_back(req);
  }
  if (reply.mode == ScriptedReply::Mode::Stall) return hold_open(fd);

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  // Normal mode states the true size, for HEAD as well. ShortBody and Trickle state
  // declared_length, which may differ from the body; other modes send no length, and the end of
  // the connection marks the end of the body.
  if (reply.mode == ScriptedReply::Mode::Normal) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  else if (reply.mode == ScriptedReply::Mode::ShortBody || reply.mode == ScriptedReply::Mode::Trickle)
    out += "Content-Length: " + std::to_string(reply.declared_length) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!send_all(fd, out)) return;
  if (reply.mode == ScriptedReply::Mode::Trickle) {
    // After the last byte the connection stays open, so a client promised more bytes keeps waiting
    // until it gives up or the server stops.
    if (req.method != "HEAD" && trickle(fd, reply.body, reply.trickle_every)) hold_open(fd);
    return;
  }
  if (req.method != "HEAD" && !send_all(fd, reply.body)) return;
  if (reply.mode == ScriptedReply::Mode::ShortBody) return hold_open(fd);
  ::shutdown(fd, SHUT_WR);
}

ScriptedReply HttpTestServer::reply_for(const SeenRequest& request) const {
  // Drops the query: "/a?x=1" becomes "/a". Without a '?' find gives npos and the whole target is
  // kept.
  std::string path = request.target.substr(0, request.target.find('?'));
  {
    std::lock_guard lock(mutex_);
    // Scripted routes come before the built-in paths below, so a test can replace "/final". The
    // reply is copied out while the lock is held.
    if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  }
  ScriptedReply r;
  if (path == "/final") {
    r.body = "final";
    return r;
  }
  if (path.starts_with("/r/")) {
    int n = 0;
    auto [end, ec] = std::from_chars(path.data() + 3, path.data() + path.size(), n);
    // The rest of the path must be a number of at least 1, so "/r/0" and "/r/2x" end in the 404.
    // "/r/3" leads through "/r/2" and "/r/1" to "/final", three redirects in all.
    if (ec == std::errc() && end == path.data() + path.size() && n >= 1) {
      r.status = 302;
      r.headers.emplace_back("Location", n == 1 ? "/final" : "/r/" + std::to_string(n - 1));
      return r;
    }
  }
  r.status = 404;
  r.body = "not found";
  return r;
}

std::uint16_t closed_loopback_port() {
  bypass_proxies_for_loopback();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel chooses one at bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening, so connections there are refused
  return ntohs(addr.sin_port);
}

}  // namespace bv::test
