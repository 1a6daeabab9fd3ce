// Arbitrary frames through the client message reader, both key modes.
// Properties: nothing crashes; what the local path accepts the relay path
// accepts as the same kind; reading the text and reading its value agree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"
#include "server/sessions/client_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto keep = bv::parse_client_message(text, bv::json::DupKeys::Keep);
  auto collapse = bv::parse_client_message(text, bv::json::DupKeys::Collapse);
  if (keep && (!collapse || keep->tag() != collapse->tag())) std::abort();
  bv::json::ParseResult p = bv::json::parse(text, bv::json::DupKeys::Collapse);
  if (p.ok()) {
    auto from_value = bv::client_message_from_value(p.value);
    if (from_value.ok() != collapse.ok()) std::abort();
    if (from_value && from_value->tag() != collapse->tag()) std::abort();
  }
  return 0;
}
