// Start-up, the fatal-error exit and the status timer.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "network.h"

namespace {

class Runtime : public Gateway {};

TEST_F(Runtime, StartupPrintsIdentifierListeningLineAndSeparator) {
  if (!testenv::privatenetwork()) {
    GTEST_SKIP() << "needs a private network namespace to be sure there is no eth0: "
                 << testenv::noprivatenetwork();
  }
  const std::string out = start();
  EXPECT_EQ(out, "SX1276 detected, starting.\n"
                 "Gateway ID: 00:00:00:ff:ff:00:00:00\n"
                 "Listening at SF7 on 868.100000 Mhz.\n"
                 "------------------\n");
  EXPECT_TRUE(identityopen());
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

TEST_F(Runtime, IdentifierComesFromTheInterfacesHardwareAddress) {
  if (!testenv::privatenetwork()) {
    GTEST_SKIP() << "needs a private network namespace to add an eth0: "
                 << testenv::noprivatenetwork();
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

// What resolveserver makes of a name in a child whose /etc is a folder of the test's own, holding
// only the hosts file given and a name service that reads it: the address found, or the reason
// the child could not have that /etc ("skip: ..."), or the lookup's error.
std::string resolvedunder(const std::string &hosts, const char *name) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    return std::string("skip: no pipe: ") + strerror(errno);
  }
  const pid_t child = fork();
  if (child == 0) {
    std::string said;
    char got[INET_ADDRSTRLEN] = "";
    const auto file = [](const char *path, const std::string &text) {
      FILE *f = fopen(path, "w");
      const bool ok = f != nullptr && fputs(text.c_str(), f) >= 0;
      return f != nullptr && fclose(f) == 0 && ok;
    };
    // The mounts stay in the child's own mount namespace, kept from propagating to the system's.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/etc", "tmpfs", 0, "size=64k") != 0) {
      said = std::string("skip: no mount namespace of its own: ") + strerror(errno);
    } else if (!file("/etc/hosts", hosts) || !file("/etc/nsswitch.conf", "hosts: files\n")) {
      said = std::string("skip: cannot write the test's /etc: ") + strerror(errno);
    } else {
      const int error = resolveserver(name, got);
      said = error == 0 ? got : std::string("lookup failed: ") + gai_strerror(error);
    }
    const bool sent =
        write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    _exit(sent ? 0 : 1);
  }
  close(report[1]);
  std::string said;
  char text[256];
  for (ssize_t n; (n = read(report[0], text, sizeof text)) > 0;) {
    said.append(text, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  return child != -1 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                 WEXITSTATUS(status) == 0
             ? said
             : "the child ended without an answer";
}

// A dotted quad is taken as it is; a name is looked up, here in a hosts file of the test's own,
// so that the answer is the test's whatever this system's /etc/hosts holds, or where it has none.
TEST_F(Runtime, ServersResolveToDottedQuadsOnce) {
  for (const char *quad : {"127.0.0.2", "198.51.100.7"}) {
    char got[INET_ADDRSTRLEN] = "";
    EXPECT_EQ(resolveserver(quad, got), 0) << quad;
    EXPECT_STREQ(got, quad);
  }
  const std::string found =
      resolvedunder("127.0.0.3 lorarelay-server.test\n", "lorarelay-server.test");
  if (found.rfind("skip: ", 0) == 0) {
    GTEST_SKIP() << "the name's case needs a mount namespace: " << found.substr(6);
  }
  EXPECT_EQ(found, "127.0.0.3");
}

TEST_F(RuntimeDeathTest, AServerNameThatDoesNotResolveEndsTheStartWithOneLine) {
  // Only where no query can leave the machine: the private network has nothing but loopback.
  if (!testenv::privatenetwork()) {
    GTEST_SKIP() << "needs a private network namespace, so that no name server is asked: "
                 << testenv::noprivatenetwork();
  }
  ASSERT_EQ(GatewayState::load({{"LORARELAY_SERVER2", "no-such-server.invalid"}}), "");
  sim::power_on(sim::Chip::sx1276);
  EXPECT_EXIT(startup(), ::testing::ExitedWithCode(1),
              "^lorarelay: cannot resolve the server name no-such-server.invalid "
              "\\(LORARELAY_SERVER2\\): .*; check the name and the network");
}

} // namespace
