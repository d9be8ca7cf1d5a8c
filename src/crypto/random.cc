/*
 * Draws random bytes from OpenSSL and builds identifiers from them. RandomBytes returns a failure
 * to its caller, while newID, which has no error to return, aborts.
 */
#include "crypto/random.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "crypto/hash.h"

namespace ravlin::crypto {

base::Result<std::string> RandomBytes(size_t n) {
  std::string buf(n, '\0');
  // Only 1 means success; otherwise the buffer is discarded and OpenSSL's queued error supplies
  // the message.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), int(n)) != 1) {
    char msg[256];
    ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
    return base::Error(std::string("random source failed: ") + msg);
  }
  return buf;
}

std::string newID(std::string_view prefix) {
  base::Result<std::string> bytes = RandomBytes(8);
  if (!bytes.ok()) {
    std::fprintf(stderr, "newID: %s\n", bytes.error().message().c_str());
    std::abort();
  }
  std::string id(prefix);
  id.push_back('_');
  id += HexEncode(*bytes);
  return id;
}

}  // namespace ravlin::crypto
