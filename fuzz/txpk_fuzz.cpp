// The PULL_RESP reader on any datagram: a fault always says why; what it takes is a transmission
// the gateway could make, and reads back the same when written out again.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base64.h"
#include "txpk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Txpk t;
  // Starts null so that a refusal which never sets a reason is caught below.
  const char *why = nullptr;
  if (parsetxpk(reinterpret_cast<const char *>(data), size, t, why) != TxpkFault::none) {
    if (why == nullptr || *why == '\0') {
      abort();
    }
    return 0;
  }
  // These bounds also protect the steps below: the base64 buffer is sized for at most 255 payload
  // bytes.
  if (t.sf < 7 || t.sf > 12 || (t.bw != 125 && t.bw != 250 && t.bw != 500) || t.cr < 5 ||
      t.cr > 8 || t.size > 255 || t.prea < 6 || t.prea > 65535) {
    abort();
  }
  // 255 bytes are 85 groups of three, so 340 characters, plus the terminating NUL.
  char b64[341];
  bin_to_b64(t.data, static_cast<int>(t.size), b64, sizeof b64);
  char again[1024];
  // The frequency is held in hertz and written in MHz with six decimals, so 868100000 becomes
  // 868.100000 and no hertz is lost. ncrc is the inverse of crc.
  const int n = snprintf(again, sizeof again,
                         "{\"txpk\":{\"imme\":%s,\"tmst\":%u,\"freq\":%.6f,\"rfch\":0,\"powe\":%d,"
                         "\"modu\":\"LORA\",\"datr\":\"SF%dBW%d\",\"codr\":\"4/%d\",\"ipol\":%s,"
                         "\"prea\":%u,\"size\":%u,\"ncrc\":%s,\"data\":\"%s\"}}",
                         t.imme ? "true" : "false", t.tmst, t.freq / 1e6, t.powe, t.sf, t.bw, t.cr,
                         t.ipol ? "true" : "false", t.prea, t.size, t.crc ? "false" : "true", b64);
  Txpk back;
  // The fields are compared only once the second parse has succeeded. The payloads are compared by
  // length and content, so zero bytes inside them count too.
  if (parsetxpk(again, static_cast<size_t>(n), back, why) != TxpkFault::none ||
      back.imme != t.imme || back.tmst != t.tmst || back.freq != t.freq || back.powe != t.powe ||
      back.sf != t.sf || back.bw != t.bw || back.cr != t.cr || back.ipol != t.ipol ||
      back.prea != t.prea || back.crc != t.crc || back.size != t.size ||
      std::string(reinterpret_cast<const char *>(back.data), back.size) !=
          std::string(reinterpret_cast<const char *>(t.data), t.size)) {
    abort();
  }
  return 0;
}
