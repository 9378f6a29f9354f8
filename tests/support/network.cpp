// A private network for a test process where the system allows it: as root a network namespace
// of its own, as an ordinary user one inside a user namespace of its own (Debian's default).

#include "network.h"

#include <cerrno>
#include <cstdio>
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

std::string failed(const std::string &what) { return what + ": " + strerror(errno); }

// As root: a network namespace of its own. Making one needs CAP_SYS_ADMIN, bringing its loopback
// up CAP_NET_ADMIN, which a container may withhold: then the process goes back to the network it
// came from rather than run on in one where nothing can be sent.
std::string asroot() {
  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home == -1) {
    return failed("cannot open /proc/self/ns/net");
  }
  std::string why;
  if (unshare(CLONE_NEWNET) != 0) {
    why = failed("no network namespace of its own");
  } else if (!loopbackup()) {
    why = failed("a network namespace of its own, but its loopback does not come up");
    if (setns(home, CLONE_NEWNET) != 0) {
      fprintf(stderr, "%s; nor can the test go back to its own network: %s\n", why.c_str(),
              strerror(errno));
      _exit(1);
    }
  }
  close(home);
  return why;
}

// In a new user namespace the process is root over the network namespace made with it, so it may
// set its loopback up and add interfaces; outside, it stays the user it was.
std::string inusernamespace() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return failed("no user namespace with a network of its own");
  }
  if (!writefile("/proc/self/setgroups", "deny") ||
      !writefile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writefile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return failed("a user namespace whose user cannot be mapped");
  }
  return loopbackup() ? "" : failed("a user namespace whose loopback does not come up");
}

// There is no way back out of a user namespace: a child tries it first, and only where it
// succeeded does this process follow.
std::string trieduserns() {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    return failed("no pipe to try a user namespace with");
  }
  const pid_t child = fork();
  if (child == 0) {
    const std::string why = inusernamespace();
    const bool sent = write(report[1], why.data(), why.size()) == static_cast<ssize_t>(why.size());
    _exit(why.empty() && sent ? 0 : 1);
  }
  close(report[1]);
  std::string why;
  char text[256];
  for (ssize_t n; (n = read(report[0], text, sizeof text)) > 0;) {
    why.append(text, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  if (child == -1 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return why.empty() ? "trying a user namespace failed" : why;
  }
  why = inusernamespace();
  if (!why.empty()) {
    fprintf(stderr, "%s, after a trial that succeeded; the test cannot go on there\n", why.c_str());
    _exit(1);
  }
  return "";
}

std::string reason = "not tried yet";

} // namespace

bool enterprivatenetwork() {
  if (isolated) {
    return true;
  }
  const std::string root = asroot();
  const std::string user = root.empty() ? "" : trieduserns();
  isolated = root.empty() || user.empty();
  reason = isolated ? "" : root + "; " + user;
  return isolated;
}

const std::string &noprivatenetwork() { return reason; }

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
