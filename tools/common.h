// Small helpers the companion programs share: loopback address parsing and hex text.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tools {

// Parses "A.B.C.D" or "A.B.C.D:PORT" into addr; only loopback addresses (127.0.0.0/8) are
// accepted, since these programs talk to the gateway on this machine.
inline bool loopback(const std::string &text, uint16_t defaultport, sockaddr_in &addr) {
  const size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  unsigned long port = defaultport;
  if (colon != std::string::npos) {
    char *end = nullptr;
    port = strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port == 0 || port > 65535) {
      return false;
    }
  }
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return inet_aton(host.c_str(), &addr.sin_addr) != 0 && (ntohl(addr.sin_addr.s_addr) >> 24) == 127;
}

inline std::string hex(const uint8_t *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

inline std::string where(const sockaddr_in &addr) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

} // namespace tools
