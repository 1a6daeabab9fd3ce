// One icon file rendered as a 32x32 BMP by the image tool of the platform
// table. Blocking.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "runtime/result.hpp"

namespace bv::apps {

// The BMP bytes the tool wrote into a fresh temporary folder, which is
// removed again on every way out. Errors: the folder could not be made, the
// run failed or timed out (8 s), the tool exited non-zero (with its trimmed
// standard error), or its output could not be read. A stop request ends a
// running tool at once.
Result<std::string> extract_icns_bitmap(const std::filesystem::path& icon, std::stop_token stop = {});

}  // namespace bv::apps
