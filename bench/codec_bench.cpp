// The payload encoder beside OpenSSL's, at the sizes the gateway forwards (1, 13, 51, 128 and 255
// bytes: the shortest, a LoRaWAN uplink with no payload, one of 38 bytes, the longest the chip
// held before, the longest a LoRaWAN frame may be), in one run: compare the two times at each size
// as a ratio, never against a fixed figure.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <vector>

#include "base64.h"

namespace {

std::vector<uint8_t> payload(size_t n) {
  std::vector<uint8_t> in(n);
  for (size_t i = 0; i < in.size(); i++) {
    in[i] = static_cast<uint8_t>(i * 31);
  }
  return in;
}

void Ours(benchmark::State &state) {
  const auto n = static_cast<int>(state.range(0));
  const auto in = payload(static_cast<size_t>(n));
  char out[341];
  while (state.KeepRunning()) {
    benchmark::DoNotOptimize(bin_to_b64(in.data(), n, out, sizeof out));
    benchmark::ClobberMemory();
  }
}

void OpenSsl(benchmark::State &state) {
  const auto n = static_cast<int>(state.range(0));
  const auto in = payload(static_cast<size_t>(n));
  unsigned char out[344];
  while (state.KeepRunning()) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out, in.data(), n));
    benchmark::ClobberMemory();
  }
}

BENCHMARK(Ours)->Arg(1)->Arg(13)->Arg(51)->Arg(128)->Arg(255);
BENCHMARK(OpenSsl)->Arg(1)->Arg(13)->Arg(51)->Arg(128)->Arg(255);

} // namespace

BENCHMARK_MAIN();
