#include "server/commands/custom_screen_commands.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "fs/atomic_write.hpp"
#include "runtime/log.hpp"
#include "server/commands/command.hpp"
#include "server/state/snapshot.hpp"

namespace bv {

namespace {

const ApiError kNoSuchPackage{404, "屏幕包不存在"};

bool is_hidden(const PersistentState& s, const std::string& id) {
  return std::find(s.hiddenCustom.begin(), s.hiddenCustom.end(), id) != s.hiddenCustom.end();
}

// Copies the secrets table, lets `change` edit the copy and, when it reports a
// change, writes the file and then installs the copy: the table lock is never
// held across the write. The caller holds custom_writer.
template <class F>
Status change_secrets(AppState& app, F change) {
  SecretsTable copy;
  {
    std::lock_guard lock(app.custom_secrets.mu);
    copy = app.custom_secrets.value;
  }
  if (!change(copy)) return ok_status();
  if (Status saved = screens::save_secrets(app.secrets_path, copy); !saved) return saved;
  std::lock_guard lock(app.custom_secrets.mu);
  app.custom_secrets.value = std::move(copy);
  return ok_status();
}

}  // namespace

std::optional<json::Json> custom_screen_view(AppState& app, const std::string& id) {
  const bool hidden = is_hidden(app.store->snapshot_state(), id);
  std::lock_guard packs(app.custom_packs.mu);
  auto it = app.custom_packs.value.valid.find(id);
  if (it == app.custom_packs.value.valid.end()) return std::nullopt;
  std::lock_guard secrets(app.custom_secrets.mu);
  return screens::list_custom_screens(it->second, hidden, app.custom_secrets.value);
}

Result<ImportOutcome, std::variant<ListRefusal, ApiError>> import_custom_screen(AppState& app, std::string_view body) {
  using Refusal = std::variant<ListRefusal, ApiError>;
  if (body.size() > screens::kMaxPackageBytes)
    return Refusal{ListRefusal{400, {"屏幕包大小 " + std::to_string(body.size()) + " 字节，超过上限 64 KB"}}};
  // Repeated keys collapse as in a package file, so what is validated is what
  // is stored and read back.
  json::ParseResult parsed = json::parse(body, json::DupKeys::Collapse);
  if (!parsed.ok()) return Refusal{ListRefusal{400, {"屏幕包不是有效的 JSON：" + parsed.error->message()}}};
  json::Json document = std::move(parsed.value);

  ImportOutcome out;
  out.stripped_authorization = screens::strip_authorization_headers(document);
  screens::PackageResult r = screens::validate_screen_package(document);
  if (auto* messages = std::get_if<std::vector<std::string>>(&r)) return Refusal{ListRefusal{400, *messages}};
  ScreenPackage pkg = std::get<ScreenPackage>(std::move(r));
  {
    std::lock_guard writer(app.custom_writer);
    std::optional<std::vector<DataSourceDecl>> previous;
    std::filesystem::path folder;
    {
      std::lock_guard lock(app.custom_packs.mu);
      const CustomPacks& packs = app.custom_packs.value;
      if (auto it = packs.valid.find(pkg.id); it != packs.valid.end()) {
        if (it->second.builtin) return Refusal{ListRefusal{409, {"「" + pkg.id + "」是内置屏幕包，不能覆盖"}}};
        previous = it->second.package.sources;
      }
      folder = packs.folder;
    }
    // Before the package changes: no fetch may pair a new address with a
    // value entered for the old one.
    std::optional<SecretsTable> before_drop;
    auto drop_moved = [&](SecretsTable& secrets) {
      SecretsTable kept = secrets;
      if (!screens::drop_secrets_of_moved_sources(secrets, pkg.id, previous ? &*previous : nullptr, pkg.sources))
        return false;
      before_drop = std::move(kept);
      return true;
    };
    if (Status saved = change_secrets(app, drop_moved); !saved) return Refusal{internal_error(saved.error())};
    if (Status written =
            write_file_atomically(screens::pack_file_path(folder, pkg.id), screens::pack_file_text(document));
        !written) {
      // The old package stays, so its values go back with it. The writers'
      // lock has been held since the drop: nothing else changed the table.
      auto put_back = [&](SecretsTable& secrets) {
        secrets = std::move(*before_drop);
        return true;
      };
      if (before_drop) {
        if (Status restored = change_secrets(app, put_back); !restored)
          log_line("Brimvale 操作失败：" + restored.error().chain());
      }
      return Refusal{internal_error(written.error())};
    }
    out.id = pkg.id;
    out.hosts = screens::package_hosts(pkg.sources);
    std::lock_guard lock(app.custom_packs.mu);
    CustomPacks& packs = app.custom_packs.value;
    packs.invalid.erase(out.id);
    packs.valid.insert_or_assign(out.id, ScreenPack{std::move(pkg), false});
  }
  publish_board(app);
  app.screens_changed.notify();
  return out;
}

ApiResult<std::size_t> delete_custom_screen(AppState& app, const std::string& id) {
  {
    std::lock_guard writer(app.custom_writer);
    bool listed = false;
    std::filesystem::path file;
    {
      std::lock_guard lock(app.custom_packs.mu);
      const CustomPacks& packs = app.custom_packs.value;
      auto valid = packs.valid.find(id);
      if (valid != packs.valid.end() && valid->second.builtin) return ApiError{400, "内置屏幕包不可卸载，可以隐藏"};
      listed = valid != packs.valid.end() || packs.invalid.contains(id);
      // No file is touched for a name that could not be a package id.
      if (!listed && !screens::is_package_id(id)) return kNoSuchPackage;
      file = screens::pack_file_path(packs.folder, id);
    }
    // The file goes first: a failed removal leaves the package installed, so
    // the folder and the table never disagree.
    std::error_code ec;
    const bool removed = std::filesystem::remove(file, ec);
    if (ec) return internal_error(Error("无法删除屏幕包文件：" + ec.message()));
    if (!removed && !listed) return kNoSuchPackage;
    {
      std::lock_guard lock(app.custom_packs.mu);
      app.custom_packs.value.valid.erase(id);
      app.custom_packs.value.invalid.erase(id);
    }
    if (Status saved = change_secrets(app, [&](SecretsTable& secrets) { return secrets.erase(id) > 0; }); !saved)
      return internal_error(saved.error());
  }
  ApiResult<std::size_t> removed = change_state_and_publish(app, [&](PersistentState& s) {
    const std::size_t before = s.screens.size();
    std::erase_if(s.screens,
                  [&](const Screen& sc) { return sc.customId && *sc.customId == id && sc.slot != ScreenSlot::bottom; });
    std::erase(s.hiddenCustom, id);
    return before - s.screens.size();
  });
  if (!removed) return removed;
  app.screens_changed.notify();
  return removed;
}

ApiResult<Unit> set_custom_screen_hidden(AppState& app, const std::string& id, bool hidden) {
  {
    std::lock_guard lock(app.custom_packs.mu);
    if (!app.custom_packs.value.valid.contains(id)) return kNoSuchPackage;
  }
  return change_state_and_publish(app, [&](PersistentState& s) {
    std::erase(s.hiddenCustom, id);
    if (hidden) s.hiddenCustom.push_back(id);
  });
}

ApiResult<std::vector<std::string>> update_custom_screen_secrets(AppState& app, const std::string& id,
                                                                 const json::Json& body) {
  // From the package's sources to the install, so that an import between
  // them cannot move a source to another host under the new value.
  std::lock_guard writer(app.custom_writer);
  std::vector<std::string> http_sources;
  {
    std::lock_guard lock(app.custom_packs.mu);
    auto it = app.custom_packs.value.valid.find(id);
    if (it == app.custom_packs.value.valid.end()) return kNoSuchPackage;
    http_sources = screens::http_source_names(it->second.package);
  }
  if (auto refusal = screens::check_secrets_change(body, http_sources)) return ApiError{400, *refusal};
  std::vector<std::string> names;
  auto apply = [&](SecretsTable& copy) {
    screens::apply_secrets_change(copy, id, body);
    names = screens::secret_names(copy, id);
    return true;
  };
  // Written with only the writers held: fetches and the package list go on
  // reading the table meanwhile, and the file matches it once installed.
  if (Status saved = change_secrets(app, apply); !saved) return internal_error(saved.error());
  return names;
}

}  // namespace bv
