/*
 * Checks the limits that `read_agent_limits` reports for two agents by comparing its serialized
 * JSON with exact expected text. Each test builds a temporary home and data directory through
 * `LimitsDirs`, writes session or status files with chosen modification times, and reads them
 * under a fixed clock. The codex tests cover which file and line win and how windows, resets and
 * staleness are worked out; the claude tests cover the link record and the status file. As whole
 * strings are compared, member order and number format are part of what is tested.
 */
#include "agents/agent_limits.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "agents/claude_link.hpp"
#include "json/write.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using namespace bv::agents;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNow = 1798204800;  // 2026-12-25T13:20:00Z

// Members are initialized in declaration order, so `tmp` must come first, then `home` before
// `sessions`. The sessions directory itself is not created, which is the state the "not_installed"
// test starts from.
struct LimitsDirs {
  test::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path data = tmp / "data";
  fs::path sessions = home / ".codex" / "sessions";
  // The extra 999 ms catch code that rounds up or compares in milliseconds: a reading exactly six
  // hours old must still count as fresh.
  ManualClock clock{kNow * 1000 + 999};
  LimitsDirs() {
    fs::create_directories(home);
    fs::create_directories(data);
  }
  // A session file with the given lines and modification time.
  fs::path session(const std::string& rel, const std::string& text, std::int64_t mtime = kNow - 60) {
    const fs::path p = sessions / rel;
    fs::create_directories(p.parent_path());
    test::write_file(p, text);
    // Set after writing, because the write itself updates the modification time.
    set_mtime(p, mtime);
    return p;
  }
  static void set_mtime(const fs::path& p, std::int64_t secs) {
    timespec times[2] = {{secs, 0}, {secs, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  std::string codex() const { return json::write(read_agent_limits(home, data, clock)["codex"]); }
  std::string claude() const { return json::write(read_agent_limits(home, data, clock)["claude"]); }
  // Only the link record is created; an empty object in it is enough to count as connected.
  void link() {
    const auto paths = claude_statusline_paths(home, data);
    fs::create_directories(paths.link_record.parent_path());
    test::write_file(paths.link_record, "{}");
  }
  // The modification time matters: the expected `observedAt` of 1798204770 is `kNow - 30`, as the
  // status text holds no time of its own.
  void status_data(const std::string& text, std::int64_t mtime = kNow - 30) {
    const auto paths = claude_statusline_paths(home, data);
    fs::create_directories(paths.status_data.parent_path());
    test::write_file(paths.status_data, text);
    set_mtime(paths.status_data, mtime);
  }
};

// One newline-terminated session line. `rate_limits` is inserted as raw JSON, so the caller must
// pass a complete value.
std::string line(const std::string& timestamp, const std::string& rate_limits) {
  return R"({"timestamp":")" + timestamp +
         R"(","type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":)" + rate_limits + "}}\n";
}

// The shared tail of each unavailable record. It starts with a comma to follow the reason and
// includes the closing brace.
const std::string kUnavailable = R"(,"fiveHour":null,"weekly":null,"observedAt":null,"source":null})";

}  // namespace

TEST(AgentLimits, CodexWithoutSessionFiles) {
  LimitsDirs d;
  EXPECT_EQ(d.codex(), R"({"available":false,"reason":"not_installed")" + kUnavailable);
  // Neither file counts as a session: the first lacks the "rollout-" prefix, the second the
  // ".jsonl" ending. The valid reading inside them shows that the name alone decides.
  d.session("2026/12/25/notes.jsonl", line("2026-12-25T13:00:00Z", "{}"));
  d.session("2026/12/25/rollout-a.json", line("2026-12-25T13:00:00Z", "{}"));
  EXPECT_EQ(d.codex(), R"({"available":false,"reason":"not_installed")" + kUnavailable);
}

// Each case is the full text of one session file and the full record expected from it.
TEST(AgentLimits, CodexReadings) {
  struct Case {
    const char* name;
    std::string file;
    std::string record;
  };
  // Windows are recognized by length: 300 minutes is `fiveHour`, 10080 (7 × 24 × 60) is `weekly`,
  // and 60 matches neither. A relative reset counts from the line's own time: 14:10+01:00 is
  // 1798204200, plus 6000 gives 1798210200. The reset at 1798190000 lies before `kNow`, so that
  // window reads 0 although 130 was reported. The six-hour limit falls at 07:20:00, and one second
  // earlier is stale.
  const Case cases[] = {
      {"both windows, newest line wins",
       line("2026-12-25T12:00:00Z", R"({"primary":{"used_percent":10,"window_minutes":300,"resets_at":1798209000}})") +
           line(
               "2026-12-25T13:10:00.5Z",
               R"({"primary":{"used_percent":42,"window_minutes":300,"resets_at":1798209000},)"
               R"("secondary":{"used_percent":12.5,"window_minutes":10080,"resets_at":1798700000},"plan_type":"plus"})") +
           "{\"type\":\"other\"}\n",
       R"({"available":true,"fiveHour":{"usedPercent":42.0,"resetsAt":1798209000,"windowMinutes":300},)"
       R"("weekly":{"usedPercent":12.5,"resetsAt":1798700000,"windowMinutes":10080},"observedAt":1798204200,)"
       R"("source":"~/.codex/sessions","plan":"plus"})"},
      {"resets in seconds from the line's time; secondary wins the same length",
       line("2026-12-25 14:10:00+01:00",
            R"({"primary":{"used_percent":5,"window_minutes":300,"resets_in_seconds":600},)"
            R"("secondary":{"used_percent":6,"window_minutes":300,"resets_in_seconds":6000}})"),
       R"({"available":true,"fiveHour":{"usedPercent":6.0,"resetsAt":1798210200,"windowMinutes":300},)"
       R"("weekly":null,"observedAt":1798204200,"source":"~/.codex/sessions"})"},
      {"past reset gives 0 and stale; clamped percentages; float reset unused",
       line("2026-12-25T13:19:00Z",
            R"({"primary":{"used_percent":130,"window_minutes":300,"resets_at":1798190000},)"
            R"("secondary":{"used_percent":-5,"window_minutes":10080,"resets_at":1798999999.0}})"),
       R"({"available":true,"fiveHour":{"usedPercent":0.0,"resetsAt":1798190000,"windowMinutes":300,"stale":true},)"
       R"("weekly":{"usedPercent":0.0,"resetsAt":null,"windowMinutes":10080},"observedAt":1798204740,)"
       R"("source":"~/.codex/sessions"})"},
      {"a percentage over 100 is cut",
       line("2026-12-25T13:19:00Z", R"({"primary":{"used_percent":130,"window_minutes":300}})"),
       R"({"available":true,"fiveHour":{"usedPercent":100.0,"resetsAt":null,"windowMinutes":300},)"
       R"("weekly":null,"observedAt":1798204740,"source":"~/.codex/sessions"})"},
      {"exactly six hours old is not stale",
       line("2026-12-25T07:20:00Z", R"({"secondary":{"used_percent":1,"window_minutes":10080}})"),
       R"({"available":true,"fiveHour":null,"weekly":{"usedPercent":1.0,"resetsAt":null,"windowMinutes":10080},)"
       R"("observedAt":1798183200,"source":"~/.codex/sessions"})"},
      {"older than six hours is stale",
       line("2026-12-25T07:19:59Z", R"({"secondary":{"used_percent":1,"window_minutes":10080}})"),
       R"({"available":true,"fiveHour":null,"weekly":{"usedPercent":1.0,"resetsAt":null,"windowMinutes":10080},)"
       R"("observedAt":1798183199,"source":"~/.codex/sessions","stale":true})"},
      {"no readable timestamp: the file's time",
       R"({"timestamp":"yesterday","rate_limits":{"primary":{"used_percent":3,"window_minutes":300}}})"
       "\r\n",
       R"({"available":true,"fiveHour":{"usedPercent":3.0,"resetsAt":null,"windowMinutes":300},)"
       R"("weekly":null,"observedAt":1798204740,"source":"~/.codex/sessions"})"},
      {"only a 60-minute window", line("2026-12-25T13:00:00Z", R"({"primary":{"used_percent":3,"window_minutes":60}})"),
       R"({"available":false,"reason":"no_data")" + kUnavailable},
      {"rate_limits deeper than four objects",
       R"({"a":{"b":{"c":{"d":{"e":{"rate_limits":{"primary":{"used_percent":3,"window_minutes":300}}}}}}}})"
       "\n",
       R"({"available":false,"reason":"no_data")" + kUnavailable},
  };
  for (const Case& c : cases) {
    // Names the failing case, since all of them share one assertion.
    SCOPED_TRACE(c.name);
    // Fresh directories for each case, so that no file from an earlier one can be picked up.
    LimitsDirs d;
    // The case without a readable timestamp expects this modification time, 1798204740, as its
    // `observedAt`.
    d.session("2026/12/25/rollout-1.jsonl", c.file, kNow - 60);
    EXPECT_EQ(d.codex(), c.record);
  }
}

// A reading marked with `limit_id` "codex" beats both a newer file and a later unmarked line in
// its own file. Being a day old, it is reported as stale and not passed over.
TEST(AgentLimits, CodexPrefersTheReadingMarkedCodex) {
  LimitsDirs d;
  d.session("2026/12/25/rollout-new.jsonl",
            line("2026-12-25T13:10:00Z", R"({"primary":{"used_percent":1,"window_minutes":300}})"), kNow - 10);
  d.session("2026/12/24/rollout-old.jsonl",
            line("2026-12-24T13:10:00Z", R"({"limit_id":"codex","primary":{"used_percent":77,"window_minutes":300}})") +
                line("2026-12-24T13:11:00Z", R"({"primary":{"used_percent":2,"window_minutes":300}})"),
            kNow - 86400);
  EXPECT_EQ(d.codex(), R"({"available":true,"fiveHour":{"usedPercent":77.0,"resetsAt":null,"windowMinutes":300},)"
                       R"("weekly":null,"observedAt":1798117800,"source":"~/.codex/sessions","stale":true})");
  // Without the marked one, the newest file's newest line.
  fs::remove(d.sessions / "2026/12/24/rollout-old.jsonl");
  EXPECT_EQ(d.codex(), R"({"available":true,"fiveHour":{"usedPercent":1.0,"resetsAt":null,"windowMinutes":300},)"
                       R"("weekly":null,"observedAt":1798204200,"source":"~/.codex/sessions"})");
}

// The only reading is the first line, and the filler pushes it out of the part that is read. The
// file is still found, so the reason is "no_data" and not "not_installed".
TEST(AgentLimits, CodexReadsOnlyTheTailOfALargeFile) {
  LimitsDirs d;
  std::string text = line("2026-12-25T13:00:00Z", R"({"primary":{"used_percent":9,"window_minutes":300}})");
  // The 1000 spare bytes exceed the length of the first line, so that line lies wholly before the
  // tail.
  while (text.size() < kSessionTailBytes + 1000)
    text += "{\"type\":\"filler\",\"text\":\"" + std::string(200, 'x') + "\"}\n";
  d.session("rollout-big.jsonl", text);
  EXPECT_EQ(d.codex(), R"({"available":false,"reason":"no_data")" + kUnavailable);
}

TEST(AgentLimits, CodexKeepsTheTwentyNewestFiles) {
  LimitsDirs d;
  // The only reading sits in the oldest of 21 files.
  d.session("rollout-oldest.jsonl",
            line("2026-12-20T13:00:00Z", R"({"primary":{"used_percent":9,"window_minutes":300}})"), kNow - 100000);
  // Twenty files, all newer than the one with the reading, fill the limit and leave it out.
  for (int k = 0; k < 20; ++k) d.session("rollout-" + std::to_string(k) + ".jsonl", "{}\n", kNow - k);
  EXPECT_EQ(d.codex(), R"({"available":false,"reason":"no_data")" + kUnavailable);
  // With one newer file gone, the oldest becomes the twentieth and is read. This shows that the
  // limit hid it, not its age.
  fs::remove(d.sessions / "rollout-0.jsonl");
  EXPECT_NE(d.codex().find("\"usedPercent\":9.0"), std::string::npos);
}

TEST(AgentLimits, ClaudeRecords) {
  struct Case {
    const char* name;
    bool linked;
    // No value means that no status file is written, which differs from a file without usable
    // limits.
    std::optional<std::string> status;
    std::string record;
  };
  // The reasons are kept apart: no link gives "not_connected" even when old data exists, a link
  // without a usable percentage gives "no_data", and broken JSON gives "error". A reset may be an
  // integer or a date-time; 14:00:00Z becomes 1798207200. A percentage of 120 is cut to 100.
  const Case cases[] = {
      {"not linked, old data present", false, std::string(R"({"rate_limits":{"five_hour":{"used_percentage":5}}})"),
       R"({"available":false,"reason":"not_connected")" + kUnavailable},
      {"linked, no data yet", true, std::nullopt, R"({"available":false,"reason":"no_data")" + kUnavailable},
      {"rate_limits null", true, std::string(R"({"rate_limits":null,"model":{"id":null},"version":null})"),
       R"({"available":false,"reason":"no_data")" + kUnavailable},
      {"not JSON", true, std::string("{\"rate_limits\":"), R"({"available":false,"reason":"error")" + kUnavailable},
      {"five hours only, integer reset", true,
       std::string(R"({"rate_limits":{"five_hour":{"used_percentage":42,"resets_at":1798209000}},"model":{"id":"m"}})"),
       R"({"available":true,"fiveHour":{"usedPercent":42.0,"resetsAt":1798209000,"windowMinutes":300},)"
       R"("weekly":null,"observedAt":1798204770,"source":"claude-statusline"})"},
      {"both windows, date-time reset", true,
       std::string(R"({"rate_limits":{"five_hour":{"used_percentage":1.5,"resets_at":"2026-12-25T14:00:00Z"},)"
                   R"("seven_day":{"used_percentage":120}}})"),
       R"({"available":true,"fiveHour":{"usedPercent":1.5,"resetsAt":1798207200,"windowMinutes":300},)"
       R"("weekly":{"usedPercent":100.0,"resetsAt":null,"windowMinutes":10080},"observedAt":1798204770,)"
       R"("source":"claude-statusline"})"},
      {"window without a percentage", true, std::string(R"({"rate_limits":{"five_hour":{"resets_at":1}}})"),
       R"({"available":false,"reason":"no_data")" + kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitsDirs d;
    if (c.linked) d.link();
    if (c.status) d.status_data(*c.status);
    EXPECT_EQ(d.claude(), c.record);
  }
}

// Fixes the outer shape, with codex before claude. A failed read gives null for each agent, which
// a reader can tell from an agent that is merely unavailable.
TEST(AgentLimits, WholeValueAndFailedValue) {
  LimitsDirs d;
  EXPECT_EQ(json::write(read_agent_limits(d.home, d.data, d.clock)),
            R"({"codex":{"available":false,"reason":"not_installed")" + kUnavailable +
                R"(,"claude":{"available":false,"reason":"not_connected")" + kUnavailable + "}");
  EXPECT_EQ(json::write(failed_agent_limits()), R"({"codex":null,"claude":null})");
}
