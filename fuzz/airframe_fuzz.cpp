// The simulated air's frame parser on any datagram: what it takes is a frame the radio could
// have, and reads back the same after encoding.

#include <cstdlib>
#include <string>

#include "airframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sim::Frame frame;
  std::string why;
  if (!sim::parse_frame(reinterpret_cast<const char *>(data), size, frame, why)) {
    if (why.empty()) {
      abort();
    }
    return 0;
  }
  if (frame.data.size() > 255 || frame.sf < 6 || frame.sf > 12 || frame.freq < 137000000 ||
      frame.freq > 1020000000 || frame.sync < 0 || frame.sync > 255 || frame.snr < -32 ||
      frame.snr > 31.75) {
    abort();
  }
  const std::string again = sim::encode_frame(frame);
  sim::Frame back;
  if (!sim::parse_frame(again.data(), again.size(), back, why) || back.data != frame.data ||
      back.freq != frame.freq || back.sf != frame.sf || back.bw != frame.bw ||
      back.crc != frame.crc || back.rssi != frame.rssi || back.noise != frame.noise ||
      back.ldro != frame.ldro) {
    abort();
  }
  sim::time_on_air_ms(frame);
  return 0;
}
