// The loop's wake-up by signal: a protocol arms its sockets to raise SIGIO when something comes
// (a server's datagram, the LNS's connection), which ends the loop's wait at once.
#pragma once

#include <vector>

#include "statelist.h"

// Installs SIGIO's handler and the timer that raises it again for a signal that came too early;
// once, whoever calls it first.
void wakeonsignal();
// For another signal's handler (a stop): ends the loop's wait as SIGIO does.
void wakefromhandler();
// A signal came since the last clearsignalled().
bool signalled();
void clearsignalled();
// The loop's wait begins and ends: a signal that comes between the loop's last look at
// signalled() and the wait's start (two steps, as the board's wait takes no signal mask as
// ppoll() does) is raised again REWAKE_NS later, ending the wait if it has begun by then.
void beginwait();
void endwait();

std::vector<StateVariable> wakestate();
