// The station's timers on the simulated board's clock, in process: the back-off after failures,
// a step's time-out on a real loopback connection that never answers, the join request that
// waited past its window and the one still in it. The clock moves only where the test moves it,
// so no case waits for it.

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "client.h"
#include "fixture.h"
#include "station/entry.h"
#include "station/lns.h"
#include "support/lns.h"

using namespace basicstation;

namespace {

constexpr uint64_t MS_NS = 1000000;

class StationClock : public Gateway {
protected:
  void SetUp() override {
    Gateway::SetUp();
    // The connection's socket raises SIGIO, which the loop's wait would take.
    saved_ = signal(SIGIO, SIG_IGN);
    client.radiouslast = microseconds();
    client.radiousbase = client.radiouslast;
  }
  void TearDown() override {
    if (client.context != nullptr) {
      lws_context_destroy(client.context);
      client.context = nullptr;
      client.connection = nullptr;
    }
    signal(SIGIO, saved_);
  }

private:
  sighandler_t saved_ = nullptr;
};

TEST_F(StationClock, BacksOffDoublingToAMinuteAndIsDueWhenTheBoardsClockGetsThere) {
  struct Case {
    int failuresbefore;
    uint64_t seconds;
  };
  const Case cases[] = {{0, 1},  {1, 2},  {2, 4},  {3, 8},  {4, 16},
                        {5, 32}, {6, 60}, {7, 60}, {30, 60}};
  for (const Case &c : cases) {
    SCOPED_TRACE("failures before: " + std::to_string(c.failuresbefore));
    client.failures = c.failuresbefore;
    client.phase = Phase::muxs;
    client.answered = true;
    testing::internal::CaptureStderr();
    retrylater("the test's connection failed (%d)", c.failuresbefore);
    const std::string line = testing::internal::GetCapturedStderr();
    const uint64_t delay = client.nextattempt - monotonicms();
    // Up to a quarter more.
    EXPECT_GE(delay, c.seconds * 1000);
    EXPECT_LE(delay, c.seconds * 1250);
    char expected[200];
    snprintf(expected, sizeof expected,
             "lorarelay: the test's connection failed (%d); connecting again through router-info "
             "in %.1f s\n",
             c.failuresbefore, static_cast<double>(delay) / 1000.0);
    EXPECT_EQ(line, expected);
    EXPECT_EQ(client.failures, c.failuresbefore + 1);
    EXPECT_EQ(client.phase, Phase::idle);
    EXPECT_FALSE(client.answered);
    // The loop waits for it on the board's clock, a second at most at a time.
    EXPECT_EQ(stationdue(), static_cast<int>(std::min<uint64_t>(delay, 1000)));
    sim::advance((delay - 1) * MS_NS);
    EXPECT_EQ(stationdue(), 1);
    sim::advance(MS_NS);
    EXPECT_EQ(stationdue(), 0);
  }
}

// A server that takes the TCP connection (the kernel's backlog does) and never answers the
// WebSocket's upgrade request.
class Silent {
public:
  Silent() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&at), &length) == 0) {
      port_ = ntohs(at.sin_port);
    }
  }
  ~Silent() { close(fd_); }
  Silent(const Silent &) = delete;
  Silent &operator=(const Silent &) = delete;
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(StationClock, GivesAStepUpAfterTenSecondsOfTheBoardsClock) {
  const Silent server;
  ASSERT_NE(server.port(), 0);
  const StationDir dir;
  const std::string uri = "ws://127.0.0.1:" + std::to_string(server.port());
  dir.write("tc.uri", uri + "\n");
  ASSERT_EQ(GatewayState::load({{"LORARELAY_STATION_DIR", dir.path()}}), "");
  testing::internal::CaptureStdout();
  stationstart();
  testing::internal::GetCapturedStdout();
  // The connect ends and the request goes in real time; the board's clock stands still.
  testing::internal::CaptureStderr();
  for (int k = 0; k < 200 && client.step != Step::upgrade; k++) {
    stationpass();
    usleep(5000);
  }
  ASSERT_EQ(client.step, Step::upgrade) << testing::internal::GetCapturedStderr();
  const uint64_t since = client.stepsince;
  EXPECT_EQ(since, monotonicms());
  sim::advance((STEP_MOST_MS - 1) * MS_NS);
  stationpass();
  EXPECT_EQ(client.step, Step::upgrade);
  EXPECT_EQ(stationdue(), 1);
  sim::advance(MS_NS);
  stationpass();
  stationpass();
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      lines, std::regex("lorarelay: gave up on router-info at " + uri +
                        ": no answer to the WebSocket upgrade came within 10 s; connecting again "
                        "through router-info in 1\\.[0-2] s\n")))
      << lines;
  EXPECT_EQ(client.failures, 1);
  EXPECT_EQ(client.connection, nullptr);
  EXPECT_GE(client.nextattempt, since + STEP_MOST_MS + 1000);
}

// A frame as the radio hands it over, ended now on the board's clock.
Packet heard(uint8_t mhdr) {
  Packet p;
  p.size = 23;
  p.data[0] = mhdr;
  for (uint8_t k = 1; k < p.size; k++) {
    p.data[k] = k;
  }
  p.crcok = true;
  p.end_us = microseconds();
  return p;
}

TEST_F(StationClock, DropsAJoinRequestThatWaitedPastSixSeconds) {
  stationuplink(heard(0x00));
  ASSERT_EQ(client.uplinks.count, 1U);
  // The link comes up after its window: router_config taken, version sent.
  sim::advance((JOIN_WAIT_MOST_US + 1000) * 1000);
  client.phase = Phase::muxs;
  client.configured = true;
  client.versionsent = true;
  const uint32_t forwarded = cp_up_pkt_fwd;
  testing::internal::CaptureStderr();
  EXPECT_EQ(writeone(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "lorarelay: 1 join requests waited longer than their join-accept window (6 s) and "
            "were dropped\n");
  EXPECT_TRUE(client.uplinks.empty());
  EXPECT_EQ(cp_up_pkt_fwd, forwarded);
  EXPECT_EQ(client.joinsdropped, 0U);
}

} // namespace

// Within its window the join request goes to the server once the link comes up: a real link to
// the LNS stand-in, serviced in real time, while the board's clock stands 5 s after the frame.
TEST_F(StationClock, SendsAJoinRequestStillInItsWindowOnceTheLinkIsUp) {
  if (!havewebsockets()) {
    GTEST_SKIP() << "/usr/bin/python3 has no websockets module for the LNS stand-in";
  }
  const Lns lns;
  ASSERT_TRUE(lns.listening()) << lns.err();
  const StationDir dir;
  dir.write("tc.uri", "ws://127.0.0.1:6090\n");
  ASSERT_EQ(GatewayState::load({{"LORARELAY_STATION_DIR", dir.path()}}), "");
  testing::internal::CaptureStdout();
  stationstart();
  stationuplink(heard(0x00));
  sim::advance((JOIN_WAIT_MOST_US - 1000000) * 1000);
  const uint32_t forwarded = cp_up_pkt_fwd;
  for (int k = 0; k < 1000 && lns.messages("jreq").empty(); k++) {
    stationpass();
    usleep(5000);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const auto joins = lns.messages("jreq");
  ASSERT_EQ(joins.size(), 1U) << out << lns.err();
  EXPECT_EQ(joins[0]["DevEui"], "10-0F-0E-0D-0C-0B-0A-09");
  EXPECT_EQ(cp_up_pkt_fwd, forwarded + 1);
  EXPECT_EQ(client.joinsdropped, 0U);
  EXPECT_TRUE(client.uplinks.empty());
}
