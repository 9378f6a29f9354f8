// A private network for a test process where the system allows it: as root a network namespace
// of its own, as an ordinary user one inside a user namespace of its own (Debian's default).

#include "network.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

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
bool enter() {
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

bool enterprivatenetwork() {
  isolated = isolated || enter();
  return isolated;
}

bool privatenetwork() { return isolated; }

int shell(const std::string &command) {
  const int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// The calling thread at the lowest CPU priority. On Linux a nice value belongs to the thread named
// by its id.
void floodpriority() { setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19); }
} // namespace

Flood::Flood(Servers &servers, const Datagram &to, std::vector<uint8_t> fromserver,
             std::vector<uint8_t> fromstranger)
    : fromserver_(std::move(fromserver)), fromstranger_(std::move(fromstranger)) {
  server_ = std::thread([this, &servers, to] {
    floodpriority();
    while (!stopping_) {
      sent_ += servers.reply("127.0.0.1", to, fromserver_) ? 1 : 0;
    }
  });
  stranger_ = std::thread([this, to] {
    floodpriority();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    while (!stopping_) {
      sent_ += sendto(fd, fromstranger_.data(), fromstranger_.size(), 0,
                      reinterpret_cast<const sockaddr *>(&to.from), sizeof to.from) > 0
                   ? 1
                   : 0;
    }
    close(fd);
  });
}

Flood::~Flood() { stop(); }

uint32_t Flood::stop() {
  stopping_ = true;
  for (std::thread *t : {&server_, &stranger_}) {
    if (t->joinable()) {
      t->join();
    }
  }
  return sent_;
}

} // namespace testenv
