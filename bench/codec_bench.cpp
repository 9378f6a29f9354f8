// The payload encoder beside OpenSSL's, on the longest LoRa payload, in one run: compare the two
// times as a ratio, never against a fixed figure.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <vector>

#include "base64.h"

namespace {

std::vector<uint8_t> payload() {
  std::vector<uint8_t> in(255);
  for (size_t i = 0; i < in.size(); i++) {
    in[i] = static_cast<uint8_t>(i * 31);
  }
  return in;
}

void Ours(benchmark::State &state) {
  const auto in = payload();
  char out[341];
  while (state.KeepRunning()) {
    benchmark::DoNotOptimize(bin_to_b64(in.data(), 255, out, sizeof out));
    benchmark::ClobberMemory();
  }
}

void OpenSsl(benchmark::State &state) {
  const auto in = payload();
  unsigned char out[344];
  while (state.KeepRunning()) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out, in.data(), 255));
    benchmark::ClobberMemory();
  }
}

BENCHMARK(Ours);
BENCHMARK(OpenSsl);

} // namespace

BENCHMARK_MAIN();
