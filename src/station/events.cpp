// The library's callback: what it reports of the Basics Station client's connection (its
// headers to add, the certificates to verify, the WebSocket open, room to write, a message or
// pong received, the connection failed or closed), each turned into the client's next step and,
// where the connection ends, the line that says why.

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libwebsockets.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "client.h"
#include "lns.h"
#include "settings.h"
#include "warn.h"

namespace basicstation {

char incoming[RECEIVE_ROOM + 1];
size_t incominglength = 0;
bool toolong = false;

int callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t length) {
  switch (reason) {
  case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
    auto **p = static_cast<unsigned char **>(in);
    if (headerslength + 2 > length) {
      return -1;
    }
    memcpy(*p, headers, headerslength);
    *p += headerslength;
    return 0;
  }
  case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS:
    // Without tc.trust the server is verified against the system's CA store (OpenSSL's own,
    // which SSL_CERT_FILE and SSL_CERT_DIR may move). The library passes its context in user.
    if (!hastrust && user != nullptr) {
      SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX *>(user));
    }
    if (user != nullptr) {
      SSL_CTX_set_info_callback(static_cast<SSL_CTX *>(user), tlsinfo);
    }
    return 0;
  case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION:
    return verifyserver(static_cast<X509_STORE_CTX *>(user), length != 0);
  case LWS_CALLBACK_CLIENT_ESTABLISHED: {
    const int fd = lws_get_socket_fd(wsi);
    if (fd >= 0) {
      fcntl(fd, F_SETOWN, getpid());
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC);
      keepwatch(fd);
      socketfd = fd;
    }
    established = true;
    lastheard = monotonicms();
    if (phase == Phase::muxs) {
      printf("LNS connected: %s\n", muxsuri);
    }
    lws_callback_on_writable(wsi);
    return 0;
  }
  case LWS_CALLBACK_CLIENT_WRITEABLE: return writeone();
  case LWS_CALLBACK_CLIENT_RECEIVE_PONG: lastheard = monotonicms(); return 0;
  case LWS_CALLBACK_CLIENT_RECEIVE: {
    lastheard = monotonicms();
    takenthispass += length;
    // The frame's length is known from its header: a message over the limit is refused at once,
    // and the rest of it read and dropped as it comes.
    const size_t rest = lws_remaining_packet_payload(wsi);
    if (!toolong && incominglength + length + rest > RECEIVE_ROOM) {
      toolong = true;
      sayquietly("messages too long refused",
                 "refused a message of the LNS of %zu bytes or more: the gateway takes at most %zu",
                 incominglength + length + rest, RECEIVE_ROOM);
    }
    if (!toolong) {
      memcpy(incoming + incominglength, in, length);
      incominglength += length;
    }
    if (lws_is_final_fragment(wsi) == 0 || rest > 0) {
      return 0;
    }
    if (!toolong) {
      take(incoming, incominglength);
    }
    incominglength = 0;
    toolong = false;
    // router-info is done once answered; the muxs connection follows from the loop.
    return phase == Phase::info || phase == Phase::idle ? -1 : 0;
  }
  case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE: {
    peerclosed = true;
    const auto *bytes = static_cast<const unsigned char *>(in);
    if (length >= 2) {
      snprintf(peerclose, sizeof peerclose, "code %u%s%.*s",
               static_cast<unsigned>(bytes[0] << 8U | bytes[1]), length > 2 ? ": " : "",
               static_cast<int>(std::min<size_t>(length - 2, 120)),
               reinterpret_cast<const char *>(bytes + 2));
    } else {
      snprintf(peerclose, sizeof peerclose, "no code");
    }
    return 0;
  }
  case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
    // Another connection's, late: while a lookup runs no connection of the gateway's is open.
    if (lookingup || (wsi != connection && connection != nullptr)) {
      return 0;
    }
    connection = nullptr;
    socketfd = -1;
    const unsigned status = lws_http_client_http_response(wsi);
    if (endedwhy[0] != 0) {
      retrylater("%s", endedwhy);
    } else if (status == 401 || status == 403) {
      retrylater("%s at %s refused the gateway with HTTP %u: check the token in %s/tc.key and "
                 "that the gateway %s is registered",
                 where, phase == Phase::info ? taken : muxsuri, status, stationdir, router);
    } else {
      retrylater("cannot connect to %s at %s: %s", where, phase == Phase::info ? taken : muxsuri,
                 tlsfault[0] != 0 ? tlsfault
                 : in != nullptr  ? static_cast<const char *>(in)
                                  : "no reason given");
    }
    return 0;
  }
  case LWS_CALLBACK_CLIENT_CLOSED:
    if (wsi != connection) {
      return 0;
    }
    connection = nullptr;
    requeueunacked();
    socketfd = -1;
    established = false;
    if (phase == Phase::info && answered) {
      // The server may close without a close frame once it has answered: that is its way.
      nextattempt = 0;
      phase = Phase::idle;
    } else if (phase == Phase::info) {
      retrylater("%s", endedwhy[0] != 0 ? endedwhy
                                        : "router-info closed the connection without an answer");
    } else if (phase == Phase::muxs) {
      const uint64_t silent = monotonicms() - lastheard;
      if (endedwhy[0] != 0) {
        retrylater("%s", endedwhy);
      } else if (peerclosed) {
        retrylater("the LNS at %s closed the connection (%s)", muxsuri, peerclose);
      } else if (silent + 1000 >= uint64_t{DEAD_IDLE_S} * 1000) {
        retrylater("the LNS at %s answered nothing, not even a ping, for %.0f s: the gateway gave "
                   "the connection up",
                   muxsuri, static_cast<double>(silent) / 1000.0);
      } else {
        retrylater("the connection to the LNS at %s ended without a close frame: the server or "
                   "the network dropped it",
                   muxsuri);
      }
    }
    configured = false;
    return 0;
  default: return 0;
  }
}

} // namespace basicstation
