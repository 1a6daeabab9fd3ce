/*
 * Gives the updater its digests and random names. Digests are produced in lower case but compared
 * without regard to case, so a manifest may write them either way.
 */
#include "update/digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <random>
#include <stdexcept>

#include "runtime/text.hpp"
#include "runtime/uuid.hpp"

namespace bv {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Throws when OpenSSL fails instead of returning an empty text, so callers need a handler; the
// apply task has one.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> md{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len != md.size())
    throw std::runtime_error("SHA-256 failed");
  std::string out;
  out.reserve(64);
  for (unsigned char b : md) {
    // The high half of the byte comes first: 0x3f becomes "3" and then "f".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

bool digests_match(std::string_view a, std::string_view b) { return equal_ignoring_ascii_case(a, b); }

std::string random_uuid_v4() {
  if (Result<std::string> id = new_uuid_v4()) return std::move(id).value();
  // A name only has to differ from its neighbours: without the system's
  // generator, a weaker source still serves.
  UuidBytes b{};
  std::random_device rd;
  // Each draw keeps only its low eight bits, so sixteen draws fill the UUID.
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  return uuid_text(shape_uuid_v4(b));
}

}  // namespace bv
