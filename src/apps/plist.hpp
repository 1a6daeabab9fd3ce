// Forgiving readers of the property-list forms found in application bundles:
// binary ("bplist00"), XML and old-style strings tables. They pull out named
// top-level string values and never fail: a missing, unreadable or malformed
// input only means fewer values. Only wanted keys are decoded, and every
// reader stops as soon as all of them are found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv::apps {

using WantedKeys = std::set<std::string, std::less<>>;
// Only wanted keys; the first value met for a key wins.
using PlistValues = std::map<std::string, std::string, std::less<>>;

// An Info.plist file, binary or XML. A binary file in which our own reader
// finds no wanted key goes through the platform's converter (when it has one)
// and its XML output is read instead.
PlistValues read_plist_values(const std::filesystem::path& path, const WantedKeys& wanted);

// A whole binary property list whose top object is a dictionary.
PlistValues read_binary_plist_values(std::string_view bytes, const WantedKeys& wanted);
// The string values directly inside the top-level dictionary.
PlistValues read_xml_plist_values(std::string_view bytes, const WantedKeys& wanted);
// "key" = "value"; pairs with comments.
PlistValues read_strings_table_values(std::string_view text, const WantedKeys& wanted);

// A binary property list whose header and trailer passed the checks.
struct BplistFile {
  std::string_view bytes;
  std::uint8_t offset_size = 0;
  std::uint8_t ref_size = 0;
  std::uint64_t object_count = 0;
  std::uint64_t top_object = 0;
  std::uint64_t table_offset = 0;
};

// Checks the magic and the trailer; none when the file cannot be read as one.
std::optional<BplistFile> open_bplist(std::string_view bytes);

// (key reference, value reference) pairs of a dictionary object, in stored
// order; none when the object is no valid dictionary.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> bplist_dict_entries(const BplistFile& file,
                                                                                        std::uint64_t object);
// An ASCII, UTF-8 or UTF-16 string object as UTF-8 text.
std::optional<std::string> bplist_string(const BplistFile& file, std::uint64_t object);
// The wanted string values of a dictionary object.
PlistValues bplist_dict_strings(const BplistFile& file, std::uint64_t object, const WantedKeys& wanted);

// UTF-16 code units in the given byte order; none for an odd byte count or
// an unpaired surrogate.
std::optional<std::string> decode_utf16_text(std::string_view bytes, bool little_endian);

// XML character and entity references decoded; unknown ones stay as written.
std::string decode_xml_text(std::string_view text);

// Trimmed text, or none when it is empty, an unexpanded build setting
// ("$(...)", "${...}"), or holds U+FFFD or a control character.
std::optional<std::string> clean_plist_text(std::string_view text);

}  // namespace bv::apps
