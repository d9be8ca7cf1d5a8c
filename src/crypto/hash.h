#pragma once

#include <string>
#include <string_view>

namespace ravlin::crypto {

// The 64 lowercase hexadecimal digits of the SHA-256 digest of `text`'s bytes.
std::string SHA256Hex(std::string_view text);

// Lowercase hexadecimal digits of `bytes`, two per byte, in byte order.
std::string HexEncode(std::string_view bytes);

}  // namespace ravlin::crypto
