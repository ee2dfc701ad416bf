#!/bin/bash
# The NXCA commands as a user runs them against a local NXCA web application
# (tests/enroll/nxca_server.py) on loopback: registration, the naming policy, the registration
# state, requests with a token and signed with a client certificate, issued and pending, and the
# exact form bodies the server received (URL encoding, code page 1251 bytes).
# Usage: nxca_e2e.sh <sigmora> <source dir> [<file shim library>]
set -u
SIGMORA=$1
SRC=$2
SHIM=${3:-}
. "$SRC/tests/enroll/e2e_common.sh" nxca C.UTF-8 120
E2E_SHOWN=8
# The body of the last logged request to a page.
body_of() { python3 -c 'import json,sys; print([json.loads(l) for l in open(sys.argv[1])if json.loads(l)["path"]==sys.argv[2]][-1]["body"].encode("latin-1").decode("latin-1"))' "$1" "$2"; }

. "$SRC/tests/enroll/sign_check.sh"

GOST=0
openssl engine gost >/dev/null 2>&1 && GOST=1
ENGINE=
[ $GOST = 1 ] && ENGINE=--engine

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj "/CN=NXCA Test CA" -days 30 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout tls.key -out tls.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > tls.ext
openssl x509 -req -in tls.csr -CA ca.pem -CAkey ca.key -set_serial 99 -days 5 -extfile tls.ext -out tls.pem 2>/dev/null

start() {  # start <name> [server options]: PORT
  local name=$1; shift
  mkdir -p "srv-$name"
  python3 "$SRC/tests/enroll/nxca_server.py" --dir "srv-$name" --port-file "srv-$name/port" --ca-cert ca.pem \
    --ca-key ca.key --policy policy.json $ENGINE "$@" &
  SERVERS+=($!)
  for _ in $(seq 600); do [ -s "srv-$name/port" ] && break; sleep 0.1; done  # a minute for a slow start
  PORT=$(cat "srv-$name/port")
}
policy() { printf '%s' "$1" > policy.json; }

policy '{"approve": true, "submit": "issue"}'
start plain
NX="http://127.0.0.1:$PORT"
LOG=srv-plain/requests.log

# ---- TLS: the application's CA becomes a root of the user's only with a yes ----
start tls --tls-cert tls.pem --tls-key tls.key
NXS="https://127.0.0.1:$PORT"
run -listDN -NXCA "$NXS"
[ "$CODE" = 0 ] && fail "TLS: an untrusted server accepted"
n=0
for address in "$NX" "$NXS"; do
  n=$((n + 1))
  expect 800704c7 "chain step without a yes ($address)" -creatcert -NXCA "$address" -token "T-none" -tpassword x \
    -rdn "CN=No" -provtype 24 -cont "s0-$n"
  has 'the question needs a terminal; the machine'"'"'s "Root" store (-copycert -dmRoot' "chain step without a yes ($address)"
  [ "$(count user/stores/Root)" = 0 ] || fail "chain step without a yes ($address): a root went into the user's store"
done
trust_root ca.pem
expect 200002c3 "TLS: chain installed, strict request" -creatcert -NXCA "$NXS" -token "T-none" -tpassword x \
  -rdn "CN=No" -provtype 24 -cont s1
expect 0 "TLS: trusted afterwards" -listDN -NXCA "$NXS"

# ---- -listDN ----
expect 0 "listDN" -listDN -NXCA "$NX"
for want in "Field ID: CN" "Field name: Common name" "Mandatory field." "Maximum length: 64" \
    "Allowed values: BY, KZ, RU" "Field name: Город" "Field ID: Comment"; do
  has "$want" "listDN"
done
printf '%s' "$OUT" | grep -A3 'Field ID: O$' | grep -q 'Maximum length' && fail "listDN: a length for a field without one"
# In a CP1251 console the page's text comes out in CP1251 like the messages around it.
LC_ALL=ru_RU.CP1251 run -listDN -NXCA "$NX"
[ "$CODE" = 0 ] || fail "listDN in CP1251: code $CODE"
WANT=$(printf 'Город' | iconv -f UTF-8 -t CP1251)
printf '%s' "$OUT" | grep -qF "$WANT" || fail "listDN in CP1251: the field name is not in CP1251"
printf '%s' "$OUT" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 && fail "listDN in CP1251: the output is UTF-8"

# ---- -creatuser ----
expect 0 "creatuser, approved" -creatuser -NXCA "$NX" -field "CN=Иван=Петров" -field "C=KZ" -field "L=Москва" \
  -field "Comment=a b&c" -field "C=RU"
has "User registred." "creatuser"
TOKEN=$(printf '%s' "$OUT" | sed -n 's/^Token ID: //p')
PASS=$(printf '%s' "$OUT" | sed -n 's/^Password: //p')
[ -n "$TOKEN" ] && [ -n "$PASS" ] || fail "creatuser: no token or password printed"
B=$(body_of $LOG /Register/RegGetSubject.asp)
[ "$B" = "GetSubjectFormPosted=1&CN=%C8%E2%E0%ED%3D%CF%E5%F2%F0%EE%E2&C=RU&L=%CC%EE%F1%EA%E2%E0&O=Org&Comment=a+b%26c" ] ||
  fail "creatuser: body '$B'"
policy '{"approve": false}'
expect 0 "creatuser, pending" -creatuser -NXCA "$NX" -field "CN=Second" -field "C=BY"
has "User registration pending." "creatuser pending"
TOKEN2=$(printf '%s' "$OUT" | sed -n 's/^Token ID: //p')
PASS2=$(printf '%s' "$OUT" | sed -n 's/^Password: //p')
policy '{"approve": true, "submit": "issue"}'
expect 80090005 "mandatory field missing" -creatuser -NXCA "$NX" -field "C=RU"
expect 80090005 "value outside the list" -creatuser -NXCA "$NX" -field "CN=x" -field "C=US"
expect 80090005 "value too long" -creatuser -NXCA "$NX" -field "CN=x" -field "L=Городнаберегуреки"
expect 0000000d "field without =" -creatuser -NXCA "$NX" -field "CN"
has "Wrong field format." "field without ="
expect 0000000d "unknown field" -creatuser -NXCA "$NX" -field "XX=1"
has "Wrong field ID: XX" "unknown field"
expect 200000d2 "file argument" -creatuser file.txt -NXCA "$NX"

# ---- -checkreg ----
expect 0 "checkreg, registered" -checkreg -NXCA "$NX" -token "$TOKEN" -tpassword "$PASS"
has "User registred." "checkreg"
B=$(body_of $LOG /Register/RegTemporaryUser.asp)
ENC=$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote_plus(sys.argv[1], safe=""))' "$PASS")
[ "$B" = "TokenID=${TOKEN//-/%2D}&Password=$ENC" ] || fail "checkreg: login body '$B'"
expect 0 "checkreg, pending" -checkreg -NXCA "$NX" -token "$TOKEN2" -tpassword "$PASS2"
has "User registration pending." "checkreg pending"
expect 80090010 "checkreg without token" -checkreg -NXCA "$NX"
policy '{"approve": true, "reg_rows": false}'
expect 0000054f "checkreg, a registration table of only its header row" -checkreg -NXCA "$NX" -token "$TOKEN" \
  -tpassword "$PASS"
printf '%s' "$OUT" | grep -q "Request ID\|User regist" && fail "checkreg, header-only table: a state was printed"
policy '{"approve": true, "password_bytes": 16}'
expect 0 "creatuser, a long password" -creatuser -NXCA "$NX" -field "CN=Third"
TOKEN3=$(printf '%s' "$OUT" | sed -n 's/^Token ID: //p')
PASS3=$(printf '%s' "$OUT" | sed -n 's/^Password: //p')
[ ${#PASS3} -gt 30 ] || fail "creatuser: password not long"
expect 0 "checkreg, a password of more than 19 characters" -checkreg -NXCA "$NX" -token "$TOKEN3" -tpassword "$PASS3"

# ---- -creatcert with the token ----
expect 0 "token road: issued" -creatcert -NXCA "$NX/" -token "$TOKEN" -tpassword "$PASS" -rdn "CN=Token User" \
  -provtype 24 -cont t1
has "Certificate is installed." "token road"
[ "$(count user/stores/My)" -ge 1 ] || fail "token road: nothing in My"
B=$(body_of $LOG /Register/RegSubmitCertRequest.asp)
case "$B" in
  PKCS10=MII*%0D%0A*"&UserInfo=&TokenID=${TOKEN//-/%2D}&Password=$ENC") ;;
  *) fail "token road: submission body '${B:0:40}...${B: -60}'" ;;
esac
grep -q '"path": "/Register/RegInstallCert.asp"' $LOG || fail "token road: install page not read"
grep -q '"path": "/certnew.asp?Type=chain&Enc=b64"' $LOG || fail "token road: chain page not read (single slash)"
# An address ending in "/" or "//": one slash before every page, the registration and view pages too.
expect 0 "listDN, an address ending in //" -listDN -NXCA "$NX//"
expect 0 "checkreg, an address ending in /" -checkreg -NXCA "$NX/" -token "$TOKEN" -tpassword "$PASS"
grep -q '"raw": "//' $LOG && fail "a page asked for with a doubled slash: $(grep -o '"raw": "//[^"]*"' $LOG | sort -u)"
sign_check "RSA certificate from the token road" -thumbprint "$(thumbprint_of "Token User")"
expect 0 "copycert of the NXCA certificate" -copycert -dn "Token User" -df tok.cer -nochain
openssl base64 -d -in tok.cer | openssl x509 -inform DER -noout -subject | grep -q "Token User" ||
  fail "copycert: not the certificate"
policy '{"approve": true, "submit": "issue", "next_id": 12345678}'
expect 0 "token road: a long request ID" -creatcert -NXCA "$NX" -token "$TOKEN" -tpassword "$PASS" -rdn "CN=Token Long" \
  -provtype 24 -cont t6
case "$(body_of $LOG /Register/RegInstallCert.asp)" in
  ConfirmReq_12345678=NoText\&*) ;;
  *) fail "token road: the request ID is not written in full" ;;
esac
policy '{"approve": true, "submit": "pend"}'
expect 0 "token road: pending" -creatcert -NXCA "$NX" -token "$TOKEN" -tpassword "$PASS" -rdn "CN=Token Later" \
  -provtype 24 -cont t2 -FileID t2.id
[ "$(stat -c %s t2.id 2>/dev/null)" = 4 ] || fail "token road: no ID file"
# An ID file that cannot be written: the request and its key are kept, so the ID is printed for
# -pendcert.
expect 20000065 "token road: pending, no ID file" -creatcert -NXCA "$NX" -token "$TOKEN" -tpassword "$PASS" \
  -rdn "CN=Token Later Too" -provtype 24 -cont t2b -FileID no-such-folder/t2b.id
has "Request ID:" "token road: the ID of an ID file not written"
# Killed at any of its last file changes, a run leaves no temporary file beside the ID file once
# the next run has begun.
if [ -n "$SHIM" ]; then
  killed() {  # killed <SHIM_AT> <container>
    # The program alone is preloaded (not the wrappers of run, whose report would come last).
    OUT=$(timeout 120 env SHIM_AT="$1" SHIM_ACTION=kill SHIM_REPORT="$PWD/shim.txt" LD_PRELOAD="$SHIM" "$SIGMORA" -creatcert \
      -NXCA "$NX" -token "$TOKEN" -tpassword "$PASS" -rdn "CN=Token Killed" -provtype 24 -cont "$2" -FileID killed.id \
      </dev/null 2>&1)
  }
  killed 0 tk0
  calls=$(sed -n 's/^calls=\([0-9]*\).*/\1/p' shim.txt)
  [ -n "$calls" ] || fail "token road: the file changes were not counted"
  for k in $(seq $((calls > 6 ? calls - 6 : 1)) "$calls"); do
    killed "$k" "tk$k"
    run -hash -provtype 24 ca.pem
    ls -A | grep -q '^\.tmp-' && { fail "token road: killed at file change $k of $calls, a temporary file is left"; rm -f .tmp-*; }
  done
  rm -f killed.id ca.pem.hsh shim.txt
fi
policy '{"approve": true, "submit": "nomarkers"}'
expect 200002c3 "token road: failed" -creatcert -NXCA "$NX" -token "$TOKEN" -tpassword "$PASS" -rdn "CN=No" \
  -provtype 24 -cont t3
policy '{"approve": true, "submit": "error500"}'
expect 00002efe "token road: status 500" -creatcert -NXCA "$NX" -token "$TOKEN" -tpassword "$PASS" -rdn "CN=No" \
  -provtype 24 -cont t4
expect 80090010 "no credentials" -creatcert -NXCA "$NX" -rdn "CN=No" -provtype 24 -cont t5

# ---- The client certificate presented in the TLS handshake (RSA, from our key container) ----
start tlsuser --tls-cert tls.pem --tls-key tls.key --require-client
NXC="https://127.0.0.1:$PORT"
printf '\x63\x00\x00\x00' > missing.id
expect 200002c3 "TLS client certificate: user page read" -pendcert -NXCA "$NXC" -clientcert -dn "Token User" -norev \
  -FileID missing.id -provtype 24 -cont t1
grep -q '"path": "/User/User.asp".*"client": "Token User"' srv-tlsuser/requests.log ||
  fail "TLS client certificate: not presented"
run -listDN -NXCA "$NXC"
[ "$CODE" = 00002f0c ] || fail "TLS without a client certificate: code $CODE, wanted 00002f0c"

# ---- Bad pages ----
policy '{"page": "nomarkers"}'
expect 0000054f "form without its table" -listDN -NXCA "$NX"
policy '{"page": "error404"}'
expect 00002efe "form answered 404" -listDN -NXCA "$NX"
policy '{"page": "empty"}'
expect 00002f78 "an empty page" -listDN -NXCA "$NX"
has "HttpStatus:200" "an empty page"
policy '{"page": "huge"}'
expect 00002f78 "a body of 100 MB" -listDN -NXCA "$NX"
policy '{"page": "drip"}'
SIGMORA_HTTP_DEADLINE=3 expect 00002ee2 "a page dripped byte by byte" -listDN -NXCA "$NX"
SIGMORA_HTTP_DEADLINE=3 expect 00002ee2 "a page dripped byte by byte" -checkreg -NXCA "$NX" -token T -tpassword P

# ---- A client certificate (GOST): signed requests on the user side ----
if [ $GOST = 1 ]; then
  echo "user side with a GOST client certificate"
  start user
  NU="http://127.0.0.1:$PORT"
  ULOG=srv-user/requests.log
  policy '{"approve": true, "submit": "issue"}'
  # The client certificate itself comes from the application, by token.
  expect 0 "GOST certificate by token" -creatcert -NXCA "$NX" -token "$TOKEN" -tpassword "$PASS" -rdn "CN=GOST Client" -cont g1
  expect 0 "signed request: issued" -creatcert -NXCA "$NU" -clientcert -dn "GOST Client" -norev -rdn "CN=GOST Signed" -cont g2
  has "Certificate is installed." "signed request"
  grep -q '"path": "/User/UserGetCert.asp?ID=' $ULOG || fail "signed request: install page not read"
  grep -q '"path": "/user/UserViewCert.asp?ID=' $ULOG || fail "signed request: certificate not found in the table"
  sign_check "GOST certificate from a signed request" -dn "GOST Signed"
  policy '{"approve": true, "submit": "pend"}'
  expect 0 "signed request: pending" -creatcert -NXCA "$NU" -clientcert -dn "GOST Signed" -norev -rdn "CN=GOST Later" \
    -cont g3 -FileID g3.id
  expect 0 "pendcert: still pending" -pendcert -NXCA "$NU" -clientcert -dn "GOST Signed" -norev -FileID g3.id -cont g3
  has "you must wait" "pendcert pending"
  policy '{"approve": true, "submit": "pend", "issue_pending": true}'
  expect 0 "pendcert: issued" -pendcert -NXCA "$NU" -clientcert -dn "GOST Signed" -norev -FileID g3.id -cont g3
  has "Certificate is installed." "pendcert issued"
  policy '{"approve": true, "submit": "deny"}'
  expect 200002c3 "signed request: denied" -creatcert -NXCA "$NU" -clientcert -dn "GOST Signed" -norev -rdn "CN=No" -cont g4
  policy '{"approve": true, "submit": "fail"}'
  expect 200002c3 "signed request: not found" -creatcert -NXCA "$NU" -clientcert -dn "GOST Signed" -norev -rdn "CN=No" -cont g5
  policy '{"approve": true, "submit": "redirect302"}'
  expect 200002c3 "signed request: answered 302" -creatcert -NXCA "$NU" -clientcert -dn "GOST Signed" -norev -rdn "CN=No" -cont g6
  expect 200002c3 "pendcert: unknown request" -pendcert -NXCA "$NU" -clientcert -dn "GOST Signed" -norev -FileID missing.id -cont g3
fi

if [ $FAILS != 0 ]; then
  echo "$FAILS failures"
  exit 1
fi
echo "all NXCA cases passed"
