// Every test process tries to move into a network namespace of its own, so that its UDP ports
// (1700 for the servers, 1681 for the virtual air) are its own and tests can run side by side.
// Where that is not permitted, the processes take turns through a lock file instead.

#include "testmain.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testenv {
namespace {
bool isolated = false;

bool loopbackup() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd == -1) {
    return false;
  }
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}
} // namespace

bool privatenetwork() { return isolated; }

int shell(const std::string &command) {
  const int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testenv

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (unshare(CLONE_NEWNET) == 0 && testenv::loopbackup()) {
    testenv::isolated = true;
  } else {
    const int lock = open("/tmp/lorarelay-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock == -1 || flock(lock, LOCK_EX) == -1) {
      fprintf(stderr, "cannot take /tmp/lorarelay-tests.lock: %s\n", strerror(errno));
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
