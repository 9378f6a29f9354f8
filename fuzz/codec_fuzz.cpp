// The codec's four calls on any input and limit: never a byte past the limit (guard bytes), -1
// exactly when the limit is too small, and the padded text as OpenSSL writes it.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <vector>

#include "base64.h"

namespace {

constexpr size_t GUARD = 16;

void check(bool ok) {
  if (!ok) {
    abort();
  }
}

template <typename T> void untouched(const std::vector<T> &out, int limit) {
  for (size_t i = static_cast<size_t>(limit); i < out.size(); i++) {
    check(out[i] == static_cast<T>('#'));
  }
}

bool alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const int limit = (data[0] | data[1] << 8) & 0x3FF;
  data += 2;
  size -= 2;
  const int n = static_cast<int>(size);

  // Encoders, against OpenSSL's padded text.
  std::vector<unsigned char> expected(4 * (size / 3 + 1) + 1);
  const int elength = EVP_EncodeBlock(expected.data(), data, n);
  std::vector<char> out(static_cast<size_t>(limit) + GUARD, '#');
  int r = bin_to_b64(data, n, out.data(), limit);
  untouched(out, limit);
  if (elength + 1 <= limit) {
    check(r == elength && memcmp(out.data(), expected.data(), static_cast<size_t>(r) + 1) == 0);
  } else {
    check(r == -1);
  }
  int unpadded = elength;
  while (unpadded > 0 && expected[static_cast<size_t>(unpadded) - 1] == '=') {
    unpadded--;
  }
  std::fill(out.begin(), out.end(), '#');
  r = bin_to_b64_nopad(data, n, out.data(), limit);
  untouched(out, limit);
  if (unpadded + 1 <= limit) {
    check(r == unpadded && memcmp(out.data(), expected.data(), static_cast<size_t>(r)) == 0 &&
          out[static_cast<size_t>(r)] == '\0');
  } else {
    check(r == -1);
  }

  // Decoders: OpenSSL's padded text decodes back to the bytes; any text stays within the limit.
  std::vector<uint8_t> bytes(static_cast<size_t>(limit) + GUARD, '#');
  r = b64_to_bin(reinterpret_cast<const char *>(expected.data()), elength, bytes.data(), limit);
  untouched(bytes, limit);
  check(r == (n <= limit ? n : -1));
  if (r > 0) {
    check(memcmp(bytes.data(), data, size) == 0);
  }
  const auto *text = reinterpret_cast<const char *>(data);
  for (auto decode : {b64_to_bin, b64_to_bin_nopad}) {
    std::fill(bytes.begin(), bytes.end(), '#');
    r = decode(text, n, bytes.data(), limit);
    untouched(bytes, limit);
    check(r >= -1 && r <= limit);
    const bool clean = std::all_of(text, text + size, alphabet);
    if (clean && n % 4 != 1 && 3 * (n / 4) + (n % 4 == 0 ? 0 : n % 4 - 1) <= limit) {
      check(r == 3 * (n / 4) + (n % 4 == 0 ? 0 : n % 4 - 1));
    }
  }
  return 0;
}
