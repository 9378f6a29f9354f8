// Every test process tries to move into a network namespace of its own, so that its UDP ports
// (1700 for the servers, 1681 for the virtual air) are its own and tests can run side by side: as
// root directly, as an ordinary user inside a user namespace of its own, where the system allows
// those (Debian's default). Where neither is permitted, the processes take turns through a lock
// file instead, and the tests that need their own network skip.

#include "testmain.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
bool writefile(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd == -1) {
    return false;
  }
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// In a new user namespace the process is root over the network namespace made with it, so it may
// set its loopback up and add interfaces; outside, it stays the user it was.
bool enterprivatenetwork() {
  if (unshare(CLONE_NEWNET) == 0) {
    return loopbackup();
  }
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return false;
  }
  return writefile("/proc/self/setgroups", "deny") &&
         writefile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         writefile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") && loopbackup();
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
  if (testenv::enterprivatenetwork()) {
    testenv::isolated = true;
  } else {
    // Every user's test processes share the lock, whatever the umask made of its mode.
    const int lock = open("/tmp/lorarelay-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock != -1) {
      fchmod(lock, 0666);
    }
    if (lock == -1 || flock(lock, LOCK_EX) == -1) {
      fprintf(stderr, "cannot take /tmp/lorarelay-tests.lock: %s\n", strerror(errno));
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
