// The shell module's stamp as plain bytes in a section of its own file, so
// that the program can tell whether a module fits before it loads any: once
// loaded, a module has started GTK, GLib and WebKit, which cannot be unloaded
// for another copy in the same process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace bv {

inline constexpr const char* kShellStampSection = ".brimvale_stamp";
inline constexpr std::size_t kShellStampSize = 128;
// Written with its terminating NUL, then the version text and the
// interface version in decimal, each ended by a NUL; zeros fill the rest.
inline constexpr char kShellStampMagic[] = "brimvale-shell-stamp";

using ShellStampBytes = std::array<char, kShellStampSize>;

// Evaluated at compile time in the module; a version text too long for the
// stamp fails the build there.
constexpr ShellStampBytes make_shell_stamp(const char* app_version, std::uint32_t interface_version) {
  ShellStampBytes out{};
  std::size_t at = 0;
  auto put = [&](char c) {
    if (at >= out.size()) throw "shell stamp too long";
    out[at++] = c;
  };
  for (const char* p = kShellStampMagic; *p; ++p) put(*p);
  put('\0');
  for (const char* p = app_version; *p; ++p) put(*p);
  put('\0');
  char digits[10] = {};
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + interface_version % 10);
    interface_version /= 10;
  } while (interface_version != 0);
  while (n > 0) put(digits[--n]);
  put('\0');
  return out;
}

}  // namespace bv
