// Arbitrary bytes as the agents' own files and output lines: a Codex session
// line with usage limits, the tail of a session file, Codex event output fed
// in pieces. Properties: nothing crashes, usage percentages stay within 0 to
// 100, and a split stream yields the same lines however it is cut.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_limits.hpp"
#include "agents/codex_history.hpp"
#include "agents/codex_run.hpp"
#include "agents/date_time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reading = bv::agents::read_codex_line(text, 0)) {
    const bv::json::Json record = bv::agents::build_codex_limits(*reading, 1'800'000'000);
    for (const char* key : {"fiveHour", "weekly"}) {
      const bv::json::Json& w = record[key];
      if (!w.is_object() || !w["usedPercent"].is_number()) continue;
      const double used = w["usedPercent"].get<double>();
      if (!(used >= 0 && used <= 100)) std::abort();
    }
  }
  (void)bv::agents::find_session_outcome(text);
  (void)bv::agents::parse_rfc3339_ms(text);
  (void)bv::agents::codex_progress_text(text);

  std::vector<std::string> whole, pieces;
  bv::agents::LineSplitter a(64), b(64);
  a.feed(text, [&](std::string l) { whole.push_back(std::move(l)); });
  a.finish([&](std::string l) { whole.push_back(std::move(l)); });
  for (std::size_t at = 0; at < text.size(); at += 3)
    b.feed(text.substr(at, 3), [&](std::string l) { pieces.push_back(std::move(l)); });
  b.finish([&](std::string l) { pieces.push_back(std::move(l)); });
  if (whole != pieces) std::abort();
  return 0;
}
