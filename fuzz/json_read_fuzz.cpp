// Arbitrary bytes through the parser, the record readers and the writer.
// Properties: nothing crashes, and whatever parses writes back to text that
// parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/input.hpp"
#include "json/write.hpp"
#include "storage/input_records.hpp"
#include "storage/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto mode : {bv::json::DupKeys::Collapse, bv::json::DupKeys::Keep}) {
    bv::json::ParseResult p = bv::json::parse(text, mode);
    if (p.ok() && mode == bv::json::DupKeys::Collapse) {
      std::string again = bv::json::write(p.value, bv::json::Style::Pretty);
      bv::json::ParseResult q = bv::json::parse(again, mode);
      if (!q.ok() || !bv::json::equal_values(p.value, q.value)) std::abort();
      if (p.value.is_object()) (void)bv::read_persistent_state(p.value, 0);
      (void)bv::read_legacy_state(p.value, 0);
    }
  }
  bv::PersistentState state;
  if (!bv::json::read_text<bv::StoredRecord<bv::PersistentState>>(text, bv::json::DupKeys::Keep, state, 0)) {
    if (!bv::write_persistent_state_json(state)) {
      // Only non-finite floats can fail to write, and the parser never yields one.
      std::abort();
    }
  }
  bv::LayoutPatch patch;
  (void)bv::json::read_text<bv::InputRecord<bv::LayoutPatch>>(text, bv::json::DupKeys::Keep, patch, 0);
  bv::CountdownActionInput action;
  (void)bv::json::read_text<bv::InputRecord<bv::CountdownActionInput>>(text, bv::json::DupKeys::Keep, action, 0);
  (void)bv::read_focus_body(text);
  return 0;
}
