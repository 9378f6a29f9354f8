// The codec: the published vectors, the limits, refusals, round trips against OpenSSL's encoder,
// and the one impossible state.

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>
#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#endif
#include <string>
#include <vector>

#include "base64.h"

namespace {

using Encoder = int (*)(const uint8_t *, int, char *, int);
using Decoder = int (*)(const char *, int, uint8_t *, int);

const uint8_t *bytes(const char *text) { return reinterpret_cast<const uint8_t *>(text); }

TEST(Base64, EncodersFollowTheVectorsAndLimits) {
  struct Case {
    const char *name;
    Encoder encode;
    const char *input;
    int size, limit, result;
    const char *text; // expected output when the call succeeds
  };
  const Case cases[] = {
      {"padded", bin_to_b64, "", 0, 1, 0, ""},
      {"unpadded", bin_to_b64_nopad, "", 0, 1, 0, ""},
      {"padded", bin_to_b64, "M", 1, 5, 4, "TQ=="},
      {"padded", bin_to_b64, "Ma", 2, 5, 4, "TWE="},
      {"padded", bin_to_b64, "Man", 3, 5, 4, "TWFu"},
      {"padded", bin_to_b64, "Many", 4, 9, 8, "TWFueQ=="},
      {"unpadded", bin_to_b64_nopad, "M", 1, 3, 2, "TQ"},
      {"unpadded", bin_to_b64_nopad, "Ma", 2, 4, 3, "TWE"},
      {"unpadded", bin_to_b64_nopad, "Man", 3, 5, 4, "TWFu"},
      {"padded", bin_to_b64, "M", 1, 4, -1, nullptr},
      {"unpadded", bin_to_b64_nopad, "M", 1, 2, -1, nullptr},
      {"padded", bin_to_b64, "Ma", 2, 4, -1, nullptr},
      {"unpadded", bin_to_b64_nopad, "Man", 3, 4, -1, nullptr},
      {"padded", bin_to_b64, nullptr, 0, 8, -1, nullptr},
      {"unpadded", bin_to_b64_nopad, nullptr, 0, 8, -1, nullptr},
      {"padded", bin_to_b64, "Man", -3, 8, -1, nullptr},
      // No room even for the terminator.
      {"padded", bin_to_b64, "", 0, 0, -1, nullptr},
      {"unpadded", bin_to_b64_nopad, "", 0, 0, -1, nullptr},
      // 4 * (size / 3) no longer fits an int: refused before anything is read or written.
      {"padded", bin_to_b64, "M", 1610612736, 16, -1, nullptr},
      {"unpadded", bin_to_b64_nopad, "M", 2147483647, 16, -1, nullptr},
      {"unpadded", bin_to_b64_nopad, "M", 1610612736, 2147483647, -1, nullptr},
  };
  for (const Case &c : cases) {
    char out[16];
    memset(out, '#', sizeof out);
    EXPECT_EQ(c.encode(bytes(c.input), c.size, out, c.limit), c.result) << c.name << " " << c.input;
    if (c.text != nullptr) {
      EXPECT_STREQ(out, c.text) << c.name << " " << c.input;
    }
    for (int i = std::max(c.limit, 0); i < 16; i++) {
      EXPECT_EQ(out[i], '#') << "written past the limit at " << i;
    }
  }
  EXPECT_EQ(bin_to_b64(bytes("M"), 1, nullptr, 4), -1);
  EXPECT_EQ(bin_to_b64_nopad(bytes("M"), 0, nullptr, 4), -1);
}

TEST(Base64, LongestPayloadsFitTheReportLimit) {
  std::vector<uint8_t> in(255, 0xA5);
  const std::pair<int, int> cases[] = {{255, 0}, {254, 1}, {253, 2}};
  for (const auto &[n, pads] : cases) {
    char out[341];
    ASSERT_EQ(bin_to_b64(in.data(), n, out, 341), 340) << n;
    const std::string text(out);
    EXPECT_EQ(text.size(), 340U);
    EXPECT_EQ(text.find('='), pads == 0 ? std::string::npos : 340U - static_cast<size_t>(pads))
        << n;
  }
}

TEST(Base64, DecodersFollowTheVectorsAndLimits) {
  struct Case {
    const char *name;
    Decoder decode;
    const char *input;
    int limit, result;
    std::vector<uint8_t> out;
  };
  const Case cases[] = {
      {"padded", b64_to_bin, "TQ==", 1, 1, {0x4D}},
      {"padded", b64_to_bin, "TWE=", 2, 2, {'M', 'a'}},
      {"padded", b64_to_bin, "TWFu", 3, 3, {'M', 'a', 'n'}},
      {"padded", b64_to_bin, "TQ", 1, 1, {0x4D}},
      {"unpadded", b64_to_bin_nopad, "TQ", 1, 1, {0x4D}},
      {"unpadded", b64_to_bin_nopad, "TWFu", 3, 3, {'M', 'a', 'n'}},
      {"unpadded", b64_to_bin_nopad, "TWFu", 2, -1, {}},
      {"padded", b64_to_bin, "TWFueQ==", 3, -1, {}},
      {"padded", b64_to_bin, "", 0, 0, {}},
      {"unpadded", b64_to_bin_nopad, "TWFue", 8, -1, {}},
      {"padded", b64_to_bin, "=====", 8, -1, {}},
      // Leftover low bits of the last character are ignored.
      {"unpadded", b64_to_bin_nopad, "TR", 1, 1, {0x4D}},
      // A pad at the next-to-last place ends the text there: the last character is not examined.
      {"padded", b64_to_bin, "TQ=!", 1, 1, {0x4D}},
      // Characters outside the alphabet, pads where none may stand.
      {"unpadded", b64_to_bin_nopad, "TQ==", 8, -1, {}},
      {"padded", b64_to_bin, "TQ=", 8, -1, {}},
      {"padded", b64_to_bin, "TW u", 8, -1, {}},
      {"padded", b64_to_bin, "TW\nu", 8, -1, {}},
      {"unpadded", b64_to_bin_nopad, "T-_u", 8, -1, {}},
      {"padded", b64_to_bin, "TWFu\xC3\xA9==", 8, -1, {}},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> out(8, 0xEE);
    const int size = static_cast<int>(strlen(c.input));
    EXPECT_EQ(c.decode(c.input, size, out.data(), c.limit), c.result) << c.name << " " << c.input;
    if (c.result >= 0) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.result), c.out) << c.input;
    } else {
      EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE))
          << "a refused text leaves the output alone: " << c.input;
    }
  }
  uint8_t out[4];
  for (Decoder decode : {b64_to_bin, b64_to_bin_nopad}) {
    EXPECT_EQ(decode(nullptr, 0, out, 4), -1);
    EXPECT_EQ(decode("TQ", 0, nullptr, 4), -1);
    EXPECT_EQ(decode("TWFu", -4, out, 4), -1);
  }
}

// Every payload length the gateway can meet, encoded both ways and decoded back; natively also
// compared with OpenSSL's encoder, an independent implementation.
TEST(Base64, RoundTripsEveryPayloadLength) {
  for (int n = 0; n <= 255; n++) {
    std::vector<uint8_t> in(static_cast<size_t>(n) + 1); // never empty, so never a null pointer
    for (int i = 0; i < n; i++) {
      in[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 131 + n * 17) ^ (i >> 3));
    }
    char padded[400];
    char unpadded[400];
    const int size = bin_to_b64(in.data(), n, padded, 400);
    ASSERT_EQ(size, (n + 2) / 3 * 4) << n;
#ifdef HAVE_OPENSSL
    unsigned char reference[400];
    ASSERT_EQ(EVP_EncodeBlock(reference, in.data(), n), size) << n;
    EXPECT_STREQ(padded, reinterpret_cast<char *>(reference)) << n;
#endif
    const int bare = bin_to_b64_nopad(in.data(), n, unpadded, 400);
    EXPECT_EQ(std::string(unpadded) + std::string(static_cast<size_t>(size - bare), '='),
              std::string(padded))
        << n;
    uint8_t back[256];
    ASSERT_EQ(b64_to_bin(padded, size, back, n), n) << "exact limit, " << n;
    EXPECT_TRUE(std::equal(back, back + n, in.begin())) << n;
    ASSERT_EQ(b64_to_bin_nopad(unpadded, bare, back, n), n) << n;
    EXPECT_TRUE(std::equal(back, back + n, in.begin())) << n;
  }
}

// What a call prints on the error stream before it ends the process, and its exit status.
template <typename Call> std::pair<std::string, int> stopped(Call call) {
  int pipefd[2];
  if (pipe(pipefd) != 0) {
    return {"", -1};
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    dup2(pipefd[1], 2);
    call();
    _exit(0);
  }
  close(pipefd[1]);
  std::string err;
  char buffer[256];
  for (ssize_t n; (n = read(pipefd[0], buffer, sizeof buffer)) > 0;) {
    err.append(buffer, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return {err, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The impossible state ends the process with the critical line, naming the codec's file and the
// line of the check that found it: the encoders share one check, the decoders another.
TEST(Base64DeathTest, ANegativeSizeThatIsNoMultipleIsCritical) {
  const std::regex line("^\nCRITICAL file:[^ ]*base64\\.cpp line:([1-9][0-9]*) "
                        "msg:switch default that should not be possible\n$");
  char text[16];
  uint8_t out[16];
  const std::pair<std::string, int> encoders[] = {
      stopped([&] { bin_to_b64_nopad(bytes("Man"), -4, text, 16); }),
      stopped([&] { bin_to_b64(bytes("Man"), -1, text, 16); })};
  const std::pair<std::string, int> decoders[] = {
      stopped([&] { b64_to_bin_nopad("TWFu", -3, out, 16); }),
      stopped([&] { b64_to_bin("TWFu", -5, out, 16); })};
  std::vector<std::string> lines;
  for (const auto &[err, status] : {encoders[0], encoders[1], decoders[0], decoders[1]}) {
    EXPECT_EQ(status, 1) << err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, line)) << err;
    lines.push_back(m.str(1));
  }
  EXPECT_EQ(lines[0], lines[1]) << "both encoders stop at the same check";
  EXPECT_EQ(lines[2], lines[3]) << "both decoders stop at the same check";
  EXPECT_NE(lines[0], lines[2]) << "each check reports its own line";
}

} // namespace
