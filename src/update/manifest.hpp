// The update manifest: one published release, its panel files and, per
// platform, the program build with the deltas that lead to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace bv {

// The largest manifest body that is read.
inline constexpr std::size_t kManifestLimit = 2'097'152;

struct UiFileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> asset;
  bool operator==(const UiFileEntry&) const = default;
};

struct PatchEntry {
  std::string fromVersion;
  std::string fromSha256;
  std::string patchSha256;
  std::uint64_t patchSize = 0;
  std::string patchUrl;
  bool operator==(const PatchEntry&) const = default;
};

struct PlatformEntry {
  std::uint64_t fullPackageSize = 0;
  std::string binarySha256;
  std::uint64_t binarySize = 0;
  std::vector<PatchEntry> patches;
  std::optional<std::string> fallbackUrl;
  bool operator==(const PlatformEntry&) const = default;
};

struct OtaManifest {
  std::uint32_t schema = 0;
  std::string version;
  std::string publishedAt;
  std::string notes;
  std::string uiVersion;
  std::string uiBaseUrl;
  std::vector<UiFileEntry> uiFiles;
  std::map<std::string, PlatformEntry> platforms;  // sorted by key
  bool operator==(const OtaManifest&) const = default;
};

// Reads the body as one manifest object: unknown keys ignored, a key given
// twice, a missing required key, a null where no null is allowed, a body
// over kManifestLimit or text after the object fail with
// "OTA 清单 JSON 解析失败" and the reader's message as cause.
Result<OtaManifest> parse_ota_manifest(std::string_view body);

// The checks of every field that later becomes a path, an address or a
// digest, in order; the first failing check's message.
std::optional<std::string> validate_ota_manifest(const OtaManifest& m);

}  // namespace bv
