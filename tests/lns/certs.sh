#!/usr/bin/env bash
# Makes, in DIR, the certificates the station's tests and benchmarks use: a CA (ca.crt, ca.key), also
# in a folder as OpenSSL's SSL_CERT_DIR takes it (hashed/), a server certificate for localhost,
# 127.0.0.1 and ::1 it signed (server.crt, server.key) and one for another name
# (elsewhere.crt, elsewhere.key), server certificates for the same names that expired in 2020
# (expired.crt) and that are valid only from 2040 (future.crt), both with server.key; a client
# certificate it signed whose CN is the router id of a gateway without a hardware address
# (client.crt, client.key), and a second CA (other.crt) that signed only a client certificate of
# the same CN (otherclient.crt, otherclient.key).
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
key otherclient -out otherclient.csr -subj /CN=00-00-00-FF-FF-00-00-00
openssl x509 -req -in otherclient.csr -CA other.crt -CAkey other.key -CAcreateserial -days 2 \
  -out otherclient.crt 2>/dev/null
# Dates in the past or the future: openssl ca takes them as given, x509 only from now on.
cat >dated.cnf <<'EOF'
[ca]
default_ca = dated
[dated]
database = dated.txt
unique_subject = no
new_certs_dir = .
serial = dated.serial
default_md = sha256
policy = any
[any]
commonName = supplied
[server]
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
EOF
: >dated.txt
echo 01 >dated.serial
dated() { # name, from, to
  openssl ca -batch -config dated.cnf -cert ca.crt -keyfile ca.key -in server.csr -out "$1.crt" \
    -startdate "$2" -enddate "$3" -extensions server -notext 2>/dev/null
}
dated expired 20200101000000Z 20200102000000Z
dated future 20400101000000Z 20400102000000Z
