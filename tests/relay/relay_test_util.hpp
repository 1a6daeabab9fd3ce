// A server whose relay address is the relay double, with waits short
// enough for back-off tests to run in milliseconds.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "json/json.hpp"
#include "support/live_server.hpp"
#include "support/relay_double.hpp"

namespace bv::test {

// Limit for things that are expected to happen. Waits return as soon as they succeed, so only a
// failing test spends the full five seconds.
inline constexpr std::chrono::milliseconds kWait{5000};

// The maximum is four times the first delay, so doubling reaches it at the third gap: 20, 40, 80
// ms. The connect deadline lies above that maximum, which lets a test tell a timed-out attempt
// from a back-off.
inline RelayTimings fast_relay_timings() {
  RelayTimings t;
  t.first_delay = std::chrono::milliseconds(20);
  t.max_delay = std::chrono::milliseconds(80);
  t.connect_deadline = std::chrono::milliseconds(150);
  t.keep_alive = std::chrono::seconds(30);
  return t;
}

inline std::unique_ptr<Server> relay_server(const RelayDouble& relay,
                                            std::optional<std::filesystem::path> data_dir = std::nullopt,
                                            std::optional<std::string> relay_url = std::nullopt) {
  const std::string url = relay_url.value_or(relay.base_url());
  // Captures by value, so the callback does not depend on this function's locals.
  return std::make_unique<Server>(nullptr, true, [url, data_dir](ServerStartConfig& c) {
    c.relay_url = url;
    c.relay_timings = fast_relay_timings();
    if (data_dir) c.data_dir = *data_dir;
  });
}

// Accepts repeated keys instead of refusing them.
inline json::Json parse_json(const std::string& text) { return json::parse(text, json::DupKeys::Collapse).value; }

inline Response claim(Server& s, const std::string& body) {
  return s.call("POST", "/api/pair/claim", {{"content-type", "application/json"}}, body);
}

// Polls /api/health until `check` holds (bounded).
inline bool wait_health(Server& s, const std::function<bool(const json::Json&)>& check,
                        std::chrono::milliseconds limit = kWait) {
  // The steady clock keeps a change of system time from stretching the wait. A limit of zero
  // returns false without asking the server.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check(parse_json(s.call("GET", "/api/health").body))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace bv::test
