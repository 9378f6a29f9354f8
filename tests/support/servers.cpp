/*
 * Plays the servers' end of the gateway's UDP traffic and listens for the JSON objects sent to a
 * loopback port. One socket bound to every local address serves both servers: control messages
 * tell which address a datagram was sent to and when it arrived, and on the way out they choose
 * the address it comes from. A reply needs a datagram received earlier, whose sender becomes its
 * destination. The constructors do not throw, so bound() has to be asked before the sockets are
 * relied on.
 */
#include "servers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

Servers::Servers(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // The socket is bound to INADDR_ANY, so the address a datagram was sent to can be learnt only
  // from the control message this option turns on.
  setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  // Each datagram's arrival is the kernel's, not when this reader's poll() woke to it.
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // Room for a burst at the channel's limit while the reader is busy.
  const int size = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

Servers::~Servers() { close(fd_); }

// A deadline already past becomes a time-out of 0, which still takes a datagram that is waiting; a
// negative one would make poll() wait without end.
bool Servers::next(Datagram &d, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
  return next(d, static_cast<int>(std::max<long long>(left, 0)));
}

bool Servers::next(Datagram &d, int timeoutms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutms) <= 0) {
    return false;
  }
  static uint8_t buffer[65536];
  char control[256];
  iovec iov{buffer, sizeof buffer};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  sockaddr_in from{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  const ssize_t n = recvmsg(fd_, &msg, 0);
  if (n < 0) {
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  d.at = now;
  d.from = from;
  d.bytes.assign(buffer, buffer + n);
  // The caller may reuse one Datagram, so the address of the last one must not remain if no packet
  // info comes.
  d.to.clear();
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      const auto *info = reinterpret_cast<const in_pktinfo *>(CMSG_DATA(c));
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &info->ipi_addr, text, sizeof text);
      d.to = text;
    }
    // The kernel stamps the wall clock: how long ago that was, on the steady clock.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      timespec wall{};
      clock_gettime(CLOCK_REALTIME, &wall);
      // The nanosecond part may be negative and the sum still holds: a stamp of 5 s 999000000 ns
      // read at 6 s 1000000 ns gives 1 s - 998000000 ns = 2 ms.
      const auto ago = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                       std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
      // The wall clock can be set between the stamp and this reading. An age that is not above 0
      // and below 1 s is not used, and the time of reading stays.
      if (ago > std::chrono::nanoseconds(0) && ago < std::chrono::seconds(1)) {
        d.at = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(ago);
      }
    }
  }
  return true;
}

std::string Servers::pair(Datagram &first, int timeoutms) {
  Datagram second;
  if (!next(first, timeoutms)) {
    return "no datagram arrived";
  }
  if (!next(second, 1000)) {
    return "the second server got nothing";
  }
  if (first.to != "127.0.0.1" || second.to != "127.0.0.2") {
    return "sent to " + first.to + " and then " + second.to +
           ", not to 127.0.0.1 and then 127.0.0.2";
  }
  return first.bytes == second.bytes ? "" : "the two servers got different bytes";
}

// Only a time-out counts as quiet, not an error of poll(). A datagram that does arrive is left in
// the socket for next().
bool Servers::quiet(int ms) {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, ms) == 0;
}

bool Servers::reply(const std::string &address, const Datagram &to,
                    const std::vector<uint8_t> &bytes) {
  iovec iov{const_cast<uint8_t *>(bytes.data()), bytes.size()};
  char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  sockaddr_in dest = to.from;
  msg.msg_name = &dest;
  msg.msg_namelen = sizeof dest;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  // On sending, ipi_spec_dst is the source address, so one socket can answer as either server; the
  // source port is the one it is bound to.
  inet_aton(address.c_str(), &info.ipi_spec_dst);
  memcpy(CMSG_DATA(c), &info, sizeof info);
  return sendmsg(fd_, &msg, 0) == static_cast<ssize_t>(bytes.size());
}

// The token goes high byte first: 0x1234 is sent as 0x12, 0x34.
std::vector<uint8_t> pullresp(const nlohmann::ordered_json &txpk, uint16_t token) {
  std::vector<uint8_t> d = {protocol::VERSION_DOWNLINK, static_cast<uint8_t>(token >> 8),
                            static_cast<uint8_t>(token), protocol::PULL_RESP};
  const std::string text = nlohmann::ordered_json{{"txpk", txpk}}.dump();
  d.insert(d.end(), text.begin(), text.end());
  return d;
}

DownlinkListener::DownlinkListener(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_aton("127.0.0.1", &at.sin_addr);
  bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
}

DownlinkListener::~DownlinkListener() { close(fd_); }

// Text that does not parse gives a discarded value as well, since parse() is told not to throw; a
// failed recv() ends there too, as empty text.
nlohmann::ordered_json DownlinkListener::next(int timeoutms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutms) <= 0) {
    return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  }
  char buffer[2048];
  const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  return nlohmann::ordered_json::parse(
      std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), nullptr, false);
}
