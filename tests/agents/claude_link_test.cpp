/*
 * Exercises linking a status line script into Claude Code's settings and undoing it, against real
 * files in a temporary folder. LinkDirs gives a test its own home and data folders, and the
 * helpers after it build expected text or list backups. Connecting points the settings at the tee
 * script and leaves a link record, plus a backup when there were settings to save. Disconnecting
 * then hands the old bytes back if nothing changed, or merges the old status line into what the
 * user has edited since. The last two tests run the generated script itself through /bin/sh.
 */
#include "agents/claude_link.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "agents/digest.hpp"
#include "json/json.hpp"
#include "json/write.hpp"
#include "support/child_runs.hpp"
#include "support/json_parse.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using namespace bv::agents;
using test::parse_keeping_duplicates;
using test::run_child;
namespace fs = std::filesystem;

namespace {

// Members are initialised in declaration order and each builds on the ones before it: home and
// data need tmp, and paths needs both. Moving paths up would make it read folders that are not
// constructed yet. The constructor body creates the folders afterwards, so data starts out empty,
// which the refusal test relies on.
struct LinkDirs {
  test::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path data = tmp / "data";
  ClaudeStatuslinePaths paths = claude_statusline_paths(home, data);
  LinkDirs() {
    fs::create_directories(home);
    fs::create_directories(data);
  }
  // Creates the .claude folder on demand, because the constructor makes just the home folder. A
  // test that skips this call therefore starts with no settings file at all.
  void write_settings(const std::string& text) {
    fs::create_directories(paths.settings.parent_path());
    test::write_file(paths.settings, text);
  }
  std::string settings() const { return test::read_file(paths.settings); }
  bool exists(const fs::path& p) const {
    std::error_code ec;
    // Looks at the path itself and does not follow a symlink, so a dangling link still counts as
    // present. The error_code overload keeps a missing path from throwing.
    return fs::exists(fs::symlink_status(p, ec));
  }
  // Reads the record from disk again on each call, so a test sees what the latest connect wrote.
  // The parsed value is taken without checking for a parse error, so call it where a valid record
  // is expected.
  json::Json record() const { return json::parse(test::read_file(paths.link_record), json::DupKeys::Keep).value; }
  // The command as it stands in the settings: the path is quoted for the shell, since a status
  // line command is shell text and not a bare path.
  std::string quoted_tee() const { return shell_single_quote(paths.tee_script.string()); }
};

std::string pretty(const json::Json& v) { return json::write(v, json::Style::Pretty) + "\n"; }

// Expected value of a "statusLine" that connect creates from nothing. The indents fit its place
// one level down in the pretty-printed settings: members at four spaces, closing brace at two, and
// no indent on the opening brace because it follows the key. The command goes through json::write
// so that its escaping matches the file's.
std::string linked_status_line(const LinkDirs& d) {
  return "{\n    \"type\": \"command\",\n    \"command\": " + json::write(json::Json(d.quoted_tee())) + "\n  }";
}

std::vector<std::string> backups(const LinkDirs& d) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overload a missing backups folder yields an end iterator, so the result is
  // an empty list instead of an exception. The order of the entries is unspecified.
  for (const auto& e : fs::directory_iterator(d.paths.backups, ec)) out.push_back(e.path().string());
  return out;
}

}  // namespace

// Pins the file layout and the two text helpers. A single quote cannot be escaped inside single
// quotes in sh, so quoting closes the text, adds \' and opens it again: it's becomes 'it'\''s'. An
// empty text still has to give '' or the argument would vanish from the command line.
TEST(ClaudeLink, PathsAndQuoting) {
  const ClaudeStatuslinePaths p = claude_statusline_paths("/h", "/d");
  EXPECT_EQ(p.settings, "/h/.claude/settings.json");
  EXPECT_EQ(p.tee_script, "/d/bin/claude-statusline-tee");
  EXPECT_EQ(p.link_record, "/d/agents/claude-statusline-original.json");
  EXPECT_EQ(p.status_data, "/d/agents/claude-statusline.json");
  EXPECT_EQ(p.backups, "/d/backups");
  EXPECT_EQ(shell_single_quote("plain"), "'plain'");
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_single_quote(""), "''");
  // The name is the UTC time down to the millisecond: 1798216015026 is 16:26:55.026 on 25 December
  // 2026, which gives 162655026 after the T.
  EXPECT_EQ(backup_file_name(1798216015026), "claude-settings-20261225T162655026Z.json");
}

// Checks the fixed text around the awk program. Input is first saved to a temporary file because
// two readers need it: awk and the previous command.
TEST(ClaudeLink, ScriptLines) {
  const std::string plain = build_statusline_tee_script("/d/agents/claude-statusline.json", std::nullopt);
  EXPECT_TRUE(
      plain.starts_with("#!/bin/sh\n# Brimvale Claude Code status line tee (§13.3). Generated; removed on "
                        "disconnect.\ndata='/d/agents/claude-statusline.json'\n"
                        "tmp=$(mktemp \"${TMPDIR:-/tmp}/brimvale-statusline.XXXXXX\") || exit 1\n"
                        "cat > \"$tmp\"\nawk '"));
  // awk writes to a side file that carries the process id, and mv puts it in place only if awk
  // succeeded, so a reader of the data file does not meet a half-written line. On failure the side
  // file is removed and the old data stays. With no previous command the script prints one empty
  // line.
  EXPECT_TRUE(
      plain.ends_with("' < \"$tmp\" > \"$data.tmp.$$\" 2>/dev/null && mv -f \"$data.tmp.$$\" \"$data\" || rm -f "
                      "\"$data.tmp.$$\"\nrm -f \"$tmp\"\necho\n"));
  const std::string chained = build_statusline_tee_script("/d/s.json", std::string("echo 'hi' | tr a-z A-Z"));
  // The exit status is stored right after the previous command because the rm that follows would
  // overwrite $?. The script then ends with that status, as if the command had been run directly.
  EXPECT_TRUE(
      chained.ends_with("\n/bin/sh -c 'echo '\\''hi'\\'' | tr a-z A-Z' < \"$tmp\"\nstatus=$?\nrm -f "
                        "\"$tmp\"\nexit $status\n"));
  // The scanner is embedded between single quotes in the script, so one quote inside it would end
  // the awk argument early.
  EXPECT_EQ(statusline_scanner_program().find('\''), std::string::npos);
}

// Each case: the settings before, what the user does between connect and
// disconnect, and the bytes expected after each step.
TEST(ClaudeLink, ConnectDisconnectScenarios) {
  // One round trip: write before, connect, check the link, let between act as the user,
  // disconnect, check after. An empty function means the step or check is skipped.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no settings file
    std::function<void(LinkDirs&)> between;
    // Expected settings after connect, from the paths (for the quoted tee path).
    std::function<std::string(const LinkDirs&)> connected;
    std::optional<std::string> after;  // none: the file is gone
    // What the record must hold for "statusLine"; null when the settings had no such key or no
    // file existed.
    json::Json recorded_status_line;
  };
  // Irregular spacing, a tab and keys on one line, so no pretty-printer would produce this text.
  // Getting it back exactly shows that the old bytes were restored, not written anew from parsed
  // JSON.
  const std::string odd =
      "{ \"theme\":\"dark\",\n\t\"statusLine\" : {\"type\":\"command\",\"command\":\"my-line\",\"padding\":2},"
      "\"model\":\"opus\" }";
  const Case cases[] = {
      {"missing file", std::nullopt, nullptr,
       [](const LinkDirs& d) -> std::string { return "{\n  \"statusLine\": " + linked_status_line(d) + "\n}\n"; },
       std::nullopt, nullptr},
      {"unchanged since", odd, nullptr,
       [](const LinkDirs& d) -> std::string {
         // Just the command is swapped: padding stays, and the keys keep their order around it.
         // The whole file is reformatted, though.
         return "{\n  \"theme\": \"dark\",\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": " +
                json::write(json::Json(d.quoted_tee())) + ",\n    \"padding\": 2\n  },\n  \"model\": \"opus\"\n}\n";
       },
       odd, parse_keeping_duplicates(R"({"type":"command","command":"my-line","padding":2})")},
      {"changed since: statusLine back in its place", odd,
       [](LinkDirs& d) {
         // Editing the linked settings makes them differ from the bytes connect wrote, so
         // disconnect cannot hand the backup back without losing the edit. The expected text keeps
         // "sonnet" and extra and changes the status line alone.
         json::Json s = parse_keeping_duplicates(d.settings());
         s["model"] = "sonnet";
         s["extra"] = true;
         d.write_settings(pretty(s));
       },
       nullptr,
       "{\n  \"theme\": \"dark\",\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": \"my-line\",\n"
       "    \"padding\": 2\n  },\n  \"model\": \"sonnet\",\n  \"extra\": true\n}\n",
       parse_keeping_duplicates(R"({"type":"command","command":"my-line","padding":2})")},
      {"changed since: no statusLine before, the last key takes its place", std::string(R"({"a":1,"b":2})"),
       [](LinkDirs& d) {
         // The linked keys are a, b, statusLine; adding c puts it last. Taking statusLine out
         // leaves a, b, c.
         json::Json s = parse_keeping_duplicates(d.settings());
         s["c"] = 3;
         d.write_settings(pretty(s));
       },
       nullptr, "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}\n", nullptr},
      {"changed since, settings had none: merge drops statusLine", std::nullopt,
       [](LinkDirs& d) {
         // The file did not exist before, yet it now holds a setting of the user's, so disconnect
         // must keep it. Compare the "missing file" case, where it is deleted.
         json::Json s = parse_keeping_duplicates(d.settings());
         s["theme"] = "light";
         d.write_settings(pretty(s));
       },
       nullptr, "{\n  \"theme\": \"light\"\n}\n", nullptr},
      {"backup deleted: merge puts the recorded value back", std::string(R"({"statusLine":"echo x","k":[1]})"),
       [](LinkDirs& d) {
         // The settings are left as connect wrote them, but the bytes to restore are gone. The
         // recorded value is merged in instead, so the result has the old content in
         // pretty-printed form and not the original one-line text.
         for (const auto& b : backups(d)) fs::remove(b);
       },
       nullptr, "{\n  \"statusLine\": \"echo x\",\n  \"k\": [\n    1\n  ]\n}\n", json::Json("echo x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set of folders per case, so no record or backup carries over; an existing record would
    // turn connect into a no-op.
    LinkDirs d;
    if (c.before) d.write_settings(*c.before);
    ASSERT_TRUE(connect_claude_statusline(d.home, d.data).ok());
    // Kept for the hash check below, since the record stores the SHA-256 of exactly these bytes.
    const std::string connected = d.settings();
    if (c.connected) {
      EXPECT_EQ(connected, c.connected(d));
    }
    EXPECT_EQ(test::mode_of(d.paths.tee_script), 0755u);
    const json::Json rec = d.record();
    ASSERT_TRUE(rec.is_object());
    // Comparing written text also fixes the order of the keys. The backup path is copied from the
    // record itself because its name depends on the time; the checks after this one look at it
    // separately.
    EXPECT_EQ(json::write(rec), json::write(json::Json::object({{"statusLine", c.recorded_status_line},
                                                                {"hadSettings", c.before.has_value()},
                                                                {"backup", rec["backup"]},
                                                                {"writtenSha256", sha256_hex(connected)}})));
    if (c.before) {
      ASSERT_TRUE(rec["backup"].is_string());
      // The backup must match byte for byte, as it is what an unchanged link is undone from.
      EXPECT_EQ(test::read_file(rec["backup"].get<std::string>()), *c.before);
    } else {
      EXPECT_TRUE(rec["backup"].is_null());
    }
    // An empty std::function throws std::bad_function_call when called, hence the test first.
    if (c.between) c.between(d);
    ASSERT_TRUE(disconnect_claude_statusline(d.home, d.data).ok());
    if (c.after) {
      EXPECT_EQ(d.settings(), *c.after);
    } else {
      EXPECT_FALSE(d.exists(d.paths.settings));
    }
    EXPECT_FALSE(d.exists(d.paths.tee_script));
    EXPECT_FALSE(d.exists(d.paths.link_record));
  }
}

// Settings that cannot be read, parsed or treated as an object must make connect fail before it
// writes a thing. Otherwise a user's file could be replaced by one built from a misread value.
TEST(ClaudeLink, ConnectRefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(LinkDirs&)> setup;
    std::string message_start;
  };
  const Case cases[] = {
      {"unreadable (a folder)", [](LinkDirs& d) { fs::create_directories(d.paths.settings / "x"); },
       "无法读取 Claude Code 设置: "},
      {"not JSON", [](LinkDirs& d) { d.write_settings("{\"a\":"); }, "Claude Code 设置不是有效的 JSON: "},
      {"an array", [](LinkDirs& d) { d.write_settings("[1,2]"); }, "Claude Code 设置不是 JSON 对象"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkDirs d;
    c.setup(d);
    // In the first case a folder sits at the settings path, so there are no bytes to compare
    // before and after.
    const bool was_file = fs::is_regular_file(d.paths.settings);
    const std::string before = was_file ? d.settings() : "";
    Status s = connect_claude_statusline(d.home, d.data);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().chain().starts_with(c.message_start)) << s.error().chain();
    if (was_file) {
      EXPECT_EQ(d.settings(), before);
    }
    // The data folder was created empty, so this rules out a leftover backup, script and link
    // record at once.
    EXPECT_TRUE(fs::is_empty(d.data));
  }
}

// Settings are often a link into a folder of dotfiles. Renaming a new file over the link's own
// path would replace the link, so the write has to reach the file it points to, in both
// directions.
TEST(ClaudeLink, SymlinkedSettingsStayALink) {
  LinkDirs d;
  const fs::path real = d.tmp / "dotfiles" / "claude.json";
  fs::create_directories(real.parent_path());
  const std::string original = "{\"statusLine\":{\"type\":\"command\",\"command\":\"x\"}}";
  test::write_file(real, original);
  fs::create_directories(d.paths.settings.parent_path());
  // The target is relative to the folder holding the link, home/.claude, so two steps up lead to
  // the temporary folder.
  fs::create_symlink("../../dotfiles/claude.json", d.paths.settings);

  ASSERT_TRUE(connect_claude_statusline(d.home, d.data).ok());
  EXPECT_TRUE(fs::is_symlink(d.paths.settings));
  EXPECT_NE(test::read_file(real), original);
  EXPECT_EQ(parse_keeping_duplicates(test::read_file(real))["statusLine"]["command"], d.quoted_tee());

  ASSERT_TRUE(disconnect_claude_statusline(d.home, d.data).ok());
  EXPECT_TRUE(fs::is_symlink(d.paths.settings));
  EXPECT_EQ(test::read_file(real), original);
}

// Connect writes the record and the settings separately, so a failure between them must not leave
// a record of a link that was not made. Such a record would make the next connect believe the work
// was done.
TEST(ClaudeLink, FailureBetweenTheTwoWritesLeavesNoLink) {
  LinkDirs d;
  const std::string original = "{\"theme\":\"dark\"}";
  d.write_settings(original);
  // Fails for the settings path alone and writes other files for real, which places the failure
  // between the two writes.
  const LinkWriter failing_settings = [&](const fs::path& p, std::string_view bytes) -> Status {
    if (p == d.paths.settings) return Error("disk full");
    return write_json_file_atomically(p, bytes);
  };
  Status s = connect_claude_statusline(d.home, d.data, failing_settings);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().chain(), "disk full");
  EXPECT_EQ(d.settings(), original);
  EXPECT_FALSE(d.exists(d.paths.link_record));

  // The link record itself cannot be written: the settings are not touched.
  fs::create_directories(d.paths.link_record / "keep");
  s = connect_claude_statusline(d.home, d.data);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(d.settings(), original);
  // The folder has to go first, since it would block the record in the next try too.
  fs::remove_all(d.paths.link_record);

  // A later try goes through, and disconnect gives the bytes back.
  ASSERT_TRUE(connect_claude_statusline(d.home, d.data).ok());
  ASSERT_TRUE(disconnect_claude_statusline(d.home, d.data).ok());
  EXPECT_EQ(d.settings(), original);
}

// Once a record exists, connect succeeds without touching a file. A second run that did its work
// again would back up the linked settings and could record the tee script as the user's own
// command.
TEST(ClaudeLink, SecondConnectChangesNothing) {
  LinkDirs d;
  d.write_settings("{}");
  ASSERT_TRUE(connect_claude_statusline(d.home, d.data).ok());
  const std::string settings = d.settings();
  const std::string record = test::read_file(d.paths.link_record);
  // A marker text: if connect generated the script again, "mine" would be gone.
  test::write_file(d.paths.tee_script, "mine");
  ASSERT_TRUE(connect_claude_statusline(d.home, d.data).ok());
  EXPECT_EQ(d.settings(), settings);
  EXPECT_EQ(test::read_file(d.paths.link_record), record);
  EXPECT_EQ(test::read_file(d.paths.tee_script), "mine");
  EXPECT_EQ(backups(d).size(), 1u);
}

// No record means not linked: disconnect succeeds, clears a stray script and leaves the settings
// alone. A damaged record is an error, and then nothing is removed, because the settings still
// name the script and the user's old command would be lost to them.
TEST(ClaudeLink, DisconnectWithoutLinkOrWithDamagedRecord) {
  LinkDirs d;
  d.write_settings("{\"x\":1}");
  fs::create_directories(d.paths.tee_script.parent_path());
  test::write_file(d.paths.tee_script, "stray");
  ASSERT_TRUE(disconnect_claude_statusline(d.home, d.data).ok());
  EXPECT_FALSE(d.exists(d.paths.tee_script));
  EXPECT_EQ(d.settings(), "{\"x\":1}");

  ASSERT_TRUE(connect_claude_statusline(d.home, d.data).ok());
  const std::string linked = d.settings();
  test::write_file(d.paths.link_record, "{broken");
  Status s = disconnect_claude_statusline(d.home, d.data);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().chain().starts_with("接入记录已损坏: ")) << s.error().chain();
  EXPECT_EQ(d.settings(), linked);
  EXPECT_TRUE(d.exists(d.paths.tee_script));
  EXPECT_EQ(test::read_file(d.paths.link_record), "{broken");

  // A record that cannot be read is not taken for "not linked".
  fs::remove(d.paths.link_record);
  fs::create_directories(d.paths.link_record / "x");
  s = disconnect_claude_statusline(d.home, d.data);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().chain().starts_with("接入记录已损坏: "));
  EXPECT_TRUE(d.exists(d.paths.tee_script));
  EXPECT_EQ(d.settings(), linked);
}

// "not json" differs from what connect wrote, so the old bytes are not simply put back, and a
// merge needs an object to work on. Disconnect fails and keeps the record, so it can be tried
// again once the user has repaired the file.
TEST(ClaudeLink, MergeRefusesSettingsThatAreNoLongerJson) {
  LinkDirs d;
  d.write_settings("{}");
  ASSERT_TRUE(connect_claude_statusline(d.home, d.data).ok());
  d.write_settings("not json");
  Status s = disconnect_claude_statusline(d.home, d.data);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().chain().starts_with("Claude Code 设置不是有效的 JSON: "));
  EXPECT_TRUE(d.exists(d.paths.link_record));
  EXPECT_EQ(d.settings(), "not json");
}

// A previous command is chained if "statusLine" is an object with a text "command" that is not
// blank. Spaces and a tab count as blank, a bare string or number is not chained, and a missing
// "type" does not matter.
TEST(ClaudeLink, PreviousCommandRules) {
  struct Case {
    const char* status_line;
    bool chained;
  };
  const Case cases[] = {
      {R"({"type":"command","command":"   \t"})", false},
      {R"("echo hi")", false},
      {"5", false},
      {R"({"command":"echo 'it'"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    LinkDirs d;
    d.write_settings(std::string("{\"statusLine\":") + c.status_line + "}");
    ASSERT_TRUE(connect_claude_statusline(d.home, d.data).ok());
    const std::string script = test::read_file(d.paths.tee_script);
    // The ending tells the two forms apart: a bare echo closes the script when there is nothing to
    // chain.
    EXPECT_EQ(script.ends_with("rm -f \"$tmp\"\necho\n"), !c.chained);
    if (c.chained) {
      EXPECT_NE(script.find("/bin/sh -c 'echo '\\''it'\\''' < \"$tmp\"\n"), std::string::npos);
    }
  }
}

// Without the record, the settings' current command is the tee script itself. Chaining that would
// make the script start itself without end, so the second connect must find "echo mine" again and
// both chain and record it.
TEST(ClaudeLink, LostRecordDoesNotMakeTheScriptCallItself) {
  LinkDirs d;
  d.write_settings(R"({"statusLine":{"type":"command","command":"echo mine"}})");
  ASSERT_TRUE(connect_claude_statusline(d.home, d.data).ok());
  fs::remove(d.paths.link_record);
  ASSERT_TRUE(connect_claude_statusline(d.home, d.data).ok());
  const std::string script = test::read_file(d.paths.tee_script);
  EXPECT_NE(script.find("/bin/sh -c 'echo mine' < \"$tmp\""), std::string::npos);
  // The self-call would be quoted twice: once as the command in the settings and once more as the
  // argument of sh -c.
  EXPECT_EQ(script.find("/bin/sh -c " + shell_single_quote(d.quoted_tee())), std::string::npos);
  EXPECT_EQ(d.record()["statusLine"], parse_keeping_duplicates(R"({"type":"command","command":"echo mine"})"));
}

// Connect, lose the link record, connect again, disconnect: the user's own
// status line comes back, and the settings never name the removed script.
TEST(ClaudeLink, LostRecordThenDisconnectGivesTheUsersCommandBack) {
  struct Case {
    const char* name;
    std::string before;
    json::Json status_line_after;  // null: no "statusLine" key
  };
  const Case cases[] = {
      {"plain command", R"({"statusLine":{"type":"command","command":"echo hi"}})",
       parse_keeping_duplicates(R"({"type":"command","command":"echo hi"})")},
      {"quotes, a line feed and more keys",
       R"({"theme":"dark","statusLine":{"type":"command","command":"printf '%s\n' 'a'\necho \"b\"","padding":1}})",
       parse_keeping_duplicates(R"({"type":"command","command":"printf '%s\n' 'a'\necho \"b\"","padding":1})")},
      {"no status line before", R"({"theme":"dark"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkDirs d;
    d.write_settings(c.before);
    ASSERT_TRUE(connect_claude_statusline(d.home, d.data).ok());
    fs::remove(d.paths.link_record);
    ASSERT_TRUE(connect_claude_statusline(d.home, d.data).ok());
    // The second record must hold the user's value, not the tee command found in the settings, as
    // disconnect relies on it.
    EXPECT_EQ(d.record()["statusLine"], c.status_line_after);
    ASSERT_TRUE(disconnect_claude_statusline(d.home, d.data).ok());

    // Parsed values are compared here, so this test does not fix the layout of the restored file.
    const json::Json after = parse_keeping_duplicates(d.settings());
    ASSERT_TRUE(after.is_object());
    if (c.status_line_after.is_null()) {
      EXPECT_FALSE(after.contains("statusLine"));
    } else {
      EXPECT_EQ(after["statusLine"], c.status_line_after);
    }
    EXPECT_EQ(d.settings().find(d.paths.tee_script.string()), std::string::npos);
    EXPECT_EQ(after.contains("theme"), parse_keeping_duplicates(c.before).contains("theme"));
    EXPECT_FALSE(d.exists(d.paths.tee_script));
    EXPECT_FALSE(d.exists(d.paths.link_record));
  }
}

// The generated script, run by /bin/sh (dash) with awk (mawk).
TEST(ClaudeLink, TeeScriptWritesTheStatusDataLine) {
  // The expected line has a fixed shape of rate_limits, model.id and version, with null for
  // whatever the input lacks. Values are copied as raw text, so 1.5e3 is not turned into 1500, and
  // inner spaces stay. Brackets and escaped quotes inside strings must not upset the scanner's
  // view of nesting.
  struct Case {
    const char* name;
    std::string input;
    std::string line;
  };
  const Case cases[] = {
      {"model with more members, version string",
       "{\"session_id\":\"s\",\"model\":{\"id\":\"claude-opus-4\",\"display_name\":\"Opus\"},\n"
       "  \"version\": \"2.0.1\", \"cwd\":\"/x\"}",
       R"({"rate_limits":null,"model":{"id":"claude-opus-4"},"version":"2.0.1"})"},
      {"raw texts copied as they are",
       "{\"rate_limits\" : {\"five_hour\": {\"used_percentage\": 42.5, \"resets_at\": 1798215415},"
       " \"seven_day\":{\"used_percentage\":7}}, \"model\":{\"display\":\"{[\\\"}\",\"id\":\"a\\\"b\"},"
       "\"version\":1.5e3}",
       R"({"rate_limits":{"five_hour": {"used_percentage": 42.5, "resets_at": 1798215415}, "seven_day":{"used_percentage":7}},"model":{"id":"a\"b"},"version":1.5e3})"},
      {"nested keys are not members", "{\"outer\":{\"version\":\"no\"},\"model\":\"plain\"}",
       R"({"rate_limits":null,"model":{"id":null},"version":null})"},
      {"not an object", "[1,2,3]", R"({"rate_limits":null,"model":{"id":null},"version":null})"},
      {"empty input", "", R"({"rate_limits":null,"model":{"id":null},"version":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path data = tmp / "status.json";
    const fs::path script = tmp / "tee";
    test::write_file(script, build_statusline_tee_script(data.string(), std::nullopt));
    ChildSpec spec;
    spec.argv = {"/bin/sh", script.string()};
    spec.stdin_data = c.input;
    // The child gets just these two variables. TMPDIR sends the script's mktemp file into the
    // test's own folder, where a leftover would be seen.
    spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TMPDIR=" + tmp.path().string()};
    Result<ChildResult> r = run_child(spec);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 0);
    // The lone line feed comes from the closing echo, as no previous command was given.
    EXPECT_EQ(r->out, "\n");
    EXPECT_EQ(test::read_file(data), c.line + "\n");
    EXPECT_EQ(test::temp_files(tmp.path()).size(), 0u);
  }
}

// The previous command prints a prefix, copies its input and fails with 3. Output and status must
// pass through untouched, without an added line feed, and the data line is written all the same
// because awk runs before the command.
TEST(ClaudeLink, TeeScriptRunsThePreviousCommandOnTheSameInput) {
  test::TempDir tmp;
  const fs::path data = tmp / "agents" / "status.json";
  fs::create_directories(data.parent_path());
  const fs::path script = tmp / "tee";
  test::write_file(script, build_statusline_tee_script(data.string(), std::string("printf 'in:'; cat; exit 3")));
  ChildSpec spec;
  spec.argv = {"/bin/sh", script.string()};
  spec.stdin_data = R"({"version":"1"})";
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TMPDIR=" + tmp.path().string()};
  Result<ChildResult> r = run_child(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, R"(in:{"version":"1"})");
  EXPECT_EQ(test::read_file(data), R"({"rate_limits":null,"model":{"id":null},"version":"1"})"
                                   "\n");
  // The saved input is gone.
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().starts_with("brimvale-statusline.")) ++left;
  EXPECT_EQ(left, 0u);
}
