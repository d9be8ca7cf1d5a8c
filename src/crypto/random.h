#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ravlin::crypto {

// `n` bytes from the cryptographically secure random source, or an error
// when the source fails.
base::Result<std::string> RandomBytes(size_t n);

// prefix + "_" + 16 lowercase hex digits of 8 secure random bytes. Ends the
// process when the random source fails: an identifier is never guessable.
std::string newID(std::string_view prefix);

}  // namespace ravlin::crypto
