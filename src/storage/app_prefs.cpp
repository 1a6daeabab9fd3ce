#include "storage/app_prefs.hpp"

#include "fs/atomic_write.hpp"
#include "fs/file_read.hpp"
#include "json/input.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace bv::json {

// Both keys optional; the positional form holds at most two strings.
template <>
struct RecordSpec<bv::AppPrefs> {
  using T = bv::AppPrefs;
  static constexpr std::string_view name = "AppPrefs";
  static constexpr auto fields = std::make_tuple(dflt("theme", &T::theme), dflt("locale", &T::locale));
};

}  // namespace bv::json

namespace bv {

namespace {

constexpr const char* kFile = "app-prefs.json";

}  // namespace

AppPrefs default_app_prefs() { return AppPrefs{}; }

AppPrefs load_app_prefs(const std::filesystem::path& data_dir) {
  // A failed read once open ends the text, as a stream read does.
  auto text = read_file(data_dir / kFile, FileReadOptions{.failure_ends_text = true});
  if (!text) return default_app_prefs();
  AppPrefs prefs;
  // The parser refuses text that is not UTF-8; a repeated key fails the read.
  if (json::read_text<json::RecC<AppPrefs>>(*text, json::DupKeys::Keep, prefs, 0)) return default_app_prefs();
  if (!is_supported_theme(prefs.theme)) prefs.theme = "system";
  if (!is_supported_locale(prefs.locale)) prefs.locale = "system";
  return prefs;
}

Status save_app_prefs(const std::filesystem::path& data_dir, const AppPrefs& prefs) {
  std::string bytes;
  bytes.reserve(128);
  {
    json::TextOut out(bytes, json::Style::Pretty);
    json::emit_record(prefs, out);
  }
  bytes += '\n';
  return write_file_atomically(data_dir / kFile, bytes);
}

}  // namespace bv
