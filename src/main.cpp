// The gateway: start up, then poll the radio and time the status report, for ever.

#include <csignal>
#include <cstdio>

#include "runtime.h"

int main(int argc, char **argv) {
  // Each line reaches a pipe or the journal as soon as it is written, not when a buffer fills.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A reader that goes away (a pipe to head, a log reader restarting) must not end the gateway
  // on its next line, before the packet it announces is sent: console writes just fail.
  signal(SIGPIPE, SIG_IGN);
  const int status = commandline(argc, argv);
  if (status >= 0) {
    return status;
  }
  loadsettingsorexit();
  startup();
  catchstops();
  // Zero puts the first status report right after the first poll, so a network server sees the
  // gateway as soon as it runs.
  uint32_t lasttime = 0;
  for (;;) {
    looppass(lasttime);
  }
}
