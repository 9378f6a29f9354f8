// The LNS messages the gateway reads (every msgtype, and router-info's answer) and the uplink it
// writes from a frame, on arbitrary input: no crash, no read or write out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static lns::Message message;
  const auto *text = reinterpret_cast<const char *>(data);
  lns::parsemessage(text, size, message);
  char uri[256];
  char error[300];
  lns::parserouterinfo(text, size, uri, sizeof uri, error, sizeof error);
  lns::Uplink up;
  up.size = static_cast<uint8_t>(size < up.frame.size() ? size : up.frame.size());
  memcpy(up.frame.data(), data, up.size);
  char out[1536];
  lns::Framing framing = lns::Framing::propdf;
  lns::writeuplink(out, sizeof out, up, 5, 868100000, framing);
  // Short buffers are cut, never overrun.
  lns::writeuplink(out, 40, up, 5, 868100000, framing);
  return 0;
}
