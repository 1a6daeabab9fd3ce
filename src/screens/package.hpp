// Screen packages: the document format, its validated record and the
// validation that every package passes before it is used, whatever its origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace bv::screens {

// Largest package text, and largest compact form of a parsed package.
inline constexpr std::size_t kMaxPackageBytes = 65536;
inline constexpr std::size_t kMaxMessages = 32;
inline constexpr std::size_t kMaxSources = 4;
inline constexpr std::string_view kPackageFormat = "brimvale.screen/1";

enum class DataSourceKind : std::uint8_t {
  system,
  todos,
  codex,
  clock,
  agents,
  weather,
  stocks,
  pomodoro,
  countdown,
  retro_clock,
  news,
  world_time,
  http
};
std::string_view data_source_kind_word(DataSourceKind k);
std::optional<DataSourceKind> data_source_kind_from_word(std::string_view word);

struct DataSourceDecl {
  DataSourceDecl() = default;
  DataSourceDecl(std::string n, DataSourceKind k) : name(std::move(n)), kind(k) {}

  std::string name;
  DataSourceKind kind = DataSourceKind::system;
  // Only for http sources.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // as written, in document order
  std::uint64_t intervalSecs = 0;
};

// A package that passed validation.
struct ScreenPackage {
  std::string id;
  std::string name;
  std::string author;
  std::string version;
  std::string description;
  std::vector<std::string> tags;
  std::vector<DataSourceDecl> sources;
  json::Json document;  // the whole document as validated
  double widthM = 0.0;
  double heightM = 0.0;
};

// State shared by the checks of one package. Messages past the cap are
// dropped without notice, and are not even formatted.
class ValidationContext {
 public:
  bool full() const { return messages.size() >= kMaxMessages; }
  template <class... Parts>
  void add(const Parts&... parts) {
    if (full()) return;
    std::string m;
    (m.append(std::string_view(parts)), ...);
    messages.push_back(std::move(m));
  }

  std::vector<std::string> messages;
  std::size_t node_count = 0;
  std::set<std::string, std::less<>> declared_sources;
};

// Never an empty list of messages on failure.
using PackageResult = std::variant<ScreenPackage, std::vector<std::string>>;

// Raw file bytes: size, UTF-8 and JSON checks, then validate_screen_package.
PackageResult parse_screen_package(std::string_view bytes);
// A stored package file: as parse_screen_package, except that the size limit
// is taken on the compact form, as at import; the file itself is indented.
PackageResult parse_package_file(std::string_view bytes);
// An already parsed document.
PackageResult validate_screen_package(const json::Json& document);

// The string rules of one top-level text field. Returns the string whenever
// the value is a string, even if a message was recorded.
std::optional<std::string> check_string_field(ValidationContext& ctx, const json::Json& object, std::string_view key,
                                              bool required, std::size_t max_chars);
// A size dimension within inclusive bounds, given with their shortest texts
// for the message; 0 after recording a message.
double check_size_dimension(ValidationContext& ctx, const json::Json& size, std::string_view key, double lo, double hi,
                            std::string_view lo_text, std::string_view hi_text);

// 3 to 40 bytes of a-z, 0-9 and '-'.
bool is_package_id(std::string_view id);
// Three dot-separated numbers, optional pre-release and build parts.
bool is_semantic_version(std::string_view v);
// An ASCII letter, then letters, digits or '_', at most 24 bytes, not "item".
bool is_source_name(std::string_view name);

// Member lookup in an object value; null when absent or not an object.
const json::Json* member(const json::Json& object, std::string_view key);

}  // namespace bv::screens
