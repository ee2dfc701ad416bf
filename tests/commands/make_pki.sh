#!/bin/sh
# Test PKI for the certificate commands, made with openssl in the folder $1:
# a root CA, leaves Alpha and Gamma issued by it, an expired leaf, a revoked leaf with the CA's CRL,
# a leaf for code signing only, a self-signed stray certificate, and a GOST key pair when the GOST
# engine is present (gost.ok marks it).
set -e
cd "$1"
q() { "$@" >/dev/null 2>&1; }
cat > ca.cnf <<'CNF'
[ca]
default_ca = CA
[CA]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
crlnumber = crlnumber
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
default_crl_days = 30
[any]
commonName = supplied
organizationName = optional
[leaf]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
[codesign]
basicConstraints = CA:FALSE
extendedKeyUsage = codeSigning
[root]
basicConstraints = critical, CA:TRUE
keyUsage = keyCertSign, cRLSign
CNF
: > index.txt
echo 1000 > serial
echo 01 > crlnumber
q openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -subj '/CN=Test Root/O=Beta' \
  -days 3650 -config ca.cnf -extensions root
leaf() { # name subject extensions [startdate enddate]
  q openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2"
  if [ -n "$4" ]; then
    q openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -in "$1.csr" -out "$1.pem" \
      -extensions "$3" -startdate "$4" -enddate "$5" -notext
  else
    q openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -in "$1.csr" -out "$1.pem" \
      -extensions "$3" -days 365 -notext
  fi
}
leaf alpha '/CN=Alpha/O=Beta' leaf
leaf gamma '/CN=Gamma/O=Beta' leaf
leaf old '/CN=Old/O=Beta' leaf 20200101000000Z 20210101000000Z
leaf revoked '/CN=Revoked/O=Beta' leaf
leaf signer '/CN=Signer/O=Beta' codesign
q openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -revoke revoked.pem
q openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -gencrl -out root.crl
q openssl crl -in root.crl -outform DER -out root.crl.der
q openssl req -x509 -newkey rsa:2048 -nodes -keyout stray.key -out stray.pem -subj '/CN=Stray/O=Elsewhere' -days 365
for c in root alpha gamma old revoked signer stray; do
  q openssl x509 -in $c.pem -outform DER -out $c.der
  openssl x509 -in $c.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' > $c.sha1
done
if q openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out gost.key; then
  q openssl req -engine gost -x509 -new -key gost.key -out gost.pem -subj '/CN=Gost Key/O=Beta' -days 365 \
    -md_gost12_256 && touch gost.ok
fi
exit 0
