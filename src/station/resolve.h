// A host name's addresses looked up with c-ares beside the gateway's loop. c-ares reads
// /etc/resolv.conf, /etc/hosts and the hosts line of /etc/nsswitch.conf itself, so a lookup needs
// nothing of the C library's resolver (a static program has none that works). The lookup's
// sockets raise SIGIO when an answer comes, which ends the loop's wait; each pass takes what came
// without waiting. Its outcome is told in getaddrinfo's codes (EAI_*), for gai_strerror's words.
#pragma once

#include <ares.h>

struct Lookup {
  ares_channel channel = nullptr;
  int error = 0;                  // EAI_INPROGRESS while the lookup runs
  ares_addrinfo *found = nullptr; // its addresses, once it has ended without error
};

// Starts looking host up (IPv4 and IPv6, for a stream socket); 0 or an EAI_* code.
int startlookup(Lookup &lookup, const char *host);
// Takes what has come for the lookup, without waiting: EAI_INPROGRESS while it runs, then 0 (its
// addresses in found) or an EAI_* code.
int lookuperror(Lookup &lookup);
// Frees the lookup's addresses and its channel.
void endlookup(Lookup &lookup);
