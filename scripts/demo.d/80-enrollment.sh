# Enrollment: a GOST key and certificate request made by -creatrqst and checked by openssl, then the
# whole round with a local Windows certification authority (tests/enroll/windows_ca_server.py on a
# free loopback port): -creatcert sends a GOST request, the CA keeps it pending, -pendcert fetches
# the issued certificate and installs it into the store and the key container, and the new key
# signs a file, checked by -verify and by openssl.
if openssl engine gost >/dev/null 2>&1; then
  run -creatrqst gost-request.txt -rdn "CN=Demo GOST User,O=Demo,C=RU" -cont demo-gost-1
  tr -d '\r' < gost-request.txt | openssl base64 -d |
    openssl req -inform DER -engine gost -verify -noout -subject 2>/dev/null

  q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj '/CN=Demo Windows CA/O=Demo' \
    -days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign
  # The CA's root is trusted in the machine's "Root" of the demo's folder beforehand: a root that
  # an answer brings into the user's "Root" is asked about on the terminal.
  "$platform" import --cert ca.pem --store Root --machine >/dev/null
  mkdir -p ca-state
  printf '{"newreq": "pend", "chkpnd": "issue"}' > ca-policy.json
  python3 "$root/tests/enroll/windows_ca_server.py" --dir ca-state --port-file ca-state/port --ca-cert ca.pem \
    --ca-key ca.key --policy ca-policy.json --engine &
  ca_pid=$!
  servers+=($ca_pid)
  wait_port ca-state/port
  ca="http://127.0.0.1:$(cat ca-state/port)/certsrv"
  run -creatcert -CA "$ca" -rdn "CN=Demo GOST Subscriber,O=Demo,C=RU" -cont demo-gost-2 -FileID request.id
  run -pendcert -CA "$ca" -FileID request.id -cont demo-gost-2
  kill $ca_pid 2>/dev/null
  wait $ca_pid 2>/dev/null || true
  printf 'Signed with the key the request made.\n' > enrolled.txt
  run -sign -dn "Demo GOST Subscriber" -norev enrolled.txt
  run -verify -dn "Demo GOST Subscriber" -norev enrolled.txt.sig enrolled.out
  tr -d '\r' < enrolled.txt.sig | base64 -d |
    openssl cms -verify -engine gost -inform DER -CAfile ca.pem -purpose any -binary -out /dev/null
fi
