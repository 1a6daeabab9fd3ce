// Arbitrary bytes through the binary property-list reader, the string-table
// reader and the XML reader. Properties: nothing crashes or reads out of
// bounds, only wanted keys come back, and every value is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/plist.hpp"
#include "runtime/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const bv::apps::WantedKeys wanted{"CFBundleDisplayName", "CFBundleName", "CFBundleExecutable"};
  auto check = [](const bv::apps::PlistValues& v) {
    for (const auto& [k, value] : v)
      if (!wanted.contains(k) || !bv::is_valid_utf8(value)) std::abort();
  };
  check(bv::apps::read_binary_plist_values(bytes, wanted));
  if (auto f = bv::apps::open_bplist(bytes)) {
    // Every object index, not only the top one.
    for (std::uint64_t i = 0; i < f->object_count && i < 64; ++i) {
      check(bv::apps::bplist_dict_strings(*f, i, wanted));
      (void)bv::apps::bplist_string(*f, i);
    }
  }
  if (bv::is_valid_utf8(bytes)) {
    check(bv::apps::read_strings_table_values(bytes, wanted));
    check(bv::apps::read_xml_plist_values(bytes, wanted));
  }
  return 0;
}
