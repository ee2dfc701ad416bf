# Time stamps: a local time-stamp server (openssl ts behind a small HTTP front end, on a free
# loopback port) stamps Alice's signature twice, over the content before signing and over the
# signature after it; the program checks both stamps with their age, openssl ts checks the tokens.
python3 "$root/tests/support/tsa_server.py" --make --dir "$home/tsa"
python3 "$root/tests/support/tsa_server.py" --dir "$home/tsa" --port-file "$home/tsa/port" &
servers+=($!)
wait_port "$home/tsa/port"
tsa=http://127.0.0.1:$(cat "$home/tsa/port")/rsa
# The authority's root trusted (in the machine's "Root" of the demo's folder) and its CRL known; the stamps hash with SHA-256 (the policy key).
run -copycert -f "$home/tsa/root.pem" -dmRoot -nochain
"$platform" import --crl "$home/tsa/root.crl"
[ -s "$SIGMORA_HOME/registry.reg" ] || printf 'Windows Registry Editor Version 5.00\n' > "$SIGMORA_HOME/registry.reg"
printf '\n[HKEY_CURRENT_USER\\Software\\Policies\\Tessaviro\\TSP]\n"DefaultHashAlg"="2.16.840.1.101.3.4.2.1"\n' \
  >> "$SIGMORA_HOME/registry.reg"

printf 'The stamped contract.\n' > stamped.txt
run -sign -dn CN=Alice -norev stamped.txt -sd"$tsa" -ss"$tsa" -stampchaincheck
run -verify -dn CN=Alice -norev stamped.txt.sig stamped.out -sd24 -ss24
cmp stamped.out stamped.txt
base64 -d stamped.txt.sig > stamped.der
python3 "$root/tests/support/cms_stamps.py" stamped.der .
openssl ts -verify -token_in -in content.tst -data stamped.txt -CAfile "$home/tsa/root.pem"
openssl ts -verify -token_in -in signature.tst -data signature.bin -CAfile "$home/tsa/root.pem"
