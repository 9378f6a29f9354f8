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

int callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t length) {
  switch (reason) {
  case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
    auto **p = static_cast<unsigned char **>(in);
    if (client.headerslength + 2 > length) {
      return -1;
    }
    memcpy(*p, client.headers, client.headerslength);
    *p += client.headerslength;
    return 0;
  }
  case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS:
    // Without tc.trust the server is verified against the system's CA store (OpenSSL's own,
    // which SSL_CERT_FILE and SSL_CERT_DIR may move). The library passes its context in user.
    if (!client.hastrust && user != nullptr) {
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
      client.socketfd = fd;
    }
    client.established = true;
    client.lastheard = monotonicms();
    if (client.phase == Phase::muxs) {
      printf("LNS connected: %s\n", client.muxsuri);
    }
    lws_callback_on_writable(wsi);
    return 0;
  }
  case LWS_CALLBACK_CLIENT_WRITEABLE: return writeone();
  case LWS_CALLBACK_CLIENT_RECEIVE_PONG: client.lastheard = monotonicms(); return 0;
  case LWS_CALLBACK_CLIENT_RECEIVE: {
    client.lastheard = monotonicms();
    client.takenthispass += length;
    // The frame's length is known from its header: a message over the limit is refused at once,
    // and the rest of it read and dropped as it comes.
    const size_t rest = lws_remaining_packet_payload(wsi);
    if (!client.toolong && client.incominglength + length + rest > RECEIVE_ROOM) {
      client.toolong = true;
      sayquietly("messages too long refused",
                 "refused a message of the LNS of %zu bytes or more: the gateway takes at most %zu",
                 client.incominglength + length + rest, RECEIVE_ROOM);
    }
    if (!client.toolong) {
      memcpy(client.incoming + client.incominglength, in, length);
      client.incominglength += length;
    }
    if (lws_is_final_fragment(wsi) == 0 || rest > 0) {
      return 0;
    }
    if (!client.toolong) {
      take(client.incoming, client.incominglength);
    }
    client.incominglength = 0;
    client.toolong = false;
    // router-info is done once answered; the muxs connection follows from the loop.
    return client.phase == Phase::info || client.phase == Phase::idle ? -1 : 0;
  }
  case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE: {
    client.peerclosed = true;
    const auto *bytes = static_cast<const unsigned char *>(in);
    if (length >= 2) {
      snprintf(client.peerclose, sizeof client.peerclose, "code %u%s%.*s",
               static_cast<unsigned>(bytes[0] << 8U | bytes[1]), length > 2 ? ": " : "",
               static_cast<int>(std::min<size_t>(length - 2, 120)),
               reinterpret_cast<const char *>(bytes + 2));
    } else {
      snprintf(client.peerclose, sizeof client.peerclose, "no code");
    }
    return 0;
  }
  case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
    // Another connection's, late: while a lookup runs no connection of the gateway's is open.
    if (client.lookingup || (wsi != client.connection && client.connection != nullptr)) {
      return 0;
    }
    client.connection = nullptr;
    client.socketfd = -1;
    const unsigned status = lws_http_client_http_response(wsi);
    if (client.endedwhy[0] != 0) {
      retrylater("%s", client.endedwhy);
    } else if (status == 401 || status == 403) {
      retrylater("%s at %s refused the gateway with HTTP %u: check the token in %s/tc.key and "
                 "that the gateway %s is registered",
                 client.where, client.phase == Phase::info ? client.taken : client.muxsuri, status,
                 stationdir, client.router);
    } else {
      retrylater("cannot connect to %s at %s: %s", client.where,
                 client.phase == Phase::info ? client.taken : client.muxsuri,
                 client.tlsfault[0] != 0 ? client.tlsfault
                 : in != nullptr         ? static_cast<const char *>(in)
                                         : "no reason given");
    }
    return 0;
  }
  case LWS_CALLBACK_CLIENT_CLOSED:
    if (wsi != client.connection) {
      return 0;
    }
    client.connection = nullptr;
    requeueunacked();
    client.socketfd = -1;
    client.established = false;
    if (client.phase == Phase::info && client.answered) {
      // The server may close without a close frame once it has answered: that is its way.
      client.nextattempt = 0;
      client.phase = Phase::idle;
    } else if (client.phase == Phase::info) {
      retrylater("%s", client.endedwhy[0] != 0
                           ? client.endedwhy
                           : "router-info closed the connection without an answer");
    } else if (client.phase == Phase::muxs) {
      const uint64_t silent = monotonicms() - client.lastheard;
      if (client.endedwhy[0] != 0) {
        retrylater("%s", client.endedwhy);
      } else if (client.peerclosed) {
        retrylater("the LNS at %s closed the connection (%s)", client.muxsuri, client.peerclose);
      } else if (silent + 1000 >= uint64_t{DEAD_IDLE_S} * 1000) {
        retrylater("the LNS at %s answered nothing, not even a ping, for %.0f s: the gateway gave "
                   "the connection up",
                   client.muxsuri, static_cast<double>(silent) / 1000.0);
      } else {
        retrylater("the connection to the LNS at %s ended without a close frame: the server or "
                   "the network dropped it",
                   client.muxsuri);
      }
    }
    client.configured = false;
    return 0;
  default: return 0;
  }
}

} // namespace basicstation
