// The file entry point of the property-list readers: Info.plist in either
// form, with the platform's converter as the fallback for binary files.
#include "apps/command.hpp"
#include "apps/platform_tools.hpp"
#include "apps/plist.hpp"
#include "fs/file_read.hpp"

namespace bv::apps {

PlistValues read_plist_values(const std::filesystem::path& path, const WantedKeys& wanted) {
  auto read = read_whole_file(path);
  if (!read) return {};
  const std::string& bytes = *read;
  if (bytes.size() >= 8 && std::string_view(bytes).substr(0, 8) == std::string_view("bplist00")) {
    PlistValues v = read_binary_plist_values(bytes, wanted);
    if (!v.empty()) return v;
    const auto tool = platform_tools().plutil;
    if (!tool) return {};
    auto run = run_command_with_timeout({tool->string(), "-convert", "xml1", "-o", "-", path.string()},
                                        std::chrono::seconds(4));
    if (!run || !run->success()) return {};
    return read_xml_plist_values(run->out, wanted);
  }
  return read_xml_plist_values(bytes, wanted);
}

}  // namespace bv::apps
