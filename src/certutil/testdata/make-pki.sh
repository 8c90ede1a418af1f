#!/usr/bin/env bash
# Makes a small PKI with the openssl command line tool in directory $1:
#   ca.pem/ca.key       self-signed CA (P-256), with key identifiers
#   leaf.pem/leaf.key   leaf signed by the CA (key in PKCS #8)
#   leaf-sec1.key       the leaf key in SEC 1 form
#   other.pem/other.key an unrelated self-signed certificate
#   notca.pem           a certificate signed by the leaf (the leaf is no CA)
#   rsa1024.key         a 1024-bit RSA key (PKCS #1)
set -euo pipefail
cd "$1"
ext=$(mktemp)
printf 'subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' > "$ext"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj /CN=test-ca -days 10 -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr -subj /CN=leaf 2>/dev/null
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 5 -extfile "$ext" 2>/dev/null
openssl ec -in leaf.key -out leaf-sec1.key 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.pem \
  -subj /CN=other -days 10 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout notca.key -out notca.csr -subj /CN=below 2>/dev/null
openssl x509 -req -in notca.csr -CA leaf.pem -CAkey leaf.key -CAcreateserial -out notca.pem -days 5 -extfile "$ext" 2>/dev/null
openssl genrsa -traditional -out rsa1024.key 1024 2>/dev/null
rm -f "$ext"
