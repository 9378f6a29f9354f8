// The gateway allocates nothing once it has started: every buffer is static or on the stack.
// malloc and friends are replaced here (glibc looks them up by name, from the C library's own
// calls too), counting while a pass or a report runs.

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

} // namespace
