/*
 * Checks how past Codex sessions are found and read from rollout files, using small files written
 * to a temporary folder. The meta and event helpers build the two kinds of line that matter: the
 * first line, which names the session, and later events, which decide its outcome. The tests go
 * from the inside out: home folder, outcome of a text, file to entry, a large file, and last the
 * walk over dated folders that picks the files to load.
 */
#include "agents/codex_history.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using namespace bv::agents;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kStarted = 1798200000000;  // 2026-12-25T12:00:00Z

// Extra is spliced into the payload after the timestamp, so it must begin with a comma, or be
// empty to leave cwd out. The outer time is 100 ms later than the payload's; entries are expected
// to start at exactly kStarted, which shows that the payload's time is the one used.
std::string meta(const std::string& id, const std::string& extra = R"(,"cwd":"/work/app")") {
  return R"({"timestamp":"2026-12-25T12:00:00.100Z","type":"session_meta","payload":{"id":")" + id +
         R"(","timestamp":"2026-12-25T12:00:00Z")" + extra + "}}\n";
}

std::string event(const std::string& kind, const std::string& ts) {
  return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":")" + kind +
         R"("}})"
         "\n";
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  test::write_file(p, text);
}

}  // namespace

// An empty CODEX_HOME counts as unset and falls back to .codex under HOME. With neither variable
// there is no home, and the result is nullopt rather than a relative path.
TEST(CodexHistory, HomeFromEnvironment) {
  EXPECT_EQ(codex_home(std::string("/c"), std::string("/h")), fs::path("/c"));
  EXPECT_EQ(codex_home(std::nullopt, std::string("/h")), fs::path("/h/.codex"));
  EXPECT_EQ(codex_home(std::string(""), std::string("/h")), fs::path("/h/.codex"));
  EXPECT_EQ(codex_home(std::nullopt, std::nullopt), std::nullopt);
  test::ScopedEnv codex("CODEX_HOME", nullptr);
  test::ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(codex_home_from_environment(), std::nullopt);
}

// The last task_started, task_complete or turn_aborted line with a readable time wins; other
// events and broken lines are passed over. An abort stamped "soon" is skipped, so the completion
// before it stands, at 12:05 or kStarted + 300000 ms.
TEST(CodexHistory, OutcomeOfTheLatestDecidingLine) {
  struct Case {
    const char* name;
    std::string tail;
    std::optional<SessionOutcome> outcome;
  };
  const Case cases[] = {
      {"complete", event("task_started", "2026-12-25T12:00:01Z") + event("task_complete", "2026-12-25T12:05:00Z"),
       SessionOutcome{SessionOutcomeKind::done, kStarted + 300000}},
      {"aborted, later noise ignored",
       event("turn_aborted", "2026-12-25T12:01:00.250Z") + event("token_count", "2026-12-25T12:02:00Z") + "garbage\n",
       SessionOutcome{SessionOutcomeKind::cancelled, kStarted + 60250}},
      {"started after a completion",
       event("task_complete", "2026-12-25T12:05:00Z") + event("task_started", "2026-12-25T12:06:00Z"),
       SessionOutcome{SessionOutcomeKind::running, kStarted + 360000}},
      {"a deciding line without a readable time is skipped",
       event("task_complete", "2026-12-25T12:05:00Z") + event("turn_aborted", "soon"),
       SessionOutcome{SessionOutcomeKind::done, kStarted + 300000}},
      {"other types",
       R"({"type":"response_item","payload":{"type":"task_complete"},"timestamp":"2026-12-25T12:00:00Z"})",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_session_outcome(c.tail), c.outcome);
  }
}

// A file gives an entry if its first line is a usable session_meta and its latest outcome is an
// end, done or cancelled. A session that is running or has no outcome gives none. A bad cwd is no
// reason to drop a session: it becomes an empty text.
TEST(CodexHistory, SessionFilesToEntries) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::string text;
    std::optional<CodexHistoryEntry> entry;
  };
  // In the refused cases with a bad first line, a valid completion follows, so a missing outcome
  // cannot be the cause. The long line pads its payload with 70000 characters, past the 65536
  // bytes of 64 KiB.
  const Case cases[] = {
      {"done", meta("s1") + event("task_complete", "2026-12-25T12:05:00Z"),
       CodexHistoryEntry{"s1", "/work/app", false, kStarted, kStarted + 300000}},
      {"cancelled, no cwd", meta("s2", "") + event("turn_aborted", "2026-12-25T12:01:00Z"),
       CodexHistoryEntry{"s2", "", true, kStarted, kStarted + 60000}},
      {"cwd not a text", meta("s3", R"(,"cwd":7)") + event("task_complete", "2026-12-25T12:05:00Z"),
       CodexHistoryEntry{"s3", "", false, kStarted, kStarted + 300000}},
      {"still running",
       meta("s4") + event("task_complete", "2026-12-25T12:05:00Z") + event("task_started", "2026-12-25T12:06:00Z"),
       std::nullopt},
      {"no outcome", meta("s5"), std::nullopt},
      {"first line not session_meta",
       event("task_complete", "2026-12-25T12:05:00Z") + event("task_complete", "2026-12-25T12:05:00Z"), std::nullopt},
      {"payload without id",
       R"({"type":"session_meta","payload":{"timestamp":"2026-12-25T12:00:00Z"}})"
       "\n" +
           event("task_complete", "2026-12-25T12:05:00Z"),
       std::nullopt},
      {"unreadable start time",
       R"({"type":"session_meta","payload":{"id":"x","timestamp":"noon"}})"
       "\n" +
           event("task_complete", "2026-12-25T12:05:00Z"),
       std::nullopt},
      {"first line longer than 64 KiB",
       R"({"type":"session_meta","payload":{"id":"x","timestamp":"2026-12-25T12:00:00Z","pad":")" +
           std::string(70000, 'p') + "\"}}\n" + event("task_complete", "2026-12-25T12:05:00Z"),
       std::nullopt},
      {"first line not UTF-8",
       "{\"type\":\"session_meta\",\"payload\":{\"id\":\"\xff\"}}\n" + event("task_complete", "2026-12-25T12:05:00Z"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is overwritten for each case, so an entry cannot come from an earlier file.
    const fs::path p = tmp / "rollout-case.jsonl";
    put(p, c.text);
    const auto entries = load_codex_sessions({p});
    if (c.entry) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0], *c.entry);
    } else {
      EXPECT_TRUE(entries.empty());
    }
  }
  EXPECT_TRUE(load_codex_sessions({tmp / "missing.jsonl"}).empty());
}

// The completion sits near the start and at least 1 MiB of text ends the file, so a reader that
// looks at the tail finds no outcome and gives no entry. An abort added at the very end is found,
// while the session's id still comes from the first line.
TEST(CodexHistory, OnlyTheStartAndTheTailOfALargeFile) {
  test::TempDir tmp;
  std::string text = meta("big") + event("task_complete", "2026-12-25T12:05:00Z");
  const std::string filler = R"({"type":"response_item","payload":{"text":")" + std::string(1000, 'f') + "\"}}\n";
  while (text.size() < 1024 * 1024) text += filler;
  put(tmp / "rollout-big.jsonl", text);
  EXPECT_TRUE(load_codex_sessions({tmp / "rollout-big.jsonl"}).empty());
  put(tmp / "rollout-big.jsonl", text + event("turn_aborted", "2026-12-25T12:09:00Z"));
  const auto entries = load_codex_sessions({tmp / "rollout-big.jsonl"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].cancelled);
}

// Files are taken newest first by name, with later folders before earlier ones, up to 25.
// Modification times would not help here, since the test writes the files in the opposite order of
// some names.
TEST(CodexHistory, NewestTwentyFiveByNameAcrossFolders) {
  test::TempDir tmp;
  const fs::path sessions = tmp / "sessions";
  // 30 files in one day folder, 15 in an earlier month, and files that never count.
  for (int k = 0; k < 30; ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "rollout-2026-12-25T10-%02d.jsonl", k);
    put(sessions / "2026" / "12" / "25" / name,
        meta("d" + std::to_string(k)) + event("task_complete", "2026-12-25T12:05:00Z"));
  }
  for (int k = 0; k < 15; ++k)
    put(sessions / "2026" / "11" / "01" / ("rollout-" + std::to_string(k) + ".jsonl"), meta("n"));
  // None of these may count: a wrong extension, a wrong prefix, a file one folder deeper than
  // year, month and day, and a symlink. All would sort ahead of the real files, so accepting one
  // would shift the front of the list.
  put(sessions / "2026" / "12" / "25" / "rollout-zzz.json", "x");
  put(sessions / "2026" / "12" / "25" / "zzz.jsonl", "x");
  put(sessions / "2027" / "01" / "01" / "deep" / "rollout-deep.jsonl", "x");
  fs::create_symlink(sessions / "2026" / "12" / "25" / "rollout-2026-12-25T10-00.jsonl",
                     sessions / "2026" / "12" / "25" / "rollout-zlink.jsonl");

  std::vector<fs::path> files;
  list_recent_session_files(sessions, 3, files);
  ASSERT_EQ(files.size(), 25u);
  EXPECT_EQ(files.front().filename(), "rollout-2026-12-25T10-29.jsonl");
  // Thirty candidates numbered 29 down to 0, cut at 25, end at 05.
  EXPECT_EQ(files.back().filename(), "rollout-2026-12-25T10-05.jsonl");

  const auto entries = load_codex_history(tmp.path());
  ASSERT_EQ(entries.size(), 25u);
  // Entries keep the order of the files; their times are all equal, so the order cannot come from
  // those.
  EXPECT_EQ(entries.front().session_id, "d29");
  EXPECT_EQ(entries.back().session_id, "d5");

  // A smaller day leaves room for the earlier month, walked after it.
  for (int k = 0; k < 28; ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "rollout-2026-12-25T10-%02d.jsonl", k);
    fs::remove(sessions / "2026" / "12" / "25" / name);
  }
  files.clear();
  list_recent_session_files(sessions, 3, files);
  // Two files are left in the December folder, 29 and 28, and the 15 from November follow: 17 in
  // all.
  ASSERT_EQ(files.size(), 17u);
  EXPECT_EQ(files[1].filename(), "rollout-2026-12-25T10-28.jsonl");
  // Names are compared as text, not as numbers, so rollout-9 comes before rollout-14.
  EXPECT_EQ(files[2].filename(), "rollout-9.jsonl");

  files.clear();
  // A missing sessions folder is an ordinary case and gives an empty list.
  list_recent_session_files(tmp / "nothing", 3, files);
  EXPECT_TRUE(files.empty());
}
