// The gateway allocates nothing once it has started: every buffer is static or on the stack.
// malloc and friends are replaced here (glibc looks them up by name, from the C library's own
// calls too), counting while a pass or a report runs.

#include <chrono>
#include <cstddef>
#include <gtest/gtest.h>

#include "bothservers.h"
#include "fixture.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);
}

namespace {
volatile bool counting = false;
unsigned allocations = 0;
void note() {
  if (counting) {
    allocations++;
  }
}
} // namespace

extern "C" {
void *malloc(size_t size) {
  note();
  return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
  note();
  return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
  note();
  return __libc_realloc(p, size);
}
void *memalign(size_t alignment, size_t size) {
  note();
  return __libc_memalign(alignment, size);
}
void free(void *p) { __libc_free(p); }
}

namespace {

class Allocation : public Gateway {};

TEST_F(Allocation, NoneAfterStartUpInPacketPassesOrReports) {
  start();
  sim::keep_trace(false);
  Servers servers;
  ASSERT_TRUE(servers.bound());
  std::vector<sim::Frame> frames;
  for (size_t n = 0; n <= 128; n += 16) {
    frames.push_back(frame(std::vector<uint8_t>(n, 0x5A)));
  }
  testing::internal::CaptureStdout();
  unsigned passes = 0;
  for (int round = 0; round < 3; round++) {
    for (const auto &f : frames) {
      sim::transmit(f);
      counting = true;
      receivepacket();
      counting = false;
      passes++;
    }
    counting = true;
    sendstat();
    clearcounters();
    counting = false;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(allocations, 0U) << "in " << passes << " packet passes and 3 status reports";
  unsigned received = 0;
  for (Datagram d; servers.next(d, 100);) {
    received++;
  }
  EXPECT_EQ(received, 2 * (passes + 3)) << "every pass and report was sent to both servers";
}

// With downlink on: the keepalive, the socket drained, a PULL_RESP read, queued, answered,
// transmitted and reception restored, all in the loop's passes.
TEST_F(Allocation, NoneAfterStartUpWithDownlinkOn) {
  ASSERT_EQ(GatewayState::load({{"LORARELAY_DOWNLINK", "on"}}), "");
  start();
  sim::keep_trace(false);
  Servers servers;
  ASSERT_TRUE(servers.bound());
  uint32_t lasttime = wallseconds();
  testing::internal::CaptureStdout();
  looppass(lasttime);
  Datagram pull;
  ASSERT_TRUE(servers.next(pull, 1000));
  std::vector<std::vector<uint8_t>> asks;
  for (int k = 0; k < 3; k++) {
    const std::string text =
        R"({"txpk":{"imme":true,"freq":868.1,"rfch":0,"powe":20,"modu":"LORA",)"
        R"("datr":"SF7BW125","codr":"4/5","ipol":true,"size":3,"data":"AQID"}})";
    std::vector<uint8_t> d = {2, 0x12, static_cast<uint8_t>(k), 3};
    d.insert(d.end(), text.begin(), text.end());
    asks.push_back(d);
  }
  unsigned sent = 0;
  for (const auto &ask : asks) {
    ASSERT_TRUE(servers.reply("127.0.0.1", pull, ask));
    counting = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    while (std::chrono::steady_clock::now() < until) {
      looppass(lasttime);
    }
    counting = false;
    sent = cp_nb_tx_ok;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(allocations, 0U);
  EXPECT_EQ(sent, 3U) << "each was transmitted";
}

} // namespace
