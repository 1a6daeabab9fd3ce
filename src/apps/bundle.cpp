#include "apps/bundle.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>

#include "apps/platform_tools.hpp"
#include "apps/plist.hpp"
#include "fs/file_read.hpp"
#include "runtime/text.hpp"

namespace bv::apps {

namespace fs = std::filesystem;

namespace {

// Never destroyed, like every table a blocking job may read during exit.
const WantedKeys& localized_keys() {
  static const auto* k = new WantedKeys{"CFBundleDisplayName", "CFBundleName"};
  return *k;
}

// One InfoPlist.strings file in whichever form it was written.
PlistValues read_strings_file(const std::string& b) {
  std::string text;
  if (b.size() >= 8 && b.starts_with("bplist00")) return read_binary_plist_values(b, localized_keys());
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE) {
    auto t = decode_utf16_text(std::string_view(b).substr(2), true);
    if (!t) return {};
    text = std::move(*t);
  } else if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFE && static_cast<unsigned char>(b[1]) == 0xFF) {
    auto t = decode_utf16_text(std::string_view(b).substr(2), false);
    if (!t) return {};
    text = std::move(*t);
  } else {
    std::string_view v = b;
    if (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
    if (!is_valid_utf8(v)) return {};
    text.assign(v);
  }
  std::string_view lead = trim_unicode_space(text);
  if (lead.starts_with("\xEF\xBB\xBF")) lead.remove_prefix(3);
  if (lead.starts_with("<?xml") || lead.starts_with("<plist")) return read_xml_plist_values(text, localized_keys());
  return read_strings_table_values(text, localized_keys());
}

std::optional<std::string> cleaned(const PlistValues& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  return clean_plist_text(it->second);
}

}  // namespace

bool has_app_extension(const fs::path& p) {
  const fs::path ext = p.filename().extension();
  return equal_ignoring_ascii_case(ext.native(), ".app");
}

bool is_app_bundle(const fs::path& p) { return has_app_extension(p) && is_directory_at(p); }

std::pair<std::optional<std::string>, std::optional<std::string>> read_localized_names(const fs::path& resources) {
  std::optional<std::string> display, bundle;
  auto fill = [&](const PlistValues& v) {
    if (!display) display = cleaned(v, "CFBundleDisplayName");
    if (!bundle) bundle = cleaned(v, "CFBundleName");
  };
  for (const char* folder : {"zh-Hans.lproj", "zh_CN.lproj"}) {
    if (display && bundle) break;
    auto bytes = read_whole_file_if_opens(resources / folder / "InfoPlist.strings");
    if (!bytes) continue;
    fill(read_strings_file(*bytes));
  }
  if (display && bundle) return {display, bundle};
  auto bytes = read_whole_file_if_opens(resources / "InfoPlist.loctable");
  if (!bytes) return {display, bundle};
  auto f = open_bplist(*bytes);
  if (!f) return {display, bundle};
  auto top = bplist_dict_entries(*f, f->top_object);
  if (!top) return {display, bundle};
  std::map<std::string, std::uint64_t, std::less<>> langs;
  for (const auto& [kr, vr] : *top) {
    auto k = bplist_string(*f, kr);
    if (k && (*k == "zh_CN" || *k == "zh-Hans_CN" || *k == "zh-Hans" || *k == "zh_Hans")) langs[*k] = vr;
  }
  PlistValues found;
  for (const char* lang : {"zh-Hans", "zh_CN", "zh_Hans", "zh-Hans_CN"}) {
    auto it = langs.find(lang);
    if (it == langs.end()) continue;
    for (auto& [k, v] : bplist_dict_strings(*f, it->second, localized_keys())) found.emplace(k, v);
    if (found.size() >= 2) break;
  }
  fill(found);
  return {display, bundle};
}

std::optional<InstalledApp> read_app_bundle(const fs::path& path, const std::string& source) {
  if (!is_app_bundle(path)) return std::nullopt;
  std::optional<std::string> stem;
  const std::string stem_raw = path.filename().stem().native();
  if (is_valid_utf8(stem_raw)) stem = clean_plist_text(stem_raw);
  const PlistValues info = read_plist_values(path / "Contents" / "Info.plist",
                                             WantedKeys{"CFBundleDisplayName", "CFBundleName", "CFBundleExecutable"});
  const auto display = cleaned(info, "CFBundleDisplayName");
  const auto bundle_name = cleaned(info, "CFBundleName");
  const auto executable = cleaned(info, "CFBundleExecutable");
  const auto localized = read_localized_names(path / "Contents" / "Resources");
  const std::optional<std::string>& loc_display = localized.first;
  const std::optional<std::string>& loc_bundle = localized.second;

  InstalledApp app;
  if (stem) app.name = *stem;
  else if (bundle_name) app.name = *bundle_name;
  else if (display) app.name = *display;
  else return std::nullopt;
  app.displayName = loc_display   ? *loc_display
                    : loc_bundle  ? *loc_bundle
                    : display     ? *display
                    : bundle_name ? *bundle_name
                                  : app.name;
  app.matchApp = bundle_name ? *bundle_name : app.name;
  std::vector<std::string> lowered;
  for (const std::optional<std::string>* c : std::initializer_list<const std::optional<std::string>*>{
           &stem, &display, &bundle_name, &executable, &loc_display, &loc_bundle})
    if (*c) add_alias(app.aliases, lowered, **c);
  app.id = app_id_for(path);
  app.hasIcon = find_app_icns(path);
  app.target = path_text(path);
  app.path = app.target;
  app.source = source;
  return app;
}

void scan_app_directory(const fs::path& folder, const std::string& source, unsigned depth, unsigned limit,
                        std::set<fs::path>& seen, std::vector<InstalledApp>& results) {
  if (depth >= limit) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::pair<fs::path, bool>> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (p.filename().native().starts_with(".")) continue;
    std::error_code tec;
    const bool folder_itself = it->symlink_status(tec).type() == fs::file_type::directory && !tec;
    entries.emplace_back(p, folder_itself);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [p, folder_itself] : entries) {
    if (has_app_extension(p)) {
      if (!is_directory_at(p)) continue;
      const fs::path canon = canonical_or_self(p);
      if (!seen.insert(canon).second) continue;
      if (auto app = read_app_bundle(p, source)) results.push_back(std::move(*app));
    } else if (depth + 1 < limit && folder_itself) {
      scan_app_directory(p, source, depth + 1, limit, seen, results);
    }
  }
}

void scan_app_bundles(std::set<fs::path>& seen, std::vector<InstalledApp>& results) {
  const PlatformTools tools = platform_tools();
  std::vector<std::pair<fs::path, std::string>> roots;
  roots.emplace_back(tools.system_wide_bundles, "user");
  if (const char* home = std::getenv("HOME")) roots.emplace_back(fs::path(home) / "Applications", "user");
  roots.emplace_back(tools.system_bundles, "system");
  for (const auto& [root, source] : roots)
    if (!root.empty() && is_directory_at(root)) scan_app_directory(root, source, 0, 2, seen, results);
  const fs::path& finder = tools.finder_bundle;
  if (!finder.empty() && is_app_bundle(finder) && seen.insert(canonical_or_self(finder)).second)
    if (auto app = read_app_bundle(finder, "system")) results.push_back(std::move(*app));
}

std::optional<std::string> read_bundle_icon_name(const fs::path& bundle) {
  const PlistValues v = read_plist_values(bundle / "Contents" / "Info.plist", WantedKeys{"CFBundleIconFile"});
  return cleaned(v, "CFBundleIconFile");
}

std::optional<fs::path> named_icon_candidate(const fs::path& resources, const std::string& name) {
  const fs::path n(name);
  const fs::path candidate = n.filename().has_extension() ? n : fs::path(name + ".icns");
  if (is_regular_file_at(resources / candidate)) return resources / candidate;
  if (is_regular_file_at(resources / n)) return resources / n;
  return std::nullopt;
}

std::optional<fs::path> first_icns_in_resources(const fs::path& resources) {
  std::error_code ec;
  fs::directory_iterator it(resources, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> kept;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    const std::string name = p.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 ||
        !equal_ignoring_ascii_case(std::string_view(name).substr(dot + 1), "icns"))
      continue;
    if (is_regular_file_at(p)) kept.push_back(p);
  }
  std::stable_sort(kept.begin(), kept.end());
  if (kept.empty()) return std::nullopt;
  return kept.front();
}

bool find_app_icns(const fs::path& bundle) {
  const fs::path resources = bundle / "Contents" / "Resources";
  if (!is_directory_at(resources)) return false;
  if (auto name = read_bundle_icon_name(bundle))
    if (named_icon_candidate(resources, *name)) return true;
  return first_icns_in_resources(resources).has_value();
}

}  // namespace bv::apps
