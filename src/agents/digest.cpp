/*
 * Hashes the bytes in one OpenSSL call and writes each digest byte as two digits, high half first,
 * so 15 becomes "0f".
 */
#include "agents/digest.hpp"

#include <openssl/evp.h>

namespace bv::agents {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int k = 0; k < len; ++k) {
    out += kHex[md[k] >> 4];
    out += kHex[md[k] & 15];
  }
  return out;
}

}  // namespace bv::agents
