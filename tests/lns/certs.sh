#!/usr/bin/env bash
# Makes, in DIR, the certificates the station's tests and benchmarks use: a CA (ca.crt, ca.key), also
# in a folder as OpenSSL's SSL_CERT_DIR takes it (hashed/), a server certificate for localhost,
# 127.0.0.1 and ::1 it signed (server.crt, server.key) and one for another name
# (elsewhere.crt, elsewhere.key), a client certificate it signed whose CN is the router id of a
# gateway without a hardware address (client.crt, client.key), and a second CA that signed none of
# them (other.crt).
#
#   certs.sh DIR
set -euo pipefail
cd "$1"
key() { # name, then openssl req's other options
  local name=$1
  shift
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$name.key" "$@" 2>/dev/null
}
key ca -x509 -out ca.crt -days 2 -subj /CN=lorarelay-test-ca
mkdir -p hashed
cp ca.crt hashed/
openssl rehash hashed
key other -x509 -out other.crt -days 2 -subj /CN=lorarelay-other-ca
key server -out server.csr -subj /CN=localhost
echo subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 >san
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san \
  -out server.crt 2>/dev/null
key elsewhere -out elsewhere.csr -subj /CN=elsewhere.test
echo subjectAltName=DNS:elsewhere.test >elsewhere.san
openssl x509 -req -in elsewhere.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
  -extfile elsewhere.san -out elsewhere.crt 2>/dev/null
key client -out client.csr -subj /CN=00-00-00-FF-FF-00-00-00
openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
  -out client.crt 2>/dev/null
