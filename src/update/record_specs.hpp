// How the updater's records are read and written (internal to src/update).
#pragma once

#include <map>

#include "json/record.hpp"
#include "update/manifest.hpp"

namespace bv::json {

// A JSON object of platform key to entry; a key given twice is refused.
struct PlatformMapC {
  using type = std::map<std::string, PlatformEntry>;
  static bool read(const Json& v, type& out, ReadCtx& c);
  template <class Out>
  static void emit(const type& m, Out& out);
};

template <>
struct RecordSpec<UiFileEntry> {
  static constexpr std::string_view name = "UiFileEntry";
  static constexpr auto fields = std::make_tuple(req("path", &UiFileEntry::path), req("size", &UiFileEntry::size),
                                                 req("sha256", &UiFileEntry::sha256),
                                                 opt_dflt("asset", &UiFileEntry::asset).omitted_when_absent());
};

template <>
struct RecordSpec<PatchEntry> {
  static constexpr std::string_view name = "PatchEntry";
  static constexpr auto fields =
      std::make_tuple(dflt("fromVersion", &PatchEntry::fromVersion, [] { return std::string(); }),
                      dflt("fromSha256", &PatchEntry::fromSha256, [] { return std::string(); }),
                      req("patchSha256", &PatchEntry::patchSha256), req("patchSize", &PatchEntry::patchSize),
                      req("patchUrl", &PatchEntry::patchUrl));
};

template <>
struct RecordSpec<PlatformEntry> {
  static constexpr std::string_view name = "PlatformEntry";
  static constexpr auto fields =
      std::make_tuple(dflt("fullPackageSize", &PlatformEntry::fullPackageSize, [] { return std::uint64_t{0}; }),
                      dflt("binarySha256", &PlatformEntry::binarySha256, [] { return std::string(); }),
                      dflt("binarySize", &PlatformEntry::binarySize, [] { return std::uint64_t{0}; }),
                      dflt("patches", &PlatformEntry::patches, [] { return std::vector<PatchEntry>(); }),
                      opt_dflt("fallbackUrl", &PlatformEntry::fallbackUrl));
};

template <>
struct RecordSpec<OtaManifest> {
  static constexpr std::string_view name = "OtaManifest";
  static constexpr auto fields = std::make_tuple(
      req("schema", &OtaManifest::schema), req("version", &OtaManifest::version),
      dflt("publishedAt", &OtaManifest::publishedAt, [] { return std::string(); }),
      dflt("notes", &OtaManifest::notes, [] { return std::string(); }), req("uiVersion", &OtaManifest::uiVersion),
      req("uiBaseUrl", &OtaManifest::uiBaseUrl),
      dflt("uiFiles", &OtaManifest::uiFiles, [] { return std::vector<UiFileEntry>(); }),
      dflt<PlatformMapC>("platforms", &OtaManifest::platforms, [] { return std::map<std::string, PlatformEntry>(); }));
};

inline bool PlatformMapC::read(const Json& v, type& out, ReadCtx& c) {
  if (!v.is_object()) return c.fail(invalid_type(v, "a map"));
  out.clear();
  std::size_t pos = 0;
  for (const auto& [key, val] : v.get_ref<const Json::object_t&>()) {
    c.push_member(pos, key);
    if (out.contains(key)) return c.fail(duplicate_field(key), Spot::Key);
    PlatformEntry e;
    if (!read_record(val, e, c)) return false;
    out.emplace(key, std::move(e));
    c.pop();
    ++pos;
  }
  if (c.is_open(v)) return c.fail_incomplete();
  return true;
}

template <class Out>
void PlatformMapC::emit(const type& m, Out& out) {
  out.begin_object();
  for (const auto& [k, e] : m) {
    out.key(k);
    emit_record(e, out);
  }
  out.end_object();
}

}  // namespace bv::json
