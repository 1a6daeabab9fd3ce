#include "screens/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "fs/atomic_write.hpp"
#include "fs/descriptor.hpp"
#include "fs/file_read.hpp"
#include "json/write.hpp"
#include "net/url_check.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace bv::screens {

namespace {

// A file that group or others may read is made 0600 before anything else:
// each save writes it so, but one written by hand or by an older copy stays
// readable by every user until then. Through the descriptor, never a link.
void make_private(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
  if (::fchmod(fd.get(), 0600) != 0) log_line("Brimvale 操作失败：" + path.string() + ": " + os_error_text(errno));
}

}  // namespace

Result<SecretsTable> load_custom_secrets(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kSecretsFile;
  make_private(path);
  auto text = read_whole_file(path);
  if (!text) {
    if (text.error().err == ENOENT) return SecretsTable{};
    return Error(path.string() + ": " + text.error().text);
  }
  const std::string cannot_read = "无法读取 " + path.string();
  json::ParseResult parsed = json::parse(*text, json::DupKeys::Collapse);
  if (!parsed.ok()) return Error(cannot_read, Error(parsed.error->message()));
  if (!parsed.value.is_object()) return Error(cannot_read, Error("expected an object"));
  SecretsTable table;
  for (const auto& [id, sources] : parsed.value.items()) {
    if (!sources.is_object()) return Error(cannot_read, Error(id + ": expected an object"));
    auto& entry = table[id];
    for (const auto& [name, value] : sources.items()) {
      if (!value.is_string()) return Error(cannot_read, Error(id + "." + name + ": expected a string"));
      entry[name] = value.get<std::string>();
    }
  }
  return table;
}

std::string secrets_file_text(const SecretsTable& table) {
  json::Json doc = json::Json::object();
  for (const auto& [id, sources] : table) {
    json::Json entry = json::Json::object();
    for (const auto& [name, value] : sources) json::append_member(entry, name, value);
    json::append_member(doc, id, std::move(entry));
  }
  std::string text = json::write(doc, json::Style::Pretty);
  text += '\n';
  return text;
}

Status save_secrets(const std::filesystem::path& path, const SecretsTable& table) {
  if (auto written = write_file_atomically(path, secrets_file_text(table)); !written) return written.error();
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return Error(path.string() + ": " + ec.message());
  return ok_status();
}

std::vector<std::string> secret_names(const SecretsTable& table, std::string_view package_id) {
  std::vector<std::string> out;
  auto it = table.find(std::string(package_id));
  if (it != table.end())
    for (const auto& [name, value] : it->second) out.push_back(name);
  return out;
}

std::optional<std::string> find_secret(const SecretsTable& table, std::string_view package_id,
                                       std::string_view source) {
  auto it = table.find(std::string(package_id));
  if (it == table.end()) return std::nullopt;
  auto s = it->second.find(std::string(source));
  if (s == it->second.end()) return std::nullopt;
  return s->second;
}

std::optional<std::string> check_secrets_change(const json::Json& body, const std::vector<std::string>& http_sources) {
  if (!body.is_object()) return std::string("请求体必须是 JSON 对象");
  for (const auto& [name, value] : body.get_ref<const json::Json::object_t&>()) {
    if (std::find(http_sources.begin(), http_sources.end(), name) == http_sources.end())
      return "「" + name + "」不是该屏幕包的 http 数据源";
    bool ok = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().size() <= kMaxSecretBytes &&
                                  !has_control_char(value.get_ref<const std::string&>()));
    if (!ok) return "数据源「" + name + "」的 Authorization 必须是不含换行的字符串（≤ 1024 字节）或 null";
  }
  return std::nullopt;
}

void apply_secrets_change(SecretsTable& table, const std::string& package_id, const json::Json& body) {
  auto& entry = table[package_id];
  for (const auto& [name, value] : body.get_ref<const json::Json::object_t&>()) {
    std::string_view text = value.is_string() ? trim_unicode_space(value.get_ref<const std::string&>()) : "";
    if (text.empty()) {
      entry.erase(name);
    } else {
      entry[name] = std::string(text);
    }
  }
  if (entry.empty()) table.erase(package_id);
}

namespace {

const DataSourceDecl* http_source(const std::vector<DataSourceDecl>& sources, std::string_view name) {
  for (const auto& s : sources)
    if (s.kind == DataSourceKind::http && s.name == name) return &s;
  return nullptr;
}

}  // namespace

std::optional<std::string> secret_for_fetch(const SecretsTable& table, std::string_view package_id,
                                            const std::vector<DataSourceDecl>* current, std::string_view source,
                                            std::string_view url) {
  const DataSourceDecl* now = current ? http_source(*current, source) : nullptr;
  if (!now || !same_origin(now->url, url)) return std::nullopt;
  return find_secret(table, package_id, source);
}

bool drop_secrets_of_moved_sources(SecretsTable& table, const std::string& package_id,
                                   const std::vector<DataSourceDecl>* previous,
                                   const std::vector<DataSourceDecl>& next) {
  auto entry = table.find(package_id);
  if (entry == table.end()) return false;
  const std::size_t before = entry->second.size();
  std::erase_if(entry->second, [&](const auto& stored) {
    const DataSourceDecl* was = previous ? http_source(*previous, stored.first) : nullptr;
    const DataSourceDecl* now = http_source(next, stored.first);
    return !was || !now || !same_origin(was->url, now->url);
  });
  const bool dropped = entry->second.size() != before;
  if (entry->second.empty()) table.erase(entry);
  return dropped;
}

}  // namespace bv::screens
