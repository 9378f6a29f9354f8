// Base64 with the standard alphabet (RFC 4648), with and without padding.
// Each call takes the input, its size, the output buffer and the number of bytes the output may
// receive; it returns the count of characters or bytes written, or -1 when it refuses the call.
// The encoders terminate their text with a NUL that the count leaves out; the decoders write no
// terminator. A refused call may already have written into the output buffer, never past it.
// The decoders refuse a text with a character outside the alphabet (the pad character where it
// cannot stand included) with -1 before they write anything, so text from the network can be
// given to them as it came. One input ends the process with exit status 1 instead of returning:
// a negative size that is not a multiple of 3 when encoding or of 4 when decoding, a state the
// gateway never reaches, after a "CRITICAL" line on the error stream naming the codec's file and
// line.
#pragma once

#include <stdint.h> // NOLINT(modernize-deprecated-headers): also included from C

#ifdef __cplusplus
extern "C" {
#endif

int bin_to_b64_nopad(const uint8_t *in, int size, char *out, int max_len);
int bin_to_b64(const uint8_t *in, int size, char *out, int max_len);
int b64_to_bin_nopad(const char *in, int size, uint8_t *out, int max_len);
int b64_to_bin(const char *in, int size, uint8_t *out, int max_len);

#ifdef __cplusplus
}
#endif
