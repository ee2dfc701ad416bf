# Signed messages: Alice signs a file (Base64 lines), openssl checks her signature, Bob co-signs,
# both signatures are verified and the content taken out, Bob's signature is removed again; a
# detached DER signature made by openssl is verified as well.
printf 'The contract, as agreed.\n' > contract.txt
run -sign -dn CN=Alice -norev contract.txt
base64 -d contract.txt.sig > contract.der
openssl cms -verify -inform DER -in contract.der -CAfile root.pem -purpose any -binary -out /dev/null
run -addsign -dn CN=Bob -norev contract.txt.sig
run -verify -dn O=Demo -norev contract.txt.sig contract.out
cat contract.out
run -delsign -dn CN=Bob -norev contract.txt.sig
base64 -d contract.txt.sig | openssl cms -cmsout -inform DER -print | grep -c "d.issuerAndSerialNumber"
q openssl cms -sign -binary -outform DER -in contract.txt -out contract.txt.sgn -signer Bob.pem -inkey Bob.key
run -verify -detached -dn CN=Bob -norev contract.txt contract.txt.sgn
