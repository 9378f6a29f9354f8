// The next datagram to both stand-in servers, checked: 127.0.0.1 first, then 127.0.0.2, the same
// bytes.
#pragma once

#include <gtest/gtest.h>

#include "servers.h"

inline Datagram bothservers(Servers &servers, int timeoutms = 5000) {
  Datagram first;
  EXPECT_EQ(servers.pair(first, timeoutms), "");
  return first;
}
