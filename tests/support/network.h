// A private network for each test or benchmark process, where the system allows it.
#pragma once

#include <string>

namespace testenv {

// Moves this process into a network namespace of its own, with only a loopback that is up;
// false where the system does not permit it.
bool enterprivatenetwork();

// True when this process runs in a network namespace of its own, with only a loopback that is up.
bool privatenetwork();

// Runs a shell command in this process's network; returns its exit status.
int shell(const std::string &command);

// Gives the calling thread the lowest CPU priority (nice 19). A flood a test sends from this
// machine then takes only the CPU the gateway leaves, as a flood from another host would: what
// is measured is the gateway's handling of the datagrams, not its share of a saturated CPU.
void floodpriority();

} // namespace testenv
