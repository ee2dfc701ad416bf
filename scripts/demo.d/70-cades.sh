# A CAdES-X Long Type 1 signature on local servers (free loopback ports): an OCSP responder and a
# CRL server (tests/support/pki_test_server.py) for a PKI whose certificates name them, and the
# time-stamp server (tests/support/tsa_server.py) with that PKI's authority. The signature is made,
# its attributes listed by openssl, and verified with the network and without it.
mkdir -p cades
python3 "$root/tests/support/pki_test_server.py" --port-file cades/port --dir "$PWD/cades" &
cades_server=$!
python3 "$root/tests/support/tsa_server.py" --port-file cades/tsa-port --dir "$PWD/cades" &
cades_tsa=$!
servers+=($cades_server $cades_tsa)
wait_port cades/port
wait_port cades/tsa-port
cades_url=http://127.0.0.1:$(cat cades/port)
cades_tsa_url=http://127.0.0.1:$(cat cades/tsa-port)/tsa
"$root/tests/orvell/make_cades_pki.sh" "$PWD/cades" "$cades_url"
"$platform" import --cert cades/ca.pem --store CA >/dev/null
"$platform" import --container cades-signer --key cades/signer.key --cert cades/signer.pem --store My >/dev/null
printf 'a contract\n' > contract.txt

run -copycert -f cades/root.pem -dmRoot -nochain
run -sign -dn CN=Signer contract.txt -der -xlongtype1 -cadesTSA "$cades_tsa_url"
openssl cms -cmsout -print -inform DER -in contract.txt.sig | sed -n '/unsignedAttrs:/,$p' | grep 'object:'
run -verify -xlongtype1 contract.txt.sig
echo; echo "# the same without the network (SIGMORA_OFFLINE=1): the validation data is in the signature"
SIGMORA_OFFLINE=1 run -verify -xlongtype1 contract.txt.sig
kill $cades_server $cades_tsa 2>/dev/null || true
