// The one translation unit that compiles Asio and Beast.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
// Beast's own WebSocket generator is left out; it is defined below.
#define BOOST_BEAST_WEBSOCKET_DETAIL_PRNG_IPP
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>

#include <openssl/rand.h>

#include <cstdint>
#include <random>

// A WebSocket client takes its handshake keys and frame masks from here.
// Beast's generator is a ChaCha20 whose block counter moves on only every
// sixteenth block, so its words come round again: the fifth relay handshake
// sent the first one's key, and masks repeated every sixteen frames. Both
// come from OpenSSL's generator instead.
namespace boost::beast::websocket::detail {

namespace {

std::uint32_t secure_word() {
  std::uint32_t word = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&word), sizeof word) == 1) return word;
  // Beast cannot be told of a failure; the system's source stands in.
  return std::random_device{}();
}

}  // namespace

// Nothing to seed: OpenSSL seeds itself from the system.
std::uint32_t const* prng_seed(std::seed_seq*) {
  static const std::uint32_t none[8] = {};
  return none;
}

generator make_prng(bool) { return &secure_word; }

}  // namespace boost::beast::websocket::detail
