// The LAN address the snapshots show: looked up by a task of its own, outside
// the live-state lock, and only read while a change is published.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "json/json.hpp"
#include "runtime/task.hpp"
#include "server/tasks/ticks.hpp"
#include "support/events.hpp"
#include "support/live_server.hpp"

using namespace bv;
using bv::test::Server;
using json::Json;

namespace {

using namespace std::chrono_literals;

// A look-up that answers at once at start and, after that, only once the
// test lets it.
struct HeldLookUp {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool released = false;

  std::string answer() {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    if (calls == 1) return "192.168.7.20";
    cv.wait(lock, [&] { return released; });
    return "192.168.7.21";
  }
  bool wait_for_calls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 3s, [&] { return calls >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

std::string lan_url(const Json& snapshot) { return snapshot["connection"]["lanUrls"][0].get<std::string>(); }

Json state_of(Server& s) { return json::parse(s.call("GET", "/api/state").body, json::DupKeys::Keep).value; }

TEST(LanAddress, ChangesArePublishedWhileALookUpWaits) {
  auto look_up = std::make_shared<HeldLookUp>();
  Server s(nullptr, true,
           [look_up](ServerStartConfig& c) { c.lan_address_probe = [look_up] { return look_up->answer(); }; });
  const std::string port = std::to_string(s.port());
  auto rx = s.app->events->subscribe();
  TaskHandle watch = spawn_task(s.io.get_executor(), lan_address_watch(s.app, s.pool, 20ms), "lan_address_watch");
  ASSERT_TRUE(look_up->wait_for_calls(2));

  // The watch waits in its look-up; a change and a read go on meanwhile.
  auto todo = std::async(std::launch::async, [&s] { return s.post_json("/api/todos", R"({"title":"Buy milk"})"); });
  const bool answered = todo.wait_for(3s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the change waited for the LAN address look-up";
  auto read = std::async(std::launch::async, [&s] { return s.call("GET", "/api/state"); });
  const bool read_answered = read.wait_for(3s) == std::future_status::ready;
  EXPECT_TRUE(read_answered) << "the state read waited for the LAN address look-up";
  look_up->release();

  EXPECT_EQ(todo.get().status, 200);
  std::vector<test::Published> events = test::drain_events(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "dock.snapshot");
  EXPECT_EQ(lan_url(events[0].message["payload"]), "ws://192.168.7.20:" + port + "/ws/glasses");
  Response r = read.get();
  EXPECT_EQ(lan_url(json::parse(r.body, json::DupKeys::Keep).value), "ws://192.168.7.20:" + port + "/ws/glasses");

  // Once the look-up is done, what it found is shown.
  const std::string next = "ws://192.168.7.21:" + port + "/ws/glasses";
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (lan_url(state_of(s)) != next && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lan_url(state_of(s)), next);
  watch.abort();
}

}  // namespace
