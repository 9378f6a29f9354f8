// The gateway's whole module state, for in-process tests and benchmarks: every variable of each
// module's state list (its <module>state()) saved when a GatewayState is made and put back when it
// goes, the sockets the gateway opened meanwhile closed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "statelist.h"
#include "upstream.h"

class GatewayState {
public:
  GatewayState();
  ~GatewayState();
  GatewayState(const GatewayState &) = delete;
  GatewayState &operator=(const GatewayState &) = delete;

  // Puts the variables of one file's list back as they were when this GatewayState was made, such
  // as downlinkstate(): no transmission queued, the servers' paths as at the start.
  void reset(const std::vector<StateVariable> &list) const;

  // Sets the gateway's settings through its own loader: the test settings, with these over them.
  // "" when they were taken, else the loader's refusal (and nothing changed).
  static std::string load(const std::vector<std::pair<std::string, std::string>> &over = {});

  // Every file's list, runtime.cpp's first.
  static std::vector<StateVariable> all();

private:
  struct Saved {
    StateVariable variable;
    std::vector<uint8_t> bytes;
  };
  std::vector<Saved> saved_;
  bool identityopen_; // the interface query's socket was open before the test
  std::array<int, SERVERS> servers_{};
};
