/*
 * Converts an icon file to a BMP by running an external tool that writes into a private temporary
 * folder, then returns the bytes from memory. The folder belongs to a local TempFolder, so leaving
 * extract_icns_bitmap by any return deletes it.
 */
#include "apps/extract.hpp"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "apps/command.hpp"
#include "apps/platform_tools.hpp"
#include "fs/atomic_write.hpp"
#include "fs/file_read.hpp"
#include "runtime/text.hpp"

namespace bv::apps {

namespace fs = std::filesystem;

namespace {

class TempFolder {
 public:
  static Result<TempFolder> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return Error("无法创建图标临时目录", Error(ec.message()));
    std::string tmpl = (base / "brimvale-icon-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself and creates the folder for this user only, so
    // tmpl holds the real name afterwards.
    if (!::mkdtemp(tmpl.data())) return Error("无法创建图标临时目录", Error(os_error_text(errno)));
    return TempFolder(tmpl);
  }
  // Clearing the source leaves its destructor nothing to delete; otherwise moving the object into
  // the Result would remove the folder still in use.
  TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error is dropped because a destructor must not throw.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

}  // namespace

Result<std::string> extract_icns_bitmap(const fs::path& icon, std::stop_token stop) {
  auto dir = TempFolder::make();
  if (!dir) return dir.error();
  const fs::path out = dir->path() / "icon.bmp";
  const auto tool = platform_tools().image_tool;
  if (!tool) return Error("sips 转换失败：" + std::string("no image tool"));
  auto run = run_command_with_timeout({tool->string(), "-s", "format", "bmp", "--resampleHeightWidth", "32", "32",
                                       icon.string(), "--out", out.string()},
                                      std::chrono::seconds(8), std::move(stop));
  if (!run) return run.error();
  if (!run->success()) return Error("sips 转换失败：" + std::string(trim_unicode_space(to_valid_utf8(run->err))));
  auto bytes = read_whole_file(out);
  if (!bytes) {
    if (bytes.error().opened) throw_stream_read_failure(bytes.error());
    return Error("无法读取 sips 生成的 BMP", Error(bytes.error().text));
  }
  return std::move(*bytes);
}

}  // namespace bv::apps
