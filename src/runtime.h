// The runtime: the settings loaded, the program's arguments, the start-up, the loop's pass and its
// one wait, the stop on a signal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "radio.h"
#include "statelist.h"

// Gives a setting's value by its name, or nullptr where it is not set.
using SettingLookup = std::function<const char *(const char *name)>;
// The build's value of a setting, as text; nullptr for a name that is no setting.
const char *builddefault(const char *name);
// Sets every setting from lookup, or to the build's value where lookup has none, once all are
// good; otherwise changes nothing and returns the line saying which value is refused and why.
// Values taken but probably wrong are added to warnings, one text each.
std::string loadsettings(const SettingLookup &lookup, std::vector<std::string> *warnings = nullptr);
// loadsettings() from the environment; a refused value is one line on standard error and exit
// status 78 (EX_CONFIG), which the service does not restart on.
void loadsettingsorexit();
// The program's arguments: -1 when it is to run as the gateway, else the exit status once
// --help or --version has been answered, or the usage shown for anything else.
int commandline(int argc, char **argv);
// The board, the radio, the gateway's identity and the protocol the settings choose.
void startup();
// One pass of the main loop: the packet pass, the protocol's pass (lasttime is the time of the
// last status report, kept by the loop), and the wait for the next thing: the radio's event or
// what the protocol has due; where its line has no edge detection, 1 ms.
void looppass(uint32_t &lasttime);
// SIGTERM, SIGINT and SIGHUP stop the gateway at its next pass, or at once where it waits: a
// transmission is let finish only where it ends within 100 ms, the chip is put to sleep, one line
// says which signal, and the status is 0.
void catchstops();
// Fetches the packet the chip holds and counts it, saying a CRC error: true for a good packet.
bool heardpacket(Packet &p);
// The packet pass: a good packet the chip holds goes to the protocol chosen at start-up.
void receivepacket();

std::vector<StateVariable> runtimestate();
