// What the test programs share: a private network for each test process where the system allows
// it, and the paths of the built programs.
#pragma once

#include <string>

namespace testenv {

// True when this process runs in a network namespace of its own, with only a loopback that is up.
bool privatenetwork();

// Runs a shell command in this process's network; returns its exit status.
int shell(const std::string &command);

} // namespace testenv
