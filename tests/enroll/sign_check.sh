# Shared by the enrollment scripts (sourced): an installed certificate signs a file. Needs the
# script's SIGMORA, GOST, expect and fail, and the issuing CA's certificate in ca.pem.

# The installed certificate signs a file: -sign finds it by the search given, -verify and
# openssl cms -verify (against the CA's certificate) both accept the signature and its content.
SIGNS=0
sign_check() {  # sign_check <label> <search arguments...>
  local label=$1; shift
  SIGNS=$((SIGNS + 1))
  local f=signed-$SIGNS.txt
  printf 'Signed by %s.\n' "$label" > "$f"
  expect 0 "$label: -sign" -sign "$@" -norev "$f"
  [ -s "$f.sig" ] || { fail "$label: no signature written"; return; }
  expect 0 "$label: -verify" -verify "$@" -norev "$f.sig" "$f.out"
  cmp -s "$f" "$f.out" || fail "$label: -verify gave other content"
  tr -d '\r' < "$f.sig" | base64 -d > "$f.der"
  local engine=()
  [ $GOST = 1 ] && engine=(-engine gost)
  openssl cms -verify "${engine[@]}" -inform DER -in "$f.der" -CAfile ca.pem -purpose any -binary -out "$f.ossl" \
    >/dev/null 2>&1 || fail "$label: openssl cms -verify refused the signature"
  cmp -s "$f" "$f.ossl" || fail "$label: openssl took other content out"
}
# The SHA-1 thumbprint of the certificate -copycert finds by a name part.
thumbprint_of() {
  "$SIGMORA" -copycert -dn "$1" -nochain -df thumb.cer </dev/null >/dev/null 2>&1
  openssl base64 -d -in thumb.cer | openssl x509 -inform DER -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'
  rm -f thumb.cer
}
