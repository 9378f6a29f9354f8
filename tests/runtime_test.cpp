// Start-up, the fatal-error exit and the status timer.

#include <cerrno>
#include <gtest/gtest.h>

#include "fixture.h"
#include "network.h"

namespace {

class Runtime : public Gateway {};

TEST_F(Runtime, StartupPrintsIdentifierListeningLineAndSeparator) {
  if (!testenv::privatenetwork()) {
    GTEST_SKIP() << "needs a private network namespace to be sure there is no eth0";
  }
  const std::string out = start();
  EXPECT_EQ(out, "SX1276 detected, starting.\n"
                 "Gateway ID: 00:00:00:ff:ff:00:00:00\n"
                 "Listening at SF7 on 868.100000 Mhz.\n"
                 "------------------\n");
  EXPECT_GE(s, 0);
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

TEST_F(Runtime, IdentifierComesFromTheInterfacesHardwareAddress) {
  if (!testenv::privatenetwork()) {
    GTEST_SKIP() << "needs a private network namespace to add an eth0";
  }
  ASSERT_EQ(testenv::shell("ip link add eth0 address 02:a1:b2:c3:d4:e5 type veth peer name peer0"),
            0);
  const std::string out = start();
  testenv::shell("ip link del eth0");
  EXPECT_NE(out.find("Gateway ID: 02:a1:b2:ff:ff:c3:d4:e5\n"), std::string::npos) << out;
}

class RuntimeDeathTest : public Runtime {};

TEST_F(RuntimeDeathTest, DieReportsTheSystemErrorAndExitsWithOne) {
  EXPECT_EXIT(
      {
        errno = EACCES;
        die("socket");
      },
      ::testing::ExitedWithCode(1), "^socket: Permission denied\n$");
}

// A warning is its text between "lorarelay: " and a newline, whole at any length: written in one
// piece where it fits the helper's buffer, in three past it.
TEST_F(Runtime, AWarningIsOneWholeLineAtAnyLength) {
  for (const size_t n : {0U, 40U, 1011U, 1012U, 1013U, 3000U}) {
    const std::string text(n, 'x');
    testing::internal::CaptureStderr();
    warn("%s", text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lorarelay: " + text + "\n") << n;
  }
}

TEST_F(Runtime, StatusIsDueAfterThirtySecondsOrWhenTheClockGoesBack) {
  struct Case {
    uint32_t now, last;
    bool due;
  };
  const Case cases[] = {
      {1030, 1000, true},       // 30 s
      {1029, 1000, false},      // 29 s
      {1000, 1000, false},      //
      {999, 1000, true},        // clock set back: the difference wraps
      {1766400000, 0, true},    // the first pass after start
      {13, 0xFFFFFFF0U, false}, // 29 s across the 32-bit wrap
      {14, 0xFFFFFFF0U, true},  // 30 s across it
  };
  for (const Case &c : cases) {
    EXPECT_EQ(statusdue(c.now, c.last), c.due) << c.now << " after " << c.last;
  }
}

} // namespace

namespace {

TEST_F(Runtime, ServersResolveToDottedQuadsOnce) {
  const std::pair<const char *, const char *> cases[] = {
      {"127.0.0.2", "127.0.0.2"}, {"localhost", "127.0.0.1"}, {"198.51.100.7", "198.51.100.7"}};
  for (const auto &[name, address] : cases) {
    char got[INET_ADDRSTRLEN] = "";
    EXPECT_EQ(resolveserver(name, got), 0) << name;
    EXPECT_STREQ(got, address) << name;
  }
}

TEST_F(RuntimeDeathTest, AServerNameThatDoesNotResolveEndsTheStartWithOneLine) {
  // Only where no query can leave the machine: the private network has nothing but loopback.
  if (!testenv::privatenetwork()) {
    GTEST_SKIP() << "needs a private network namespace, so that no name server is asked";
  }
  ASSERT_EQ(GatewayState::load({{"LORARELAY_SERVER2", "no-such-server.invalid"}}), "");
  sim::power_on(sim::Chip::sx1276);
  EXPECT_EXIT(startup(), ::testing::ExitedWithCode(1),
              "^lorarelay: cannot resolve the server name no-such-server.invalid "
              "\\(LORARELAY_SERVER2\\): .*; check the name and the network");
}

} // namespace
