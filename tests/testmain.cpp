// Every test process tries to move into a network namespace of its own, so that its UDP ports
// (1700 for the servers, 1681 for the virtual air) are its own and tests can run side by side.
// Where that is not permitted, the processes take turns through a lock file instead, and the
// tests that need their own network skip.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "network.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!testenv::enterprivatenetwork()) {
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
