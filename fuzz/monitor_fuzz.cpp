// The monitor's datagram decoder on any datagram, in both of its forms.

#include <cstdint>
#include <cstdlib>

#include "decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (const bool json : {false, true}) {
    if (tools::show_datagram("127.0.0.1:1700", data, size, json).empty()) {
      abort();
    }
  }
  return 0;
}
