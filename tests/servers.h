// Stands in for the two network servers: one UDP socket on port 1700 of every local address,
// which tells for each datagram the address it was sent to, so the order across both servers shows.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

struct Datagram {
  std::string to; // destination address
  std::vector<uint8_t> bytes;
  std::string json() const {
    return bytes.size() > 12 ? std::string(bytes.begin() + 12, bytes.end()) : "";
  }
};

class Servers {
public:
  explicit Servers(uint16_t port = 1700) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  }
  ~Servers() { close(fd_); }
  Servers(const Servers &) = delete;
  Servers &operator=(const Servers &) = delete;

  bool bound() const { return bound_; }

  // The next datagram, or none within the time-out.
  bool next(Datagram &d, int timeoutms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutms) <= 0) {
      return false;
    }
    uint8_t buffer[65536];
    char control[256];
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &msg, 0);
    if (n < 0) {
      return false;
    }
    d.bytes.assign(buffer, buffer + n);
    d.to.clear();
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        const auto *info = reinterpret_cast<const in_pktinfo *>(CMSG_DATA(c));
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &info->ipi_addr, text, sizeof text);
        d.to = text;
      }
    }
    return true;
  }

  // The next datagram to both servers: it must reach 127.0.0.1 first, then 127.0.0.2, identical.
  Datagram pair(int timeoutms = 5000) {
    Datagram first;
    Datagram second;
    EXPECT_TRUE(next(first, timeoutms)) << "no datagram arrived";
    EXPECT_TRUE(next(second, 1000)) << "the second server got nothing";
    EXPECT_EQ(first.to, "127.0.0.1");
    EXPECT_EQ(second.to, "127.0.0.2");
    EXPECT_EQ(first.bytes, second.bytes) << "both servers get the same bytes";
    return first;
  }

  // Whether anything arrives within the time.
  bool quiet(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

private:
  int fd_ = -1;
  bool bound_ = false;
};
