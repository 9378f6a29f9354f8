// The Basics Station client's TLS lines, in words that name the fix: OpenSSL's verdict on the
// server's certificate (names, dates, CA), and the server's alert that refuses the gateway's own
// certificate or its lack of one, with the CAs the server asked for.

#include <arpa/inet.h>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include "client.h"

namespace basicstation {

// The names a certificate is for, "DNS:a, IP:b", from its subjectAltName or else its CN.
void certificatenames(X509 *cert, char *out, size_t room) {
  out[0] = 0;
  size_t used = 0;
  auto *names =
      static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int k = 0; names != nullptr && k < sk_GENERAL_NAME_num(names); k++) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, k);
    char one[64] = "";
    if (name->type == GEN_DNS) {
      snprintf(one, sizeof one, "DNS:%.50s",
               reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.dNSName)));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      inet_ntop(AF_INET, ASN1_STRING_get0_data(name->d.iPAddress), one + 3, sizeof one - 3);
      memcpy(one, "IP:", 3);
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 16) {
      inet_ntop(AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), one + 3, sizeof one - 3);
      memcpy(one, "IP:", 3);
    }
    if (one[0] != 0 && used + strlen(one) + 3 < room) {
      used +=
          static_cast<size_t>(snprintf(out + used, room - used, "%s%s", used > 0 ? ", " : "", one));
    }
  }
  GENERAL_NAMES_free(names);
  if (used == 0) {
    char cn[128] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    snprintf(out, room, "CN %s", cn[0] != 0 ? cn : "(none)");
  }
}

// An ASN1 time as "2027-01-01 12:00:00 UTC".
void timetext(const ASN1_TIME *t, char *out, size_t room) {
  tm parts{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) {
    snprintf(out, room, "(unreadable)");
    return;
  }
  strftime(out, room, "%Y-%m-%d %H:%M:%S UTC", &parts);
}

// OpenSSL's verdict on each certificate of the server's chain, ok or not. A refusal is kept in
// tlsfault in words that name the fix, which the connection error lacks. The host of an address
// is checked here, against the certificate's IP names; 1 refuses the certificate.
int verifyserver(X509_STORE_CTX *store, bool ok) {
  if (store == nullptr) {
    return 0;
  }
  const char *file = client.phase == Phase::info ? "tc.uri" : "router-info's answer";
  X509 *cert = X509_STORE_CTX_get_current_cert(store);
  if (ok && client.numerichost && X509_STORE_CTX_get_error_depth(store) == 0 && cert != nullptr &&
      X509_check_ip_asc(cert, client.hostname, 0) != 1) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_IP_ADDRESS_MISMATCH);
    ok = false;
  }
  if (ok) {
    return 0;
  }
  const int error = X509_STORE_CTX_get_error(store);
  const char *said = X509_verify_cert_error_string(error);
  char names[160] = "";
  if (cert != nullptr) {
    certificatenames(cert, names, sizeof names);
  }
  if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    snprintf(client.tlsfault, sizeof client.tlsfault,
             "TLS: the server's certificate is refused (%s): it is for %s, not for %s that %s "
             "names; check the host in %s",
             said, names, client.hostname, file, file);
  } else if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) {
    char from[40];
    char to[40];
    char now[40];
    timetext(X509_get0_notBefore(cert), from, sizeof from);
    timetext(X509_get0_notAfter(cert), to, sizeof to);
    const time_t clock = time(nullptr);
    tm utc{};
    gmtime_r(&clock, &utc);
    strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S UTC", &utc);
    snprintf(client.tlsfault, sizeof client.tlsfault,
             "TLS: the server's certificate is refused (%s): it is valid from %s to %s, and the "
             "gateway's clock says %s; %s",
             said, from, to, now,
             error == X509_V_ERR_CERT_NOT_YET_VALID
                 ? "set the gateway's clock (NTP), or wait until it is set"
                 : "check the gateway's clock (NTP), or have the server's certificate renewed");
  } else {
    snprintf(client.tlsfault, sizeof client.tlsfault,
             "TLS: the server's certificate is refused (%s): %s", said,
             client.hastrust ? "check that tc.trust holds the CA that signed it"
                             : "the system's CA store lacks its CA; put that CA in tc.trust");
  }
  return 1;
}

// A certificate's subject or issuer as "CN=a,O=b".
void nametext(const X509_NAME *name, char *out, size_t room) {
  out[0] = 0;
  BIO *text = BIO_new(BIO_s_mem());
  if (text == nullptr) {
    return;
  }
  X509_NAME_print_ex(text, name, 0, XN_FLAG_RFC2253);
  const int n = BIO_read(text, out, static_cast<int>(room - 1));
  out[n > 0 ? n : 0] = 0;
  BIO_free(text);
}

// The server's alerts that refuse the gateway's own certificate, or its lack of one: bad,
// unsupported, revoked, expired, unknown certificate, unknown CA, access denied, certificate
// required; a handshake failure counts too once the server has asked for a certificate.
constexpr int CERTIFICATE_REQUIRED = 116;
bool refusescertificate(int alert, bool asked) {
  constexpr int HANDSHAKE_FAILURE = 40;
  return (alert >= SSL3_AD_BAD_CERTIFICATE && alert <= SSL3_AD_CERTIFICATE_UNKNOWN) ||
         alert == TLS1_AD_UNKNOWN_CA || alert == TLS1_AD_ACCESS_DENIED ||
         alert == CERTIFICATE_REQUIRED || (alert == HANDSHAKE_FAILURE && asked);
}

// OpenSSL's account of the handshake: the CAs the server names in its request for the gateway's
// certificate, and the server's alert where it refuses that certificate, which with TLS 1.3 comes
// after the gateway has ended its side of the handshake, on the first read.
void tlsinfo(const SSL *tls, int event, int value) {
  if ((event & SSL_CB_LOOP) != 0 && SSL_get_state(tls) == TLS_ST_CR_CERT_REQ) {
    client.certasked = true;
    const STACK_OF(X509_NAME) *names = SSL_get0_peer_CA_list(tls);
    size_t used = 0;
    for (int k = 0; names != nullptr && k < sk_X509_NAME_num(names) && k < 3; k++) {
      char one[120];
      nametext(sk_X509_NAME_value(names, k), one, sizeof one);
      if (one[0] != 0 && used + strlen(one) + 5 < sizeof client.wantedca) {
        used += static_cast<size_t>(snprintf(client.wantedca + used, sizeof client.wantedca - used,
                                             "%s%s", used > 0 ? " or " : "", one));
      }
    }
  }
  const int alert = value & 0xff;
  if ((event & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT ||
      !refusescertificate(alert, client.certasked)) {
    return;
  }
  // OpenSSL 3.0 has no words for TLS 1.3's own alert.
  const char *said =
      alert == CERTIFICATE_REQUIRED ? "certificate required" : SSL_alert_desc_string_long(value);
  char wants[260] = "";
  if (client.wantedca[0] != 0) {
    snprintf(wants, sizeof wants, ", issued by %s", client.wantedca);
  }
  const X509 *own = SSL_get_certificate(tls);
  if (!client.hascrt || own == nullptr) {
    snprintf(client.tlsfault, sizeof client.tlsfault,
             "TLS: the LNS wants a client certificate (%s)%s: put the certificate the LNS "
             "registered for the gateway in tc.crt and its key in tc.key",
             said, wants);
    return;
  }
  char subject[120];
  char issuer[120];
  nametext(X509_get_subject_name(own), subject, sizeof subject);
  nametext(X509_get_issuer_name(own), issuer, sizeof issuer);
  if (client.wantedca[0] != 0) {
    snprintf(client.tlsfault, sizeof client.tlsfault,
             "TLS: the LNS refused the gateway's client certificate (%s): tc.crt is %s, issued by "
             "%s, and the LNS wants one issued by %s; put that certificate in tc.crt and its key "
             "in tc.key",
             said, subject, issuer, client.wantedca);
  } else {
    snprintf(client.tlsfault, sizeof client.tlsfault,
             "TLS: the LNS refused the gateway's client certificate (%s): tc.crt is %s, issued by "
             "%s; check that tc.crt and tc.key are the ones the LNS registered for the gateway",
             said, subject, issuer);
  }
}

} // namespace basicstation
