// Small helpers the companion programs share: strict numbers for their options, the line for a
// refused one, hex text and address text.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tools {

// The whole text as a whole number within [low, high].
inline bool integer(const std::string &text, long long low, long long high, long long &out) {
  if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  const long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) {
    return false;
  }
  out = v;
  return true;
}

// The whole text as a finite decimal number within [low, high].
inline bool decimal(const std::string &text, double low, double high, double &out) {
  if (text.empty() || text.find_first_not_of("-+.0123456789eE") != std::string::npos) {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  const double v = strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < low || v > high) {
    return false;
  }
  out = v;
  return true;
}

// A refused command line: what is wrong with which option in one line, then the usage; the exit
// status for it.
inline int refuse(const char *program, const std::string &option, const std::string &what,
                  void (*usage)()) {
  fprintf(stderr, "%s: %s %s\n", program, option.c_str(), what.c_str());
  usage();
  return 2;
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
