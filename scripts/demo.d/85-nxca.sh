# The NXCA web application (tests/enroll/nxca_server.py on a free loopback port, pages in code
# page 1251): its naming policy, a user registered with Cyrillic values, the registration's state,
# a certificate requested with the token ID and password and installed (the application's CA chain
# first) and a file signed with it, checked by -verify and by openssl; with GOST a second request
# signed with that certificate, kept pending and fetched later by -pendcert.
q openssl req -x509 -newkey rsa:2048 -nodes -keyout nxca.key -out nxca.pem -subj '/CN=Demo NXCA/O=Demo' \
  -days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign
# Its CA trusted in the machine's "Root" of the demo's folder beforehand, so installing the chain
# puts no new root before the user.
"$platform" import --cert nxca.pem --store Root --machine >/dev/null
mkdir -p nxca-state
printf '{"approve": true, "submit": "issue"}' > nxca-policy.json
engine= engine_gost=
openssl engine gost >/dev/null 2>&1 && engine=--engine engine_gost="-engine gost"
python3 "$root/tests/enroll/nxca_server.py" --dir nxca-state --port-file nxca-state/port --ca-cert nxca.pem \
  --ca-key nxca.key --policy nxca-policy.json $engine &
nxca_pid=$!
servers+=($nxca_pid)
wait_port nxca-state/port
nxca="http://127.0.0.1:$(cat nxca-state/port)"
run -listDN -NXCA "$nxca"
echo; echo "\$ sigmora -creatuser -NXCA $nxca -field \"CN=Иван Петров\" -field C=RU -field L=Москва"
registration=$("$bin" -creatuser -NXCA "$nxca" -field "CN=Иван Петров" -field C=RU -field "L=Москва" || true)
printf '%s\n' "$registration"
token=$(printf '%s\n' "$registration" | sed -n 's/^Token ID: //p')
password=$(printf '%s\n' "$registration" | sed -n 's/^Password: //p')
echo "(the form body the application received, code page 1251 bytes URL-encoded:)"
grep -F '"POST", "path": "/Register/RegGetSubject.asp"' nxca-state/requests.log | tail -1 |
  python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["body"])'
run -checkreg -NXCA "$nxca" -token "$token" -tpassword "$password"
provider=(-provtype 24)
[ -n "$engine" ] && provider=()
run -creatcert -NXCA "$nxca" -token "$token" -tpassword "$password" -rdn "CN=Ivan Petrov,O=Demo,C=RU" \
  "${provider[@]}" -cont demo-nxca-1
printf 'Signed with the certificate from the application.\n' > nxca-letter.txt
run -sign -dn "Ivan Petrov" -norev nxca-letter.txt
run -verify -dn "Ivan Petrov" -norev nxca-letter.txt.sig nxca-letter.out
tr -d '\r' < nxca-letter.txt.sig | base64 -d |
  openssl cms -verify $engine_gost -inform DER -CAfile nxca.pem -purpose any -binary -out /dev/null
if [ -n "$engine" ]; then
  printf '{"approve": true, "submit": "pend"}' > nxca-policy.json
  run -creatcert -NXCA "$nxca" -clientcert -dn "Ivan Petrov" -norev -rdn "CN=Ivan Petrov Signed,O=Demo,C=RU" \
    -cont demo-nxca-2 -FileID nxca.id
  printf '{"approve": true, "submit": "pend", "issue_pending": true}' > nxca-policy.json
  run -pendcert -NXCA "$nxca" -clientcert -dn "Ivan Petrov" -norev -FileID nxca.id -cont demo-nxca-2
fi
kill $nxca_pid 2>/dev/null
wait $nxca_pid 2>/dev/null || true
