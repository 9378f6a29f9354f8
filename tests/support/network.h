// A private network for each test or benchmark process, where the system allows it, and a flood
// of datagrams to send on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "servers.h"

namespace testenv {

// Moves this process into a network namespace of its own, with only a loopback that is up: as
// root directly, else (or where root may not bring a loopback up) inside a user namespace of its
// own. False where neither is permitted; the process then stays in the network it was in.
bool enterprivatenetwork();

// Why this process has no private network, for a test's skip ("" when it has one).
const std::string &noprivatenetwork();

// True when this process runs in a network namespace of its own, with only a loopback that is up.
bool privatenetwork();

// Runs a shell command in this process's network; returns its exit status.
int shell(const std::string &command);

// A flood of datagrams to where a datagram came from, until stop(): two threads send as fast as
// they can, one the bytes fromserver from the first server's address and port (127.0.0.1:1700,
// as Servers::reply does), one the bytes fromstranger from a socket of its own. Both run at the
// lowest CPU priority (nice 19), so the flood takes only the CPU the gateway leaves, as a flood
// from another host would: what is measured is the gateway's handling of the datagrams, not its
// share of a saturated CPU.
class Flood {
public:
  Flood(Servers &servers, const Datagram &to, std::vector<uint8_t> fromserver,
        std::vector<uint8_t> fromstranger);
  ~Flood();
  Flood(const Flood &) = delete;
  Flood &operator=(const Flood &) = delete;
  // Ends the flood; the datagrams it sent.
  uint32_t stop();

private:
  std::vector<uint8_t> fromserver_;
  std::vector<uint8_t> fromstranger_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> sent_{0}; // 32 bits: lock-free on every Pi, with no libatomic
  std::thread server_;
  std::thread stranger_;
};

} // namespace testenv
