// The gateway's whole module state, for in-process tests and benchmarks: saved when a GatewayState
// is made and put back when it goes, the socket the gateway opened meanwhile closed.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

class GatewayState {
public:
  GatewayState();
  ~GatewayState();
  GatewayState(const GatewayState &) = delete;
  GatewayState &operator=(const GatewayState &) = delete;

  // Sets the gateway's settings through its own loader: the test settings, with these over them.
  // "" when they were taken, else the loader's refusal (and nothing changed).
  static std::string load(const std::vector<std::pair<std::string, std::string>> &over = {});

private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};
