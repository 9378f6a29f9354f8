// Base64 conversions. The alphabet is computed by ranges rather than looked up in a table.

#include "base64.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char code_62 = '+';
const char code_63 = '/';
const char code_pad = '=';

constexpr uint8_t NOT_A_CODE = 0xFF;

// Reached only through a negative size, which no caller of the codec should pass.
[[noreturn]] void critical(unsigned line) {
  fprintf(stderr, "\nCRITICAL file:%s line:%u msg:%s\n", __FILE__, line,
          "switch default that should not be possible");
  exit(1);
}

// The alphabet by ranges, without branches, so that a loop of these compiles to vector
// compares and adds: "A" is the base, and each range boundary passed shifts it.
char code_to_char(uint8_t code) {
  // The encoders only form six-bit codes, so this never fires for them.
  if (code > 63) {
    exit(1);
  }
  // Byte arithmetic, wrapping where a shift is negative: the result is always below 128. A
  // condition becomes a mask of all ones or none, so no branch is left.
  const uint8_t c = code;
  const auto when = [](bool passed, int shift) {
    return static_cast<uint8_t>(static_cast<uint8_t>(-static_cast<int>(passed)) &
                                static_cast<uint8_t>(shift));
  };
  return static_cast<char>(static_cast<uint8_t>(
      c + 'A' + when(c >= 26, 'a' - 'A' - 26) + when(c >= 52, '0' - 'a' - 26) +
      when(c == 62, code_62 - ('0' + 10)) + when(c == 63, code_63 - ('0' + 11))));
}

// Returns NOT_A_CODE for a character outside the alphabet, the pad character included.
uint8_t char_to_code(char c) {
  if (c >= 'A' && c <= 'Z') {
    return static_cast<uint8_t>(c - 65);
  }
  if (c >= 'a' && c <= 'z') {
    return static_cast<uint8_t>(c - 71);
  }
  if (c >= '0' && c <= '9') {
    return static_cast<uint8_t>(c + 4);
  }
  if (c == code_62) {
    return 62;
  }
  if (c == code_63) {
    return 63;
  }
  return NOT_A_CODE;
}

// A six-bit code of a group, not yet a character.
char sextet(uint32_t bits, int shift) { return static_cast<char>((bits >> shift) & 0x3F); }

} // namespace

int bin_to_b64_nopad(const uint8_t *in, int size, char *out, int max_len) {
  if (out == nullptr || in == nullptr) {
    return -1;
  }
  if (size == 0) {
    if (max_len < 1) {
      return -1;
    }
    out[0] = 0;
    return 0;
  }
  if (size < 0 && size % 3 == 0) {
    return -1;
  }
  const int full_blocks = size / 3;
  int last_chars = 0;
  switch (size % 3) {
  case 0: last_chars = 0; break;
  case 1: last_chars = 2; break;
  case 2: last_chars = 3; break;
  default: critical(__LINE__);
  }
  // In 64 bits: from 1,610,612,736 bytes up, 4 * full_blocks does not fit an int, and the text
  // would not fit any limit an int can give.
  const int64_t result_len = 4 * static_cast<int64_t>(full_blocks) + last_chars;
  if (result_len + 1 > max_len) {
    return -1;
  }

  // First the six-bit codes, then one pass that maps them to the alphabet in place: that second
  // loop is a plain byte map, which the compiler vectorises. The codes come two groups at a time:
  // their 48 bits are spread so that each of the eight codes has a byte of its own.
  int i = 0;
  int j = 0;
  int block = 0;
  for (; block + 2 <= full_blocks; block += 2, i += 6, j += 8) {
    uint64_t bits = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // One load of eight bytes where two more are there to read; the first byte is the lowest.
    if (i + 8 <= size) {
      uint64_t word = 0;
      memcpy(&word, in + i, sizeof word);
      // The bytes in reading order, which the compiler turns into one byte swap.
      word = (word & 0xFF) << 56 | (word >> 8 & 0xFF) << 48 | (word >> 16 & 0xFF) << 40 |
             (word >> 24 & 0xFF) << 32 | (word >> 32 & 0xFF) << 24 | (word >> 40 & 0xFF) << 16 |
             (word >> 48 & 0xFF) << 8 | word >> 56;
      bits = word >> 16;
    } else
#endif
    {
      for (int k = 0; k < 6; k++) {
        bits = bits << 8 | in[i + k];
      }
    }
    // Codes 0-3 to the low 32 bits, 4-7 to the high; 12 bits to each 16-bit lane; 6 bits to each
    // byte, the earlier code in the lower byte.
    bits = (bits >> 24) | (bits & 0xFFFFFF) << 32;
    bits = (bits >> 12 & 0x00000FFF00000FFF) | (bits & 0x00000FFF00000FFF) << 16;
    bits = (bits >> 6 & 0x003F003F003F003F) | (bits & 0x003F003F003F003F) << 8;
    for (int k = 0; k < 8; k++) {
      out[j + k] = static_cast<char>(bits >> (8 * k) & 0xFF);
    }
  }
  for (; block < full_blocks; block++, i += 3) {
    const uint32_t bits = static_cast<uint32_t>(in[i]) << 16 |
                          static_cast<uint32_t>(in[i + 1]) << 8 | static_cast<uint32_t>(in[i + 2]);
    out[j++] = sextet(bits, 18);
    out[j++] = sextet(bits, 12);
    out[j++] = sextet(bits, 6);
    out[j++] = sextet(bits, 0);
  }
  if (last_chars == 2) {
    const uint32_t bits = static_cast<uint32_t>(in[i]) << 16;
    out[j++] = sextet(bits, 18);
    out[j++] = sextet(bits, 12);
  } else if (last_chars == 3) {
    const uint32_t bits = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1])
                                                                   << 8;
    out[j++] = sextet(bits, 18);
    out[j++] = sextet(bits, 12);
    out[j++] = sextet(bits, 6);
  }
  for (int k = 0; k < j; k++) {
    out[k] = code_to_char(static_cast<uint8_t>(out[k] & 0x3F));
  }
  out[j] = 0;
  return static_cast<int>(result_len);
}

int bin_to_b64(const uint8_t *in, int size, char *out, int max_len) {
  const int ret = bin_to_b64_nopad(in, size, out, max_len);
  if (ret == -1) {
    return -1;
  }
  switch (ret % 4) {
  case 0: return ret;
  case 1: return -1;
  case 2:
    if (max_len < static_cast<int64_t>(ret) + 3) {
      return -1;
    }
    out[ret] = code_pad;
    out[ret + 1] = code_pad;
    out[ret + 2] = 0;
    return ret + 2;
  case 3:
    if (max_len < static_cast<int64_t>(ret) + 2) {
      return -1;
    }
    out[ret] = code_pad;
    out[ret + 1] = 0;
    return ret + 1;
  default: critical(__LINE__);
  }
}

int b64_to_bin_nopad(const char *in, int size, uint8_t *out, int max_len) {
  if (out == nullptr || in == nullptr) {
    return -1;
  }
  if (size == 0) {
    return 0;
  }
  if (size < 0 && size % 4 == 0) {
    return -1;
  }
  const int full_blocks = size / 4;
  int last_bytes = 0;
  switch (size % 4) {
  case 0: last_bytes = 0; break;
  case 1: return -1;
  case 2: last_bytes = 1; break;
  case 3: last_bytes = 2; break;
  default: critical(__LINE__);
  }
  const int result_len = 3 * full_blocks + last_bytes;
  if (max_len < result_len) {
    return -1;
  }

  // Every character is checked before the first byte is written, so a refused text leaves the
  // output untouched.
  for (int k = 0; k < size; k++) {
    if (char_to_code(in[k]) == NOT_A_CODE) {
      return -1;
    }
  }

  int i = 0;
  int j = 0;
  const auto code = [in](int k) { return static_cast<uint32_t>(char_to_code(in[k])); };
  for (int block = 0; block < full_blocks; block++, i += 4) {
    const uint32_t bits = code(i) << 18 | code(i + 1) << 12 | code(i + 2) << 6 | code(i + 3);
    out[j++] = static_cast<uint8_t>(bits >> 16);
    out[j++] = static_cast<uint8_t>(bits >> 8);
    out[j++] = static_cast<uint8_t>(bits);
  }
  if (last_bytes == 1) {
    const uint32_t bits = code(i) << 18 | code(i + 1) << 12;
    out[j] = static_cast<uint8_t>(bits >> 16);
  } else if (last_bytes == 2) {
    const uint32_t bits = code(i) << 18 | code(i + 1) << 12 | code(i + 2) << 6;
    out[j++] = static_cast<uint8_t>(bits >> 16);
    out[j] = static_cast<uint8_t>(bits >> 8);
  }
  return result_len;
}

int b64_to_bin(const char *in, int size, uint8_t *out, int max_len) {
  if (in == nullptr) {
    return -1;
  }
  if (size % 4 == 0 && size > 3) {
    if (in[size - 2] == code_pad) {
      return b64_to_bin_nopad(in, size - 2, out, max_len);
    }
    if (in[size - 1] == code_pad) {
      return b64_to_bin_nopad(in, size - 1, out, max_len);
    }
  }
  return b64_to_bin_nopad(in, size, out, max_len);
}
