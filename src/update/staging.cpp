#include "update/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/atomic_write.hpp"
#include "fs/file_read.hpp"
#include "json/input.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "runtime/text.hpp"
#include "update/digest.hpp"

namespace bv::json {

template <>
struct RecordSpec<StagedBinary> {
  static constexpr std::string_view name = "StagedBinary";
  static constexpr auto fields =
      std::make_tuple(req("version", &StagedBinary::version), req("stagedPath", &StagedBinary::stagedPath),
                      req("targetExe", &StagedBinary::targetExe), req("sha256", &StagedBinary::sha256),
                      req("size", &StagedBinary::size));
};

}  // namespace bv::json

namespace bv {

namespace {

namespace fs = std::filesystem;

Status io_status(const std::error_code& ec) {
  if (ec) return Error(ec.message());
  return ok_status();
}

}  // namespace

fs::path staged_dir(const fs::path& data_dir) { return data_dir / "ota" / "staged"; }

std::string serialize_staged_binary(const StagedBinary& staged) {
  std::string text;
  json::TextOut out(text, json::Style::Pretty);
  json::emit_record(staged, out);
  return text;
}

Result<StagedBinary> parse_staged_binary(std::string_view text) {
  StagedBinary s;
  if (auto err = json::read_text<json::RecC<StagedBinary>>(text, json::DupKeys::Keep, s, 0)) return Error(err->message);
  return s;
}

bool has_macho_magic(std::string_view b) {
  if (b.size() < 4) return false;
  static constexpr unsigned char kMagics[6][4] = {{0xCA, 0xFE, 0xBA, 0xBE}, {0xBE, 0xBA, 0xFE, 0xCA},
                                                  {0xCE, 0xFA, 0xED, 0xFE}, {0xCF, 0xFA, 0xED, 0xFE},
                                                  {0xFE, 0xED, 0xFA, 0xCE}, {0xFE, 0xED, 0xFA, 0xCF}};
  for (const auto& m : kMagics)
    if (std::equal(m, m + 4, reinterpret_cast<const unsigned char*>(b.data()))) return true;
  return false;
}

Status stage_binary(const fs::path& data_dir, const std::string& version, const fs::path& target_exe,
                    std::string_view bytes) {
  if (has_macho_magic(bytes)) return Error("a Mach-O program cannot be staged on this platform");
  const fs::path dir = staged_dir(data_dir);
  if (auto s = create_private_dirs(dir); !s) return s;
  const fs::path program = dir / "brimvale-panel.new";
  if (auto s = write_file_atomically(program, bytes); !s) return s;
  std::error_code ec;
  fs::permissions(program, fs::perms(0755), fs::perm_options::replace, ec);
  if (auto s = io_status(ec); !s) return s;

  auto back = read_file_as_stream(program);
  if (!back) return back.error();
  const std::string staged_path = program.string(), target = target_exe.string();
  if (!is_valid_utf8(staged_path) || !is_valid_utf8(target)) return Error("path is not valid UTF-8");
  StagedBinary desc{version, staged_path, target, sha256_hex(*back), back->size()};
  return write_file_atomically(dir / "staged.json", serialize_staged_binary(desc) + "\n");
}

Result<bool> install_staged_program(const fs::path& data_dir) {
  const fs::path desc_path = staged_dir(data_dir) / "staged.json";
  std::error_code ec;
  auto st = fs::symlink_status(desc_path, ec);
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return Error(ec.message());
  auto text = read_file_as_stream(desc_path);
  if (!text) return text.error();
  auto staged = parse_staged_binary(*text);
  if (!staged) return Error("staged.json 解析失败", staged.error());

  const fs::path staged_file = staged->stagedPath;
  if (!fs::exists(staged_file, ec)) return Error("暂存的更新文件不存在");
  auto bytes = read_file_as_stream(staged_file);
  if (!bytes) return bytes.error();
  if (bytes->size() != staged->size || !digests_match(sha256_hex(*bytes), staged->sha256))
    return Error("暂存的更新文件校验失败");

  const fs::path target = staged->targetExe;
  const fs::path parent = target.parent_path();
  if (parent.empty()) return Error("目标程序路径缺少父目录");
  TempFile tmp = create_temp_file(parent);
  if (!tmp.fd) return Error("无法在 " + parent.string() + " 创建临时文件", Error(os_error_text(errno)));
  const fs::path& tmp_path = tmp.path;
  Status written = ok_status();
  if (!write_all(tmp.fd.get(), *bytes) || fsync_retrying(tmp.fd.get()) != 0 || ::fchmod(tmp.fd.get(), 0755) != 0)
    written = Error(os_error_text(errno));
  tmp.fd.reset();
  if (!written) {
    ::unlink(tmp_path.c_str());
    return written.error();
  }
  if (::rename(tmp_path.c_str(), target.c_str()) != 0) {
    Error cause(os_error_text(errno));
    ::unlink(tmp_path.c_str());
    return Error("无法替换程序 " + target.string(), cause);
  }
  sync_directory(parent);
  fs::remove(desc_path, ec);
  fs::remove(staged_file, ec);
  return true;
}

}  // namespace bv
