# Certificates and hashes: a small PKI made with openssl, its root trusted through -copycert into
# the machine's "Root" of the demo's folder (a root for the user's "Root" is asked about), a key
# container's certificate bound with -CSPcert, searches by name part and thumbprint, a PKCS #7
# bundle, a deletion, a certificate whose chain ends in an untrusted root (the question answered),
# and file hashes checked against openssl dgst.
q openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -subj '/CN=Demo Root/O=Demo' -days 365 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign
for n in Alice Bob; do
  q openssl req -new -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj "/CN=$n/O=Demo"
  q openssl x509 -req -in $n.csr -CA root.pem -CAkey root.key -CAcreateserial -out $n.pem -days 90
done
"$platform" import --container alice --key Alice.key --cert Alice.pem --type 24 >/dev/null
"$platform" import --container bob --key Bob.key --cert Bob.pem --type 24 --store My >/dev/null

run -copycert -f root.pem -dmRoot -nochain
run -CSPcert -cont alice -provtype 24
run -copycert -dn O=Demo -norev -df demo.p7b -der
openssl pkcs7 -inform DER -in demo.p7b -print_certs -noout | grep subject
run -copycert -thumbprint "$(openssl x509 -in Bob.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')" \
  -norev -duAddressBook
printf "s\ns\n" | run -delcert -dn CN=Bob -norev
echo d | run -delcert -dn CN=Bob -uAddressBook -norev
# Mallory's certificate is self-signed, so no trusted root vouches for it: shown, asked, taken.
q openssl req -x509 -newkey rsa:2048 -nodes -keyout Mallory.key -out Mallory.pem -subj '/CN=Mallory/O=Elsewhere' -days 30
echo y | run -copycert -f Mallory.pem -dn CN=Mallory -df mallory.der -der

printf 'first file\n' > one.txt
printf 'second file\n' > two.txt
run -hash one.txt two.txt -provtype 24 -dir hashes
openssl dgst -sha256 -r one.txt two.txt
od -An -tx1 -v hashes/one.txt.hsh | tr -d " \n"; echo
run -vhash one.txt two.txt -provtype 24 -dir hashes
echo changed >> two.txt
run -vhash one.txt two.txt -provtype 24 -dir hashes
if openssl dgst -engine gost -md_gost94 one.txt >/dev/null 2>&1; then
  run -hash one.txt
  openssl dgst -engine gost -md_gost94 one.txt 2>/dev/null
  od -An -tx1 -v one.txt.hsh | tr -d " \n"; echo
fi
