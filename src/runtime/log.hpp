// The program's diagnostic lines on standard error.
#pragma once

#include <string>

namespace bv {

// Writes one line to stderr in one write, so lines from concurrent threads
// never interleave.
void log_line(const std::string& line);

}  // namespace bv
