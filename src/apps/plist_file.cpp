// The file entry point of the property-list readers: Info.plist in either
// form, with the platform's converter as the fallback for binary files.
#include <fstream>
#include <iterator>

#include "apps/command.hpp"
#include "apps/platform_tools.hpp"
#include "apps/plist.hpp"

namespace bv::apps {

namespace {

bool read_whole_file(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

PlistValues read_plist_values(const std::filesystem::path& path, const WantedKeys& wanted) {
  std::string bytes;
  if (!read_whole_file(path, bytes)) return {};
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
