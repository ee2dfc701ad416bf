#!/bin/bash
# The enrollment commands as a user runs them: requests checked by openssl, answers made by
# openssl installed, and a local Windows CA (tests/enroll/windows_ca_server.py) on loopback, over
# HTTP (the web road) and HTTPS with Basic authentication (the CA client object).
# Usage: enroll_e2e.sh <sigmora> <source dir>
set -u
SIGMORA=$1
SRC=$2
. "$SRC/tests/enroll/e2e_common.sh" enroll C
req_text() { openssl req -inform DER -in "$1" -engine gost -verify -text -noout 2>&1; }

. "$SRC/tests/enroll/sign_check.sh"

GOST=0
openssl engine gost >/dev/null 2>&1 && GOST=1

# ---- A CA (RSA) and the server's TLS certificate ----
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj "/CN=Enroll Test CA" -days 30 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout tls.key -out tls.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > tls.ext
openssl x509 -req -in tls.csr -CA ca.pem -CAkey ca.key -set_serial 99 -days 5 -extfile tls.ext -out tls.pem 2>/dev/null

# ---- -creatrqst ----
if [ $GOST = 1 ]; then
  expect 0 "GOST request" -creatrqst g.txt -rdn "CN=Ivan Petrov,O=Org,C=RU" -cont g1
  has "Request is saved in file." "GOST request"
  # Base64 in lines of 76 characters separated by CR LF, none after the last.
  awk 'BEGIN{RS="\r\n"} {n++; if (length($0) != 76) short++} END{exit !(short <= 1)}' g.txt || fail "GOST request: line layout"
  [ "$(tail -c 2 g.txt | od -An -c | tr -d ' ')" != '\r\n' ] || fail "GOST request: line break after the last line"
  tr -d '\r' < g.txt | openssl base64 -d > g.der
  T=$(req_text g.der)
  for want in "verify OK" "CN = Ivan Petrov, O = Org, C = RU" "GOST R 34.10-2001" "E-mail Protection" \
      "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment" "GOST R 34.11-94 with GOST R 34.10-2001"; do
    printf '%s' "$T" | grep -qF "$want" || fail "GOST request: no '$want'"
  done
  [ "$(count user/stores/Request)" = 1 ] || fail "GOST request: no request certificate in the user's Request store"
fi

# An extension file: subjectAltName, critical.
printf 'asn1=SEQUENCE:e\n[e]\noid=OID:2.5.29.17\ncrit=BOOLEAN:TRUE\nval=OCTWRAP,SEQUENCE:san\n[san]\nemail=IMP:1,IA5STRING:ivan@example.org\n' > san.cnf
openssl asn1parse -genconf san.cnf -out san.der >/dev/null
openssl base64 -in san.der | sed '1i-----BEGIN EXTENSION-----' | sed '$a-----END EXTENSION-----' > san.pem
head -c 40 /dev/urandom > garbage.der

expect 0 "RSA request, every option" -creatrqst r.der -der -rdn "CN=RSA User" -provtype 24 -cont r1 -sg -smime \
  -CertUsage "1.3.6.1.5.5.7.3.4,1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4" -ext san.der -keysize 1024 -exprt
T=$(req_text r.der)
for want in "verify OK" "CN = RSA User" "Public-Key: (2048 bit)" "TLS Web Client Authentication, E-mail Protection" \
    "S/MIME Capabilities" "email:ivan@example.org" "sha256WithRSAEncryption" \
    "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment"; do
  printf '%s' "$T" | grep -qF "$want" || fail "RSA request: no '$want'"
done

# The CEnroll variant keeps the usage order, the critical flag and the key size, and limits the key usage.
SIGMORA_WINDOWS_VERSION=5.2 expect 0 "CEnroll request" -creatrqst c.txt -rdn "CN=Old Control" -provtype 24 -cont c1 -sg \
  -CertUsage "1.3.6.1.5.5.7.3.4,1.3.6.1.5.5.7.3.2" -ext san.pem -keysize 1024
tr -d '\r' < c.txt | openssl base64 -d > c.der
T=$(req_text c.der)
for want in "verify OK" "E-mail Protection, TLS Web Client Authentication" "Subject Alternative Name: critical" \
    "Public-Key: (1024 bit)"; do
  printf '%s' "$T" | grep -qF "$want" || fail "CEnroll request: no '$want'"
done
printf '%s' "$T" | grep -A1 "Key Usage: $" | grep -q "Key Encipherment" && fail "CEnroll request: a signature key asks for encipherment"
SIGMORA_WINDOWS_VERSION=5.2 expect 0 "CEnroll exchange key" -creatrqst c2.der -der -rdn "CN=Ex" -provtype 24 -cont c2 -ex
req_text c2.der | grep -A1 "X509v3 Key Usage" | grep -q "Key Encipherment, Data Encipherment" || fail "-ex: key usage"
req_text c2.der | grep -A1 "X509v3 Key Usage" | grep -q "Digital Signature" && fail "-ex: digital signature asked"

# Machine keys: the request certificate goes to the machine's Request store.
expect 0 "machine request" -creatrqst m.der -der -rdn "CN=Machine" -provtype 24 -cont mach1 -km
[ "$(count machine/stores/Request)" = 1 ] || fail "machine request: not in the machine's Request store"

# The existing key: the same public key as before.
expect 0 "existing key" -creatrqst r2.der -der -rdn "CN=Again" -provtype 24 -cont r1 -nokeygen -sg
[ "$(openssl req -inform DER -in r.der -pubkey -noout)" = "$(openssl req -inform DER -in r2.der -pubkey -noout)" ] ||
  fail "existing key: another public key"

# A container with a PIN: the PIN given unlocks it for the request; a wrong one, or none with -silent, fails.
openssl genrsa -out pinned.key 2048 2>/dev/null
"$(dirname "$SIGMORA")/sigmora-platform" import --container pinned --key pinned.key --type 24 --pin 4321 \
  --keyspec signature >/dev/null
expect 0 "PIN given" -creatrqst p.der -der -rdn CN=Pinned -provtype 24 -cont pinned -nokeygen -sg -pin 4321 -silent
[ "$(openssl req -inform DER -in p.der -pubkey -noout)" = "$(openssl rsa -in pinned.key -pubout 2>/dev/null)" ] ||
  fail "PIN given: not the container's key"
expect 8010006b "wrong PIN" -creatrqst p2.der -der -rdn CN=Pinned -provtype 24 -cont pinned -nokeygen -sg -pin 0000 -silent
expect 80090022 "no PIN, silent" -creatrqst p3.der -der -rdn CN=Pinned -provtype 24 -cont pinned -nokeygen -sg -silent

# Refusals: codes and texts.
expect 200000cd "no subject" -creatrqst x.der -cont x1
has "No required key: '-rdn'." "no subject"
expect 200000ce "rdn and dn" -creatrqst x.der -rdn CN=a -dn CN=b -cont x1
has "Wrong key: 'dn'." "rdn and dn"
expect 200000ce "pin without nokeygen" -creatrqst x.der -rdn CN=a -cont x1 -pin 123
expect 200000ce "sg after ex" -creatrqst x.der -rdn CN=a -cont x1 -ex -sg
expect 200000d1 "no output file" -creatrqst -rdn CN=a -cont x1
expect 200000c8 "two output files" -creatrqst a.der b.der -rdn CN=a -cont x1
expect 8009000f "container exists" -creatrqst x.der -rdn CN=a -provtype 24 -cont r1
run -creatrqst x.der -rdn CN=a -provtype 24 -cont x2 -ext garbage.der
[ "$CODE" != 0 ] && [ -n "$CODE" ] || fail "garbage ext file: code '$CODE'"
[ -e x.der ] && fail "garbage ext file: a request was written"
# An "ext" file that cannot be read is reported once, with its own code.
expect 20000065 "missing ext file" -creatrqst x.der -rdn CN=a -provtype 24 -cont x3 -ext missing.der
[ "$(printf '%s' "$OUT" | grep -c '^Error: ')" = 1 ] || fail "missing ext file: reported more than once"

# ---- -instcert ----
openssl x509 -req -inform DER -in r.der -CA ca.pem -CAkey ca.key -set_serial 7 -days 10 -copy_extensions copy \
  -out r-cert.pem 2>/dev/null
openssl crl2pkcs7 -nocrl -certfile r-cert.pem -certfile ca.pem -outform DER -out r.p7b
head -c 200 r.p7b > truncated.p7b
openssl x509 -req -inform DER -in m.der -CA ca.pem -CAkey ca.key -set_serial 8 -days 10 -out m-cert.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout other.key -subj "/CN=Other" 2>/dev/null |
  openssl x509 -req -CA ca.pem -CAkey ca.key -set_serial 9 -days 10 -out other.pem 2>/dev/null

before=$(ls -R user machine | md5sum)
expect 80092004 "certificate for another key" -instcert other.pem -provtype 24 -cont r1
run -instcert garbage.der -provtype 24 -cont r1
[ "$CODE" != 0 ] || fail "garbage answer installed"
run -instcert truncated.p7b -provtype 24 -cont r1
[ "$CODE" != 0 ] || fail "truncated answer installed"
[ "$(ls -R user machine | md5sum)" = "$before" ] || fail "a failed installation changed the stores"

# The bundle's self-signed CA is a new root: without a terminal to say yes nothing is installed.
# The advisory lock files hold no state (their size counts the changes begun).
files() { find user machine -type f ! -name '*.lock' -exec md5sum {} + 2>/dev/null | sort; }
before=$(files)
expect 800704c7 "install PKCS #7, its root not trusted" -instcert r.p7b -provtype 24 -cont r1
has 'the question needs a terminal; the machine'"'"'s "Root" store (-copycert -dmRoot' "install PKCS #7, its root not trusted"
[ "$(files)" = "$before" ] || fail "a refused root changed the stores or the container"
trust_root ca.pem
expect 0 "install PKCS #7" -instcert r.p7b -provtype 24 -cont r1
has "Certificate is installed." "install PKCS #7"
[ "$(count user/stores/My)" = 1 ] && [ "$(count user/stores/Root)" = 1 ] || fail "install PKCS #7: My/Root"
expect 0 "copycert of the installed certificate" -copycert -dn "RSA User" -df copied.cer -nochain
openssl base64 -d -in copied.cer | openssl x509 -inform DER -noout -subject | grep -q "RSA User" ||
  fail "copycert: not the installed certificate"
# The machine's answer as UTF-16 PEM text into the machine's stores.
printf '\xff\xfe' > m-cert.utf16 && iconv -f UTF-8 -t UTF-16LE m-cert.pem >> m-cert.utf16
expect 0 "install UTF-16 PEM (machine)" -instcert m-cert.utf16 -provtype 24 -cont mach1 -km
[ "$(count machine/stores/My)" = 1 ] || fail "machine install: not in the machine's My store"
# The key container took the certificate: -CSPcert finds it there.
expect 0 "certificate in the container" -CSPcert -cont r1 -provtype 24 -sg -df fromcontainer.cer
cmp -s <(openssl base64 -d -in fromcontainer.cer) <(openssl x509 -in r-cert.pem -outform DER) ||
  fail "certificate in the container: not the installed one"
# The older control honours a store name; -noCSP leaves the container alone.
SIGMORA_WINDOWS_VERSION=5.2 expect 0 "CEnroll request for a named store" -creatrqst s.der -der -rdn "CN=Shop" \
  -provtype 24 -cont shop1
openssl x509 -req -inform DER -in s.der -CA ca.pem -CAkey ca.key -set_serial 10 -days 10 -out s-cert.pem 2>/dev/null
SIGMORA_WINDOWS_VERSION=5.2 expect 0 "install into a named store" -instcert s-cert.pem -provtype 24 -duShop -noCSP
[ "$(count user/stores/Shop)" = 1 ] || fail "install into a named store: not in Shop"
expect 80090011 "noCSP left the container without a certificate" -CSPcert -cont shop1 -provtype 24 -df x.cer
# Without -cont the container is chosen from the provider's numbered list.
SIGMORA_WINDOWS_VERSION=5.2 expect 0 "request for a chosen container" -creatrqst k.der -der -rdn "CN=Chosen" -provtype 24 \
  -cont only-one -km
openssl x509 -req -inform DER -in k.der -CA ca.pem -CAkey ca.key -set_serial 11 -days 10 -out k-cert.pem 2>/dev/null
OUT=$(printf '\033' | "$SIGMORA" -instcert k-cert.pem -provtype 24 -km 2>&1)
N=$(printf '%s' "$OUT" | sed -n 's/^#\([0-9]*\): only-one$/\1/p')
[ -n "$N" ] && printf '%s' "$OUT" | grep -q "ErrorCode: 0x20000066" || fail "container choice: not listed, or Esc not taken"
OUT=$(printf '%s\n' "$N" | "$SIGMORA" -instcert k-cert.pem -provtype 24 -km 2>&1)
printf '%s' "$OUT" | grep -q "ReturnCode: 0" || fail "container choice: not installed"
expect 200000d0 "no input file" -instcert -cont r1
expect 200000ce "instcert refuses a request option" -instcert r.p7b -cont r1 -sg

# ---- The local Windows CA ----
start_ca() {  # start_ca <name> [server options]: PORT is set
  local name=$1; shift
  mkdir -p "srv-$name"
  python3 "$SRC/tests/enroll/windows_ca_server.py" --dir "srv-$name" --port-file "srv-$name/port" --ca-cert ca.pem \
    --ca-key ca.key --policy policy.json --engine "$@" &
  SERVERS+=($!)
  for _ in $(seq 600); do [ -s "srv-$name/port" ] && break; sleep 0.1; done  # a minute for a slow start
  PORT=$(cat "srv-$name/port")
}
policy() { printf '{"newreq": "%s", "chkpnd": "%s"}' "$1" "${2:-issue}" > policy.json; }

start_ca web
WEB="http://127.0.0.1:$PORT/certsrv"
# A CA that never answers: the client gives up after its receive time-out (half a minute) with the
# HTTP code. The wait runs beside the cases below: a server of its own whose policy stays silent,
# state folders of the run's own; its code is judged at the end.
printf '{"newreq": "silent"}' > silent-policy.json
start_ca silent --policy silent-policy.json
(
  export SIGMORA_HOME=$WORK/silent/user SIGMORA_MACHINE_HOME=$WORK/silent/machine
  run -creatcert -CA "http://127.0.0.1:$PORT/certsrv" -rdn "CN=No" -provtype 24 -cont wxs
  printf '%s' "$OUT" > silent.out
  printf '%s' "$CODE" > silent.code
) &
SILENT=$!
policy issue
expect 0 "web road: issued" -creatcert -CA "$WEB" -rdn "CN=Web User" -provtype 24 -cont w1
has "Installing certificate..." "web road: issued"
grep -q '"path": "/certsrv/certfnsh.asp"' srv-web/requests.log || fail "web road: page"
grep -q 'CertRequest=%4D%49%49' srv-web/requests.log || fail "web road: request not percent-encoded"
grep -Eq 'FriendlyType=SigMora%3A[A-Y]{20}"' srv-web/requests.log || fail "web road: friendly type"
grep -q '{Mozilla MSIE 6 Win 2000}' srv-web/requests.log || fail "web road: agent"
sign_check "RSA certificate from the web road" -thumbprint "$(thumbprint_of "Web User")"

policy pend issue
expect 0 "web road: pending, ID file" -creatcert -CA "$WEB" -rdn "CN=Web Pending" -provtype 24 -cont w2 -FileID id.bin
has "Request ID is written to the file." "web road: pending"
[ "$(stat -c %s id.bin)" = 4 ] || fail "ID file: not 4 bytes"
expect 0 "web road: pending printed" -creatcert -CA "$WEB" -rdn "CN=Web Pending 2" -provtype 24 -cont w3
has "Request ID:" "web road: pending printed"
expect 0 "web road: polled and issued" -pendcert -CA "$WEB" -FileID id.bin -provtype 24 -cont w2
has "Certificate is installed." "web road: polled"
# Polling prints what its own steps print: no "Getting response from CA..." of the new request's road.
printf '%s' "$OUT" | grep -q "Getting response from CA" && fail "web road: -pendcert printed message 177"
for verdict in deny:"Request was denied." revoked:"Certificate was issued, and then revoked." fail:"Request failed."; do
  policy "${verdict%%:*}"
  expect 200002c3 "web road: ${verdict%%:*}" -creatcert -CA "$WEB" -rdn "CN=No" -provtype 24 -cont "wx-${verdict%%:*}"
  has "${verdict#*:}" "web road: ${verdict%%:*}"
  has "CA rejected request." "web road: ${verdict%%:*} reported"
  [ "$(printf '%s' "$OUT" | grep -c "CA rejected request.")" = 1 ] || fail "web road: ${verdict%%:*} reported twice"
done
policy error500
expect 200002be "web road: status 500" -creatcert -CA "$WEB" -rdn "CN=No" -provtype 24 -cont wx500
# A CA that drips its page, or sends one without end: the exchange's deadline (shortened here) and
# the answer's cap end it with the HTTP codes (12002, 12152).
# endless_pages <road> <code prefix> <CA address>
endless_pages() {
  policy drip
  SIGMORA_HTTP_DEADLINE=3 expect "${2}2ee2" "$1: dripping page" -creatcert -CA "$3" -rdn "CN=No" -provtype 24 -cont "${1%% *}-d"
  policy endless
  expect "${2}2f78" "$1: endless page" -creatcert -CA "$3" -rdn "CN=No" -provtype 24 -cont "${1%% *}-e"
}
endless_pages "web road" 0000 "$WEB"
policy malformed
expect 200002bf "web road: malformed page" -creatcert -CA "$WEB" -rdn "CN=No" -provtype 24 -cont wxm
policy nocert
expect 200002bf "web road: no certificate" -creatcert -CA "$WEB" -rdn "CN=No" -provtype 24 -cont wxn
policy pend pend
expect 0 "web road: pending for a while" -creatcert -CA "$WEB" -rdn "CN=Web Later" -provtype 24 -cont w4 -FileID id2.bin
expect 0 "web road: still pending" -pendcert -CA "$WEB" -FileID id2.bin -noCSP
has "you must wait for an administrator" "web road: still pending"
# The ID typed in: digits and Enter; Esc cancels; a number too long for an ID is refused
# ("Wrong number.") and nothing is sent.
OUT=$(printf '%s\n' "$(od -An -tu4 id2.bin | tr -d ' ')" | "$SIGMORA" -pendcert -CA "$WEB" -noCSP 2>&1)
printf '%s' "$OUT" | grep -q "you must wait for an administrator" || fail "typed ID: not polled"
OUT=$(printf '\033' | "$SIGMORA" -pendcert -CA "$WEB" -noCSP 2>&1)
printf '%s' "$OUT" | grep -q "ErrorCode: 0x20000066" || fail "typed ID: Esc does not cancel"
SENT=$(wc -l < srv-web/requests.log)
OUT=$(printf '99999999999\n' | "$SIGMORA" -pendcert -CA "$WEB" -noCSP 2>&1)
printf '%s' "$OUT" | grep -q "ErrorCode: 0x20000130" || fail "typed ID: a number too long is not refused"
[ "$(wc -l < srv-web/requests.log)" = "$SENT" ] || fail "typed ID: a number too long was sent"
printf '\x01\x02\x03' > short.bin
expect 200002c0 "ID file of 3 bytes" -pendcert -CA "$WEB" -FileID short.bin -noCSP
has "File doesn't contain the request ID: 'short.bin'." "ID file of 3 bytes"
# An ID whose first byte is '-' (45) is read back as it was written.
printf '\x2d\x00\x00\x00' > dash.bin
run -pendcert -CA "$WEB" -FileID dash.bin -noCSP
printf '%s' "$(tail -c 2000 srv-web/requests.log)" | grep -q 'ReqID=45"' || fail "ID 45 not read back raw"
expect 200002c1 "address of no road" -creatcert -CA "ftp://127.0.0.1/x" -rdn "CN=No" -provtype 24 -cont wxf
has "Incorrect CA address: 'ftp://127.0.0.1/x'." "address of no road"
expect 200000d2 "file argument" -pendcert file.txt -CA "$WEB" -FileID id.bin -noCSP

# ---- The CA client object over HTTPS ----
start_ca tls --tls-cert tls.pem --tls-key tls.key --basic alice:secret
OBJ="https://alice:secret@127.0.0.1:$PORT/certsrv"
policy issue
expect 0 "object road: issued" -creatcert -CA "$OBJ" -rdn "CN=Object User" -provtype 24 -cont o1
has "Certificate is installed." "object road: issued"
expect 80070005 "object road: no credentials" -creatcert -CA "https://127.0.0.1:$PORT/certsrv" -rdn "CN=No" \
  -provtype 24 -cont o0
policy pend deny
expect 0 "object road: pending" -creatcert -CA "$OBJ" -rdn "CN=Object Pending" -provtype 24 -cont o2 -FileID oid.bin
expect 200002c3 "object road: denied when polled" -pendcert -CA "$OBJ" -FileID oid.bin -provtype 24 -cont o2
has "CA rejected request." "object road: denied when polled"
policy pend issue
expect 0 "object road: pending again" -creatcert -CA "$OBJ" -rdn "CN=Object Pending 2" -provtype 24 -cont o3 -FileID oid.bin
expect 0 "object road: issued when polled" -pendcert -CA "$OBJ" -FileID oid.bin -provtype 24 -cont o3
has "Certificate is installed." "object road: polled"
policy deny
expect 200002c3 "object road: denied" -creatcert -CA "$OBJ" -rdn "CN=No" -provtype 24 -cont o4
has "Request was denied." "object road: denied"
has "CA rejected request." "object road: denied"
for verdict in error500 malformed; do
  policy $verdict
  expect 80072f78 "object road: $verdict" -creatcert -CA "$OBJ" -rdn "CN=No" -provtype 24 -cont "ox-$verdict"
  has "The server returned an invalid or unrecognized response" "object road: $verdict"
done
endless_pages "object road" 8007 "$OBJ"
expect 80040154 "DCOM configuration" -creatcert -CA '\\ca-host\Test CA' -rdn "CN=No" -provtype 24 -cont o5

# GOST end to end over the web road.
if [ $GOST = 1 ]; then
  policy issue
  expect 0 "GOST over the web road" -creatcert -CA "$WEB" -rdn "CN=GOST Web" -cont gw1
  has "Certificate is installed." "GOST over the web road"
  sign_check "GOST certificate from the web road" -dn "GOST Web"
  # That certificate signs the next request (a PKCS #7 message the CA unwraps); "dn" is the search's.
  expect 0 "request signed with a client certificate" -creatcert -CA "$WEB" -clientcert -dn "GOST Web" -norev \
    -rdn "CN=GOST Signed" -cont gw2
  has "Certificate is installed." "request signed with a client certificate"
  expect 200000cd "client certificate without rdn" -creatcert -CA "$WEB" -clientcert -dn "GOST Web" -norev -cont gw3
  expect 2000012d "no client certificate" -creatcert -CA "$WEB" -clientcert -dn "Nobody" -rdn "CN=x" -cont gw4
  expect 80004001 "client certificate on the object road" -creatcert -CA "$OBJ" -clientcert -dn "GOST Web" -norev \
    -rdn "CN=x" -cont gw5
fi

wait "$SILENT"
[ "$(cat silent.code 2>/dev/null)" = 00002ee2 ] ||
  { fail "web road: no answer: code $(cat silent.code 2>/dev/null), wanted 00002ee2"; tail -5 silent.out; }

if [ $FAILS != 0 ]; then
  echo "$FAILS failures"
  exit 1
fi
echo "all enrollment cases passed"
