# Encryption: a key pair and certificate of its own, a file encrypted for it (Base64 and DER),
# openssl decrypting what we made, and a message openssl made decrypted by us.
openssl req -x509 -newkey rsa:2048 -nodes -keyout Carol.key -out Carol.pem -subj '/CN=Carol/O=Encryption Demo' \
  -days 30 >/dev/null 2>&1
"$platform" import --container carol --key Carol.key --cert Carol.pem --type 24 --store AddressBook >/dev/null
printf 'a letter for Carol only\n' > letter.txt

run -encr -dn "CN=Carol" -uAddressBook -nochain letter.txt letter.p7m
head -3 letter.p7m
run -decr -dn "CN=Carol" -uAddressBook -nochain letter.p7m letter.out.txt
cmp letter.txt letter.out.txt && echo "decrypted: the same bytes"
run -encr -dn "CN=Carol" -uAddressBook -nochain -der letter.txt letter.der
openssl cms -decrypt -binary -inform DER -in letter.der -recip Carol.pem -inkey Carol.key | cmp - letter.txt &&
  echo "openssl cms -decrypt: the same bytes"
openssl cms -encrypt -binary -aes128 -outform PEM -in letter.txt -out from-openssl.pem Carol.pem
run -decr -dn "CN=Carol" -uAddressBook -nochain from-openssl.pem from-openssl.txt
cmp letter.txt from-openssl.txt && echo "openssl's message decrypted: the same bytes"
