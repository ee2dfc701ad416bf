#!/bin/sh
# Test PKI for CAdES signatures, made with openssl in the folder $1, whose certificates name the
# OCSP and CRL server (tests/support/pki_test_server.py) at the base address $2 (http://127.0.0.1:PORT).
# With a folder $3, the keys are taken from it where it has them (<name>.key), and those made here are
# left there: the keys are most of the cost, and only the certificates name the server.
#   root       the trust anchor; its CRL root.crl (served at $2/crl/root.crl) covers the CA
#   ca         an intermediate CA under root, with the root's CRL and OCSP addresses; its own CRL
#              ca.crl, and the OCSP responder ocsp (id-kp-OCSPSigning) for its leaves
#   signer     a leaf of ca naming $2/ocsp/ca and $2/crl/ca.crl
#   revoked    a leaf of ca, revoked
#   nocheck    a leaf of ca naming no responder and no distribution point
#   ocsponly, ocsprevoked  leaves of ca naming only the responder (no distribution point); the
#              second revoked
#   staleleaf  a leaf of ca whose only distribution point serves a CRL past its nextUpdate
#              ($2/crl/ca-stale.crl, correctly signed)
#   badca, badleaf  a CA under root revoked in the root's CRL, and a leaf of it (CRL at
#              $2/crl/badca.crl)
#   rogue      an OCSP signing certificate issued by root, not by ca: not authorised for ca's leaves
#   tsa        the time-stamp authority (id-kp-timeStamping) under root, also laid out in tsa/ for
#              the time-stamp server (tests/support/tsa_server.py --dir $1 answers at /tsa)
#   gost-root, gost  a GOST R 34.10-2012 root and leaf (CRL at $2/crl/gost-root.crl), when the
#              GOST engine is present (gost.ok marks it)
set -e
cd "$1"
base="$2"
keys="${3:-}"
q() { "$@" >/dev/null 2>&1; }
# key <name> <openssl genpkey options...>: <name>.key, from the key folder or made (and kept there).
key() {
  k="$1"
  shift
  if [ -n "$keys" ] && [ -s "$keys/$k.key" ]; then
    cp "$keys/$k.key" "$k.key"
  else
    q openssl genpkey "$@" -out "$k.key" || return 1
    if [ -n "$keys" ]; then cp "$k.key" "$keys/$k.key.tmp" && mv "$keys/$k.key.tmp" "$keys/$k.key"; fi
  fi
}
cat > ca.cnf <<CNF
[ca]
default_ca = CA
[CA]
dir = .
database = \$ENV::DB
new_certs_dir = .
serial = \$ENV::SERIAL
crlnumber = \$ENV::CRLNUM
default_md = \$ENV::MD
policy = any
copy_extensions = none
unique_subject = no
default_crl_days = 30
[any]
commonName = supplied
organizationName = optional
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$base/crl/root.crl
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:$base/ocsp/ca
crlDistributionPoints = URI:$base/crl/ca.crl
[ocsp_only]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:$base/ocsp/ca
[stale_leaf]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:$base/crl/ca-stale.crl
[bad_leaf]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
crlDistributionPoints = URI:$base/crl/badca.crl
[bare]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
[ocsp]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, OCSPSigning
[tsa]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
[gost_leaf]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
crlDistributionPoints = URI:$base/crl/gost-root.crl
CNF

# issuer database name: each CA keeps its own index, serial and CRL number.
db() { export DB="$1.index" SERIAL="$1.serial" CRLNUM="$1.crlnum" MD="${2:-sha256}"; [ -f "$1.index" ] || { : > "$1.index"; echo "$3" > "$1.serial"; echo 01 > "$1.crlnum"; }; }
issue() { # issuer name subject extensions
  db "$1" sha256 1000
  key "$2" -algorithm RSA -pkeyopt rsa_keygen_bits:2048
  q openssl req -new -key "$2.key" -out "$2.csr" -subj "$3"
  q openssl ca -batch -config ca.cnf -cert "$1.pem" -keyfile "$1.key" -in "$2.csr" -out "$2.pem" \
    -extensions "$4" -days 365 -notext
}
db root sha256 1000
key root -algorithm RSA -pkeyopt rsa_keygen_bits:2048
q openssl req -x509 -new -key root.key -out root.pem -subj '/CN=CAdES Test Root/O=Beta' \
  -days 3650 -config ca.cnf -extensions root
issue root ca '/CN=CAdES Test CA/O=Beta' ca_ext
issue root tsa '/CN=CAdES Test TSA/O=Beta' tsa
issue root rogue '/CN=Rogue Responder/O=Beta' ocsp
db ca sha256 2000
issue ca ocsp '/CN=CAdES Test OCSP/O=Beta' ocsp
issue ca signer '/CN=Signer/O=Beta' leaf
issue ca revoked '/CN=Revoked Signer/O=Beta' leaf
issue ca nocheck '/CN=Unchecked Signer/O=Beta' bare
issue ca ocsponly '/CN=OCSP Only/O=Beta' ocsp_only
issue ca ocsprevoked '/CN=OCSP Only Revoked/O=Beta' ocsp_only
issue ca staleleaf '/CN=Stale Leaf/O=Beta' stale_leaf
issue root badca '/CN=Revoked CA/O=Beta' ca_ext
db badca sha256 4000
issue badca badleaf '/CN=Leaf Of A Revoked CA/O=Beta' bad_leaf
db ca
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem -crl_reason keyCompromise
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke ocsprevoked.pem -crl_reason keyCompromise
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out ca.crl.pem
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -crl_lastupdate 20200101000000Z \
  -crl_nextupdate 20200102000000Z -out ca-stale.crl.pem
db root
q openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -revoke badca.pem -crl_reason cACompromise
q openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -gencrl -out root.crl.pem
db badca
q openssl ca -batch -config ca.cnf -cert badca.pem -keyfile badca.key -gencrl -out badca.crl.pem
for c in ca ca-stale root badca; do q openssl crl -in $c.crl.pem -outform DER -out $c.crl; done
# The authority's folder as the time-stamp server (tests/support/tsa_server.py) takes it: /tsa.
mkdir -p tsa
cp tsa.pem tsa.key tsa
cp root.pem tsa/ca.pem
: > tsa/openssl.cnf
echo 01 > tsa/serial
cat > tsa/ts.cnf <<CNF
[tsa1]
dir = .
serial = ./serial
crypto_device = builtin
signer_cert = ./tsa.pem
certs = ./ca.pem
signer_key = ./tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha1, sha512
accuracy = secs:1
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
for c in root ca signer revoked nocheck; do q openssl x509 -in $c.pem -outform DER -out $c.der; done

if key gost-root -engine gost -algorithm gost2012_256 -pkeyopt paramset:A; then
  export MD=md_gost12_256
  db gost-root md_gost12_256 3000
  q openssl req -engine gost -x509 -new -key gost-root.key -out gost-root.pem -md_gost12_256 \
    -subj '/CN=GOST Test Root/O=Beta' -days 3650 -config ca.cnf -extensions root
  key gost -engine gost -algorithm gost2012_256 -pkeyopt paramset:A
  q openssl req -engine gost -new -key gost.key -out gost.csr -subj '/CN=Gost Signer/O=Beta' -md_gost12_256
  q openssl ca -engine gost -batch -config ca.cnf -cert gost-root.pem -keyfile gost-root.key -in gost.csr \
    -out gost.pem -extensions gost_leaf -days 365 -notext -md md_gost12_256
  q openssl ca -engine gost -batch -config ca.cnf -cert gost-root.pem -keyfile gost-root.key -gencrl \
    -out gost-root.crl.pem -md md_gost12_256
  q openssl crl -in gost-root.crl.pem -outform DER -out gost-root.crl
  [ -s gost.pem ] && [ -s gost-root.crl ] && touch gost.ok
fi
exit 0
