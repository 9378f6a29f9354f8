// The Basics Station client's files: tc.uri, tc.trust, tc.crt and tc.key in
// LORARELAY_STATION_DIR, read once at start; a file that is wrong ends the start-up with one
// line naming it and what to do, and exit status 78.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "client.h"
#include "identity.h"
#include "radio.h"
#include "settings.h"
#include "station/entry.h"
#include "txqueue.h"
#include "upstream.h"
#include "warn.h"

namespace basicstation {

// Ends the program through fatal() and never returns, so callers go on after it without a return
// of their own.
[[noreturn]] void refusefile(const char *file, const char *what) {
  fatal(EX_CONFIG, "%s/%s %s", stationdir, file, what);
}

// Reads STATION_DIR/file whole into to; false where it does not exist. Any other failure ends
// the program with a line naming the file.
bool readfile(const char *file, char *to, size_t room, char (&fullpath)[PATH_MAX]) {
  snprintf(fullpath, sizeof fullpath, "%s/%s", stationdir, file);
  const int fd = open(fullpath, O_RDONLY | O_CLOEXEC);
  // Only ENOENT counts as an absent file, which the caller may accept; a file that is there but
  // cannot be opened ends the start-up below.
  if (fd == -1 && errno == ENOENT) {
    return false;
  }
  if (fd == -1) {
    char why[300];
    snprintf(why, sizeof why,
             "cannot be read: %s; let the gateway's user read it (group lorarelay, mode 640)",
             strerror(errno));
    refusefile(file, why);
  }
  size_t length = 0;
  ssize_t n = 0;
  // A read may bring less than was asked, so it repeats until the end of the file, an error, or a
  // buffer with one byte left for the terminator.
  while (length + 1 < room && (n = read(fd, to + length, room - 1 - length)) > 0) {
    length += static_cast<size_t>(n);
  }
  // Kept before close(), which may change errno.
  const int error = errno;
  close(fd);
  if (n < 0) {
    char why[300];
    snprintf(why, sizeof why, "cannot be read: %s", strerror(error));
    refusefile(file, why);
  }
  // A full buffer may mean that more followed, so it is refused too: with tc.uri's 256 bytes of
  // room, 254 are taken and 255 refused.
  if (length + 1 >= room) {
    refusefile(file, "is too long for what it should hold; check that it is the right file");
  }
  to[length] = 0;
  return true;
}

// Fills fullpath whether or not the file is there. It needs no right to read the file itself,
// hence the separate access() checks in readfiles().
bool exists(const char *file, char (&fullpath)[PATH_MAX]) {
  snprintf(fullpath, sizeof fullpath, "%s/%s", stationdir, file);
  struct stat st {};
  return stat(fullpath, &st) == 0;
}

// tc.key alone: HTTP header lines for the upgrade request, each "Name: value", CRLF or LF.
void takeheaders(const char *text) {
  client.headerslength = 0;
  const char *at = text;
  while (*at != 0) {
    const char *end = strchr(at, '\n');
    const size_t n = end == nullptr ? strlen(at) : static_cast<size_t>(end - at);
    // n stays the whole line's length, to step over it; length is what remains without trailing
    // spaces and CR. A line left empty is skipped.
    size_t length = n;
    while (length > 0 && (at[length - 1] == '\r' || at[length - 1] == ' ')) {
      length--;
    }
    if (length > 0) {
      // The name before the colon must be non-empty and without a space: "Authorization: Bearer x"
      // passes, a PEM line without a colon does not.
      const char *colon = static_cast<const char *>(memchr(at, ':', length));
      if (colon == nullptr || colon == at ||
          memchr(at, ' ', static_cast<size_t>(colon - at)) != nullptr) {
        refusefile("tc.key", "holds neither a private key for tc.crt nor HTTP header lines such "
                             "as \"Authorization: Bearer NNSXS...\"; write the token's line there");
      }
      memcpy(client.headers + client.headerslength, at, length);
      client.headerslength += length;
      client.headers[client.headerslength++] = '\r';
      client.headers[client.headerslength++] = '\n';
    }
    at += n + (end != nullptr ? 1 : 0);
  }
}

// Leaves in client the URI, flags, paths and header lines that stationstart() and the connection
// use; since each refusal exits, returning means that the files passed these checks.
void readfiles() {
  // Half the size of client.headers, since takeheaders() may lengthen each line when it ends it
  // with CRLF.
  char text[sizeof client.headers / 2];
  char fullpath[PATH_MAX];
  if (!readfile("tc.uri", client.taken, sizeof client.taken, fullpath)) {
    refusefile("tc.uri", "does not exist; write the LNS's address there, such as "
                         "wss://eu1.cloud.thethings.network:8887, or set LORARELAY_STATION_DIR");
  }
  // An editor's final newline would otherwise become part of the URI.
  size_t n = strlen(client.taken);
  while (n > 0 && (client.taken[n - 1] == '\n' || client.taken[n - 1] == '\r' ||
                   client.taken[n - 1] == ' ')) {
    client.taken[--n] = 0;
  }
  // Holds for both connections: connectto() refuses a muxs URI whose scheme differs from this one.
  client.secure = strncmp(client.taken, "wss://", 6) == 0;
  if (!client.secure && strncmp(client.taken, "ws://", 5) != 0) {
    refusefile("tc.uri", "is not a ws:// or wss:// URI; write the LNS's address as "
                         "wss://host:port (or ws:// where the server takes no TLS)");
  }
  client.hastrust = exists("tc.trust", client.trustpath);
  if (client.hastrust && access(client.trustpath, R_OK) != 0) {
    readfile("tc.trust", text, sizeof text, client.trustpath); // names the error and exits
  }
  client.hascrt = exists("tc.crt", client.crtpath);
  if (client.hascrt && access(client.crtpath, R_OK) != 0) {
    readfile("tc.crt", text, sizeof text, client.crtpath);
  }
  if (exists("tc.key", client.keypath)) {
    struct stat st {};
    stat(client.keypath, &st);
    // Any permission bit for others is enough to refuse: 640 passes, 644 does not.
    if ((st.st_mode & S_IRWXO) != 0) {
      refusefile("tc.key", "can be read by any user; chmod o-rwx it (mode 640, owner root, "
                           "group the gateway's)");
    }
    if (!readfile("tc.key", text, sizeof text, client.keypath)) {
      refusefile("tc.key", "vanished while it was read");
    }
    // tc.crt decides what tc.key means: without it, header lines; with it, a private key, which is
    // only looked at here for its PEM marker, as the library is given the path.
    if (!client.hascrt) {
      takeheaders(text);
    } else if (strstr(text, "-----BEGIN") == nullptr) {
      refusefile("tc.key", "is not a PEM private key for tc.crt; put the client key there, or "
                           "remove tc.crt to send tc.key's lines as HTTP headers");
    }
  } else if (client.hascrt) {
    refusefile("tc.key", "does not exist but tc.crt does; put tc.crt's private key there");
  }
  if (client.hascrt && !client.secure) {
    refusefile("tc.crt", "is a client certificate, which needs TLS, but tc.uri is ws://; use "
                         "wss:// or remove tc.crt and tc.key");
  }
  memset(text, 0, sizeof text);
}

} // namespace basicstation
