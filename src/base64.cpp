// Base64 conversions. The alphabet is computed by ranges; the encoder looks its characters up two
// at a time in a table made from those ranges when the codec is compiled.

#include "base64.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char code_62 = '+';
constexpr char code_63 = '/';
constexpr char code_pad = '=';

constexpr uint8_t NOT_A_CODE = 0xFF;

// Reached only through a negative size, which no caller of the codec should pass.
[[noreturn]] void critical(unsigned line) {
  fprintf(stderr, "\nCRITICAL file:%s line:%u msg:%s\n", __FILE__, line,
          "switch default that should not be possible");
  exit(1);
}

// The alphabet by ranges: "A" is the base, and each range boundary passed shifts it.
constexpr char code_to_char(uint8_t code) {
  // The encoders only form six-bit codes, so this never fires for them.
  if (code > 63) {
    exit(1);
  }
  int c = code + 'A';
  if (code >= 26) {
    c += 'a' - 'A' - 26;
  }
  if (code >= 52) {
    c += '0' - 'a' - 26;
  }
  if (code == 62) {
    c = code_62;
  }
  if (code == 63) {
    c = code_63;
  }
  return static_cast<char>(c);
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

// The two characters of every twelve bits, made from the alphabet when the codec is compiled: a
// whole group of three bytes is then two look-ups and one four-byte store.
using Pair = std::array<char, 2>;
constexpr std::array<Pair, 4096> make_pairs() {
  std::array<Pair, 4096> made{};
  for (unsigned bits = 0; bits < made.size(); bits++) {
    made[bits] = {code_to_char(static_cast<uint8_t>(bits >> 6)),
                  code_to_char(static_cast<uint8_t>(bits & 0x3F))};
  }
  return made;
}
alignas(64) constexpr std::array<Pair, 4096> pairs = make_pairs();

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool little_endian = true;
#else
constexpr bool little_endian = false;
#endif

// The four characters of a group's 24 bits, as the bytes of a 32-bit word in memory order.
uint32_t four(uint32_t bits) {
  uint16_t first = 0;
  uint16_t second = 0;
  memcpy(&first, pairs[bits >> 12].data(), 2);
  memcpy(&second, pairs[bits & 0xFFF].data(), 2);
  return little_endian ? static_cast<uint32_t>(second) << 16 | first
                       : static_cast<uint32_t>(first) << 16 | second;
}

// The bytes at p, in reading order, as one number: the first byte highest.
template <typename Word> Word read_word(const uint8_t *p) {
  Word word;
  memcpy(&word, p, sizeof word);
  if constexpr (little_endian && sizeof word == 8) {
    word = __builtin_bswap64(word);
  } else if constexpr (little_endian) {
    word = __builtin_bswap32(word);
  }
  return word;
}

// Both encoders: the text, then for the padded one its pad characters. A text that fits only
// unpadded is left written, terminated, when the padded encoder refuses.
template <bool padded> int encode(const uint8_t *in, int size, char *out, int max_len) {
  if (out == nullptr || in == nullptr) {
    return -1;
  }
  // A negative size is refused, or where it is no multiple of 3, critical.
  if (size < 0) {
    if (size % 3 == 0) {
      return -1;
    }
    critical(__LINE__);
  }
  const int full_blocks = size / 3;
  const int rest = size - 3 * full_blocks;
  // The last group's characters: 2 for one byte, 3 for two.
  const int last_chars = rest == 0 ? 0 : rest + 1;
  // In 64 bits: from 1,610,612,736 bytes up, 4 * full_blocks does not fit an int, and the text
  // would not fit any limit an int can give.
  const int64_t result_len = 4 * static_cast<int64_t>(full_blocks) + last_chars;
  if (result_len + 1 > max_len) {
    return -1;
  }

  // Every check is done: the loops only read whole groups and write their four characters. Two
  // groups are read as one 64-bit word while two bytes follow them, one group as a 32-bit word
  // while a byte follows it, the last whole group byte by byte.
  const uint8_t *from = in;
  const uint8_t *const end = in + size;
  char *to = out;
  for (; end - from >= 8; from += 6, to += 8) {
    const uint64_t bits = read_word<uint64_t>(from);
    const uint64_t first = four(static_cast<uint32_t>(bits >> 40));
    const uint64_t second = four(static_cast<uint32_t>(bits >> 16) & 0xFFFFFF);
    const uint64_t text = little_endian ? second << 32 | first : first << 32 | second;
    memcpy(to, &text, 8);
  }
  for (; end - from >= 4; from += 3, to += 4) {
    const uint32_t text = four(read_word<uint32_t>(from) >> 8);
    memcpy(to, &text, 4);
  }
  if (end - from >= 3) {
    const uint32_t text =
        four(static_cast<uint32_t>(from[0]) << 16 | static_cast<uint32_t>(from[1]) << 8 |
             static_cast<uint32_t>(from[2]));
    memcpy(to, &text, 4);
    from += 3;
    to += 4;
  }
  // A last group of one or two bytes: its characters are the first of the pairs a whole group
  // with zero bytes after it would give.
  const int length = static_cast<int>(to - out);
  if (end - from == 1) {
    memcpy(to, pairs[static_cast<uint32_t>(from[0]) << 4].data(), 2);
    if (padded && static_cast<int64_t>(length) + 5 <= max_len) {
      to[2] = code_pad;
      to[3] = code_pad;
      to[4] = 0;
      return length + 4;
    }
    to[2] = 0;
    return padded ? -1 : length + 2;
  }
  if (end - from == 2) {
    const uint32_t bits = static_cast<uint32_t>(from[0]) << 16 | static_cast<uint32_t>(from[1])
                                                                     << 8;
    memcpy(to, pairs[bits >> 12].data(), 2);
    to[2] = pairs[bits & 0xFFF][0];
    if (padded && static_cast<int64_t>(length) + 5 <= max_len) {
      to[3] = code_pad;
      to[4] = 0;
      return length + 4;
    }
    to[3] = 0;
    return padded ? -1 : length + 3;
  }
  *to = 0;
  return length;
}

} // namespace

int bin_to_b64_nopad(const uint8_t *in, int size, char *out, int max_len) {
  return encode<false>(in, size, out, max_len);
}

int bin_to_b64(const uint8_t *in, int size, char *out, int max_len) {
  return encode<true>(in, size, out, max_len);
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
