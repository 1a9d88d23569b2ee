#pragma once
// SHA-256, for names derived from values that must not show in them (a cache file name
// made from an address and a key id). The program does not link a crypto library for this.

#include <string>
#include <string_view>

namespace varnelo::platform::digest {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace varnelo::platform::digest
