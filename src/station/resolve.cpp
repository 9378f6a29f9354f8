#include "resolve.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// getaddrinfo's code for c-ares's, so that the lines say what they would with the C library's.
int eai(int status) {
  switch (status) {
  case ARES_SUCCESS: return 0;
  case ARES_ENOTFOUND:
  case ARES_ENODATA:
  case ARES_ENONAME:
  case ARES_EBADNAME: return EAI_NONAME;
  case ARES_ESERVFAIL:
  case ARES_EREFUSED:
  case ARES_ECONNREFUSED:
  case ARES_ETIMEOUT: return EAI_AGAIN;
  case ARES_ENOMEM: return EAI_MEMORY;
  case ARES_EBADFAMILY: return EAI_FAMILY;
  case ARES_EBADFLAGS:
  case ARES_EBADHINTS: return EAI_BADFLAGS;
  default: return EAI_FAIL;
  }
}

// Each socket of a lookup raises SIGIO when an answer arrives on it.
int onsocket(ares_socket_t fd, int /*type*/, void * /*data*/) {
  fcntl(fd, F_SETOWN, getpid());
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC);
  return ARES_SUCCESS;
}

void ended(void *arg, int status, int /*timeouts*/, ares_addrinfo *found) {
  auto &lookup = *static_cast<Lookup *>(arg);
  lookup.error = eai(status);
  if (status == ARES_SUCCESS) {
    lookup.found = found;
  } else {
    ares_freeaddrinfo(found);
  }
}

} // namespace

int startlookup(Lookup &lookup, const char *host) {
  endlookup(lookup);
  // The system's settings are read at each lookup, so that a change to them counts at the next.
  const int made = ares_init(&lookup.channel);
  if (made != ARES_SUCCESS) {
    lookup.channel = nullptr;
    return eai(made);
  }
  ares_set_socket_callback(lookup.channel, onsocket, nullptr);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_ADDRCONFIG;
  lookup.error = EAI_INPROGRESS;
  // An answer from /etc/hosts ends the lookup at once, within this call.
  ares_getaddrinfo(lookup.channel, host, nullptr, &hints, ended, &lookup);
  return 0;
}

int lookuperror(Lookup &lookup) {
  if (lookup.error != EAI_INPROGRESS) {
    return lookup.error;
  }
  fd_set reading;
  fd_set writing;
  FD_ZERO(&reading);
  FD_ZERO(&writing);
  const int count = ares_fds(lookup.channel, &reading, &writing);
  timeval now{};
  if (count > 0 && select(count, &reading, &writing, nullptr, &now) < 0) {
    FD_ZERO(&reading);
    FD_ZERO(&writing);
  }
  // Reads what has come, and sends again or gives up where an answer is overdue.
  ares_process(lookup.channel, &reading, &writing);
  return lookup.error;
}

void endlookup(Lookup &lookup) {
  if (lookup.found != nullptr) {
    ares_freeaddrinfo(lookup.found);
    lookup.found = nullptr;
  }
  if (lookup.channel != nullptr) {
    ares_destroy(lookup.channel);
    lookup.channel = nullptr;
  }
}
