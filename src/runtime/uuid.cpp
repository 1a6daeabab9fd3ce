/*
 * Fills 16 bytes from the system generator, forces the version and variant bits, and formats them
 * as text, passing a generator failure up as an Error.
 */
#include "runtime/uuid.hpp"

#include <sys/random.h>

#include <cerrno>

#include "fs/atomic_write.hpp"

namespace bv {

UuidBytes shape_uuid_v4(UuidBytes b) {
  // Byte 6 keeps its low four bits and byte 8 its low six: FF becomes 4F and BF respectively.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return b;
}

Result<UuidBytes> random_uuid_v4_bytes() {
  UuidBytes b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("无法生成随机标识：" + os_error_text(errno));
    }
    // getrandom may return fewer bytes than asked, so the loop resumes after those received.
    got += static_cast<std::size_t>(n);
  }
  return shape_uuid_v4(b);
}

std::string uuid_text(const UuidBytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t k = 0; k < b.size(); ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    out += kHex[b[k] >> 4];
    out += kHex[b[k] & 0xF];
  }
  return out;
}

Result<std::string> new_uuid_v4() {
  Result<UuidBytes> b = random_uuid_v4_bytes();
  if (!b) return b.error();
  return uuid_text(*b);
}

}  // namespace bv
