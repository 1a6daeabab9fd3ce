#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/task.hpp"
#include "server/tasks/ota_tasks.hpp"
#include "support/http_test_server.hpp"
#include "update/check.hpp"
#include "update/update_support.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

struct AutoCheckCase {
  const char* name;
  bool auto_check;
  std::optional<std::int64_t> last_offset_ms;  // from now
  bool checks;
};

// The loop's first tick after its delay checks, or leaves everything alone,
// by the settings; the next tick is hours away.
TEST(OtaAutoCheckLoop, FirstTickFollowsTheSettings) {
  const AutoCheckCase cases[] = {
      {"on, never checked", true, std::nullopt, true},
      {"on, checked 30 s ago", true, -30'000, false},
      {"off", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    test::HttpTestServer server;
    server.route("/m.json", {200, {}, R"({"schema":1,"version":"0.2.8","uiVersion":"0.2.8","uiBaseUrl":""})"});
    test::write_file(dir / "program", "program");
    ManualClock clock(1'700'000'000'000);
    OtaConfig cfg;
    cfg.autoCheck = c.auto_check;
    if (c.last_offset_ms) cfg.lastCheckedAt = clock.now_ms() + *c.last_offset_ms;
    auto ota = std::make_shared<OtaState>(dir / "data", std::make_shared<HttpClient>(update_http_config()), true,
                                          "0.2.8", cfg);
    ota->manifest_url.replace(server.url("/m.json"));
    ota->program_path_override.replace(dir / "program");
    auto pool = std::make_shared<BlockingPool>(1);

    boost::asio::io_context io;
    TaskHandle loop = spawn_task(
        io.get_executor(), ota_auto_check_loop(ota, clock, pool, std::chrono::milliseconds(0), std::chrono::hours(1)),
        "ota_auto_check_loop");
    // Runs until the first tick is done: the loop then waits an hour. A tick
    // that does not check decides at once, on the loop's own thread.
    io.run_for(std::chrono::milliseconds(30));
    for (int k = 0; c.checks && k < 500 && read_ota_status(*ota).phase != OtaPhase::up_to_date; ++k)
      io.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_ota_status(*ota).phase, c.checks ? OtaPhase::up_to_date : OtaPhase::idle) << c.name;
    EXPECT_EQ(server.requests().size(), c.checks ? 1u : 0u) << c.name;
    loop.abort();
    io.run_for(std::chrono::milliseconds(20));
  }
}

}  // namespace
