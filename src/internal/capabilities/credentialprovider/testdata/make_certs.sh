#!/bin/sh
# Test PKI: a CA with a server certificate (two of them, for rotation) and a
# client certificate, and a foreign CA with its own client certificate.
set -eu
dir="$1"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 2 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null
}
leaf() {  # name cn ca usage
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=%s\nauthorityKeyIdentifier=keyid\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -out "$1.crt" -days 1 \
    -extfile "$1.ext" 2>/dev/null
  cat "$1.crt" "$3.crt" > "$1.bundle"
}
ca ca "Gateway Test CA"
ca foreign "Foreign CA"
leaf server server-one ca serverAuth
leaf server2 server-two ca serverAuth
leaf client client-one ca clientAuth
leaf intruder intruder foreign clientAuth
