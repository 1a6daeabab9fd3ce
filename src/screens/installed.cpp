/*
 * Builds the table of installed screen packs and answers questions about it for the rest of the
 * server. load_screen_packs enters the built-in packs first and then the files of the packs
 * folder, sorting each file into valid or invalid by its name without the extension.
 * list_custom_screens and invalid_pack_record turn the two kinds of entry into JSON records of the
 * same shape. The remaining functions deal with what belongs to a package: its file name and text,
 * its hosts, its credentials and the stored secrets, which are pruned against a table that has
 * already been loaded.
 */
#include "screens/installed.hpp"

#include <system_error>

#include "fs/atomic_write.hpp"
#include "fs/file_read.hpp"
#include "json/write.hpp"
#include "net/url_check.hpp"
#include "runtime/text.hpp"
#include "screens/builtin_packs.hpp"

namespace bv::screens {

namespace {

// Must agree with the test in the fetch code, so that the headers removed from a document are the
// ones a request would leave out.
bool is_authorization(std::string_view name) { return equal_ignoring_ascii_case(name, "authorization"); }

// Puts the separator between messages only: one message comes back unchanged and an empty list
// gives an empty string.
std::string join_messages(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += "；";
    out += m;
  }
  return out;
}

json::Json string_array(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json::Json a = json::Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

}  // namespace

// Reverse of the name split in load_screen_packs, where the file name less its extension is the
// id. The id goes in as it stands, so it should have passed is_package_id or come from a loaded
// package.
std::filesystem::path pack_file_path(const std::filesystem::path& folder, std::string_view id) {
  return folder / (std::string(id) + std::string(kPackExtension));
}

// The text form of a pack file: indented JSON that ends with a line break.
std::string pack_file_text(const json::Json& document) {
  std::string text = json::write(document, json::Style::Pretty);
  text += '\n';
  return text;
}

// Fails as a whole only when the folder cannot be made or a built-in pack does not parse. A bad
// imported file costs just that one pack, which lands in invalid together with its messages.
Result<CustomPacks> load_screen_packs(const std::filesystem::path& data_dir) {
  CustomPacks packs;
  packs.folder = data_dir / kPacksFolder;
  // Done before the scan, so that on a first run there is an empty folder to list.
  if (auto made = create_private_dirs(packs.folder); !made) return made.error();

  // Built-in packs must go in before the folder is read: the loop below recognises their ids by
  // finding them in the table.
  for (const BuiltinPack& b : builtin_packs()) {
    PackageResult r = parse_screen_package(b.text);
    if (auto* messages = std::get_if<std::vector<std::string>>(&r))
      return Error("内置屏幕包 " + std::string(b.id) + " 无效：" + join_messages(*messages));
    ScreenPackage pkg = std::get<ScreenPackage>(std::move(r));
    // The id is copied out first because pkg is moved from in the next statement, and the order in
    // which call arguments are evaluated is not fixed.
    std::string id = pkg.id;
    // emplace leaves an existing entry alone, so if two built-in texts had the same id the first
    // would stay.
    packs.valid.emplace(std::move(id), ScreenPack{std::move(pkg), true});
  }

  std::error_code ec;
  // The error_code forms are used so that a failed open or step ends the loop instead of throwing.
  // Packs read before a failed step remain in the table.
  std::filesystem::directory_iterator it(packs.folder, ec), end;
  // An unlistable folder only means no imported packs.
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& file = it->path();
    const std::string name = file.filename().string();
    // The extension is what follows the last '.', and a leading '.' alone starts no extension.
    std::size_t dot = name.rfind('.');
    // The comparison includes the dot and respects case. With rfind only the last dot counts, so a
    // name "a.b" followed by the extension has the stem "a.b", while a name made of the extension
    // alone has its dot at 0 and is skipped.
    if (dot == std::string::npos || dot == 0 || name.substr(dot) != kPackExtension) continue;
    const std::string stem = name.substr(0, dot);
    // The stem becomes a table key and later a JSON string, which has to be UTF-8. Such a file is
    // passed over without an entry in invalid.
    if (!is_valid_utf8(stem)) continue;
    // A file cannot replace a built-in pack. It is skipped before it is read, so it is not listed
    // as invalid either.
    if (auto found = packs.valid.find(stem); found != packs.valid.end() && found->second.builtin) continue;

    auto bytes = read_whole_file(file);
    if (!bytes) {
      // The stem is the key because nothing else is known about a file that could not be read.
      packs.invalid[stem] = {"无法读取：" + bytes.error().text};
      continue;
    }
    PackageResult r = parse_package_file(*bytes);
    if (auto* messages = std::get_if<std::vector<std::string>>(&r)) {
      packs.invalid[stem] = std::move(*messages);
      continue;
    }
    ScreenPackage pkg = std::get<ScreenPackage>(std::move(r));
    // Other code finds the file again through pack_file_path(id), which works only if name and id
    // agree. A copy saved under the stem "weather2" that still says id "weather" goes to invalid
    // as "weather2" and leaves the entry for "weather" untouched.
    if (pkg.id != stem) {
      packs.invalid[stem] = {"文件名与 id「" + pkg.id + "」不一致"};
      continue;
    }
    packs.valid.emplace(stem, ScreenPack{std::move(pkg), false});
  }
  return packs;
}

// Edits the document in place and tells whether an Authorization header was taken out. It makes no
// assumption that the document is a valid package: any part that is not an object where one is
// expected is left as it is.
bool strip_authorization_headers(json::Json& document) {
  if (!document.is_object()) return false;
  auto sources = document.find("sources");
  if (sources == document.end() || !sources->is_object()) return false;
  bool removed = false;
  for (auto& [name, source] : sources->items()) {
    (void)name;
    if (!source.is_object()) continue;
    auto headers = source.find("headers");
    if (headers == source.end() || !headers->is_object()) continue;
    auto& members = headers->get_ref<json::Json::object_t&>();
    // The headers are rebuilt, not erased during the walk, which keeps the order of the others and
    // catches several spellings in one object. {"Accept", "AUTHORIZATION", "authorization"}
    // becomes {"Accept"}.
    json::Json kept = json::Json::object();
    for (auto& [k, v] : members) {
      if (is_authorization(k)) {
        removed = true;
      } else {
        // The value is moved out of the old object, so that object must be replaced or erased
        // below even when no header was removed.
        json::append_member(kept, k, std::move(v));
      }
    }
    // The member disappears when nothing is left in it. This also applies to one that was empty
    // from the start, in which case the result can still be false.
    if (kept.empty()) {
      // Erasing ends the life of what headers and members refer to, so neither may be used after
      // this point.
      source.erase("headers");
    } else {
      *headers = std::move(kept);
    }
  }
  return removed;
}

// Gives each host once, in the order of first appearance: sources on hosts A, B and A yield A, B.
// A linear search is used because sorting or a set would lose that order.
std::vector<std::string> package_hosts(const std::vector<DataSourceDecl>& sources) {
  std::vector<std::string> hosts;
  for (const auto& s : sources) {
    if (s.kind != DataSourceKind::http) continue;
    auto parsed = parse_http_url_host(s.url);
    // A URL that does not parse adds no host and raises no error; the source itself still appears
    // in the record.
    if (!parsed) continue;
    bool seen = false;
    for (const auto& h : hosts) seen |= h == parsed->host;
    if (!seen) hosts.emplace_back(parsed->host);
  }
  return hosts;
}

// Erases the stored values of packages that are gone and returns whether anything was erased, so
// the caller can tell if the table changed. It needs the result of load_screen_packs: with an
// unfilled table, every entry would be decided by the file check alone.
bool drop_secrets_without_package(SecretsTable& table, const CustomPacks& packs) {
  return std::erase_if(table, [&](const auto& entry) {
           const std::string& id = entry.first;
           // A package in invalid keeps its secrets, so they are still there once its file has
           // been repaired.
           if (packs.valid.contains(id) || packs.invalid.contains(id)) return false;
           // Such an id cannot belong to a package, and testing it here keeps it from being built
           // into a path below.
           if (!is_package_id(id)) return true;
           // A file the folder listing missed still stands for its package;
           // only a file known to be absent lets the values go.
           std::error_code ec;
           // symlink_status looks at the link itself, so a link with a missing target still counts
           // as present. An error such as denied access gives a type other than not_found, and the
           // values stay.
           return std::filesystem::symlink_status(pack_file_path(packs.folder, id), ec).type() ==
                  std::filesystem::file_type::not_found;
         }) > 0;
}

// Names come in declaration order; a package without http sources gives an empty list.
std::vector<std::string> http_source_names(const ScreenPackage& package) {
  std::vector<std::string> names;
  for (const auto& s : package.sources)
    if (s.kind == DataSourceKind::http) names.push_back(s.name);
  return names;
}

// Makes the record of one valid pack. Its members match those of invalid_pack_record in name and
// order, so a member added to one has to be added to the other. The hidden state is not part of
// the pack and is passed in by the caller.
json::Json list_custom_screens(const ScreenPack& pack, bool hidden, const SecretsTable& secrets) {
  const ScreenPackage& p = pack.package;
  json::Json sources = json::Json::array();
  for (const auto& s : p.sources) {
    json::Json o = json::Json::object();
    json::append_member(o, "name", s.name);
    json::append_member(o, "type", std::string(data_source_kind_word(s.kind)));
    // Only http sources carry a url and an interval in the record; for the other kinds both
    // members are absent, not null.
    if (s.kind == DataSourceKind::http) {
      json::append_member(o, "url", s.url);
      json::append_member(o, "intervalSecs", s.intervalSecs);
    }
    sources.push_back(std::move(o));
  }
  // Only names of sources the package declares, never a value.
  std::vector<std::string> with_secret;
  // The result follows the order of secret_names. A stored name whose source is no longer declared
  // is left out, which can happen after a package was replaced by one with other sources.
  for (const auto& name : secret_names(secrets, p.id))
    for (const auto& s : p.sources)
      if (s.name == name) {
        with_secret.push_back(name);
        // Stops at the first match, so a name is listed once for each time secret_names gives it.
        break;
      }

  json::Json size = json::Json::object();
  json::append_member(size, "widthM", p.widthM);
  json::append_member(size, "heightM", p.heightM);

  json::Json r = json::Json::object();
  json::append_member(r, "id", p.id);
  json::append_member(r, "name", p.name);
  json::append_member(r, "author", p.author);
  json::append_member(r, "version", p.version);
  json::append_member(r, "description", p.description);
  json::append_member(r, "tags", string_array(p.tags));
  json::append_member(r, "size", std::move(size));
  json::append_member(r, "sources", std::move(sources));
  json::append_member(r, "hosts", string_array(package_hosts(p.sources)));
  json::append_member(r, "builtin", pack.builtin);
  json::append_member(r, "hidden", hidden);
  json::append_member(r, "valid", true);
  json::append_member(r, "errors", json::Json::array());
  json::append_member(r, "secrets", string_array(with_secret));
  return r;
}

// Makes the record for an entry of invalid, where only the stem and the messages are kept. The
// stem serves as both id and name, and the other texts and lists stay empty.
json::Json invalid_pack_record(const std::string& stem, const std::vector<std::string>& messages) {
  json::Json r = json::Json::object();
  json::append_member(r, "id", stem);
  json::append_member(r, "name", stem);
  json::append_member(r, "author", "");
  json::append_member(r, "version", "");
  json::append_member(r, "description", "");
  json::append_member(r, "tags", json::Json::array());
  // size is null here but an object in a valid record, so a reader has to look at valid before
  // using the width or height.
  json::append_member(r, "size", nullptr);
  json::append_member(r, "sources", json::Json::array());
  json::append_member(r, "hosts", json::Json::array());
  json::append_member(r, "builtin", false);
  json::append_member(r, "hidden", false);
  json::append_member(r, "valid", false);
  json::append_member(r, "errors", string_array(messages));
  json::append_member(r, "secrets", json::Json::array());
  return r;
}

}  // namespace bv::screens
