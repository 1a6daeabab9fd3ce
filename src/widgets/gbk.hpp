// Text decoders for fetched bodies: GBK as the WHATWG Encoding Standard
// defines its decoder (the gb18030 decoder, four-byte forms included), and
// the byte-order-mark choice of the quote service's replies.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// GBK bytes to UTF-8. Never fails: every byte sequence the decoder refuses
// becomes one U+FFFD, and an ASCII byte that ended a bad pair is kept.
std::string gbk_to_utf8(std::string_view bytes);

// UTF-16 (little- or big-endian, no mark) to UTF-8; unpaired surrogates and
// an odd last byte become U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);

// EF BB BF: UTF-8 without the mark (ill-formed parts as U+FFFD); FF FE and
// FE FF: UTF-16 LE and BE without the mark; anything else: GBK.
std::string decode_quote_body(std::string_view bytes);

}  // namespace bv
