/*
 * Holds what application records share: their JSON form, the hash behind their ids, and the
 * ordering and alias rules. app_id_for chains path resolution, UTF-8 text, hash and hex digits,
 * while sorting and alias removal both compare through unicode_lower, so they agree on what
 * differs only in case.
 */
#include "apps/installed_app.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <system_error>

#include "apps/plist.hpp"
#include "json/record.hpp"
#include "runtime/text.hpp"

namespace bv::json {
template <>
struct RecordSpec<bv::apps::InstalledApp> {
  using A = bv::apps::InstalledApp;
  static constexpr std::string_view name = "InstalledApp";
  static constexpr auto fields =
      std::make_tuple(req("id", &A::id), req("name", &A::name), req("displayName", &A::displayName),
                      req("aliases", &A::aliases), req("target", &A::target), req("matchApp", &A::matchApp),
                      req("path", &A::path), req("source", &A::source), req("hasIcon", &A::hasIcon));
};
}  // namespace bv::json

namespace bv::apps {

namespace fs = std::filesystem;

json::Json installed_app_json(const InstalledApp& app) {
  json::WriteCtx w;
  return json::write_record(app, w);
}

// `h` is the running state: passing an earlier result continues that hash, which is how
// icon_set.cpp joins several pieces into one.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t h) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string hex16(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, four bits at a time, so the width stays 16 with leading zeros.
  for (int k = 15; k >= 0; --k, v >>= 4) out[static_cast<std::size_t>(k)] = kDigits[v & 0xF];
  return out;
}

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Resolving links first gives a file and a link to it the same id. A path that cannot be resolved
// is hashed as given.
std::string app_id_for(const fs::path& p) { return hex16(fnv1a64(path_text(canonical_or_self(p)))); }

namespace {

// Created once and kept for the whole run. It makes lowering independent of the process locale,
// and may be null where "C.UTF-8" is not available.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  std::string v = to_valid_utf8(s);
  std::string out;
  out.reserve(v.size());
  locale_t loc = utf8_locale();
  std::size_t i = 0;
  while (i < v.size()) {
    const auto b = static_cast<unsigned char>(v[i]);
    // The lead byte alone gives the length, which relies on the to_valid_utf8 call above. "É" is
    // C3 89: n is 2, and 3 << 6 | 9 gives 0xC9.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < v.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(v[i + k]) & 0x3F);
    i += n;
    if (cp < 0x80) {
      append_utf8(out, static_cast<char32_t>(lower_ascii_char(static_cast<char>(cp))));
    } else if (loc) {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    } else {
      // Without the locale, only ASCII letters are lowered.
      append_utf8(out, cp);
    }
  }
  return out;
}

bool compare_installed_apps(const InstalledApp& a, const InstalledApp& b) {
  const bool au = a.source == "user", bu = b.source == "user";
  if (au != bu) return au;
  const std::string ad = unicode_lower(a.displayName), bd = unicode_lower(b.displayName);
  if (ad != bd) return ad < bd;
  const std::string an = unicode_lower(a.name), bn = unicode_lower(b.name);
  if (an != bn) return an < bn;
  // The raw path breaks remaining ties, so the order does not depend on the input order.
  return a.path < b.path;
}

void add_alias(std::vector<std::string>& aliases, std::vector<std::string>& lowered, const std::string& candidate) {
  std::string low = unicode_lower(candidate);
  // `lowered` mirrors `aliases` entry by entry, so callers must pass the same pair each time.
  if (std::find(lowered.begin(), lowered.end(), low) != lowered.end()) return;
  lowered.push_back(std::move(low));
  aliases.push_back(candidate);
}

}  // namespace bv::apps
