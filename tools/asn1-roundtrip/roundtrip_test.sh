#!/usr/bin/env bash
# asn1-roundtrip end to end over inputs openssl makes here: each run of the table gives the tool
# its type and paths and compares every output line (a regular expression each, in order) and the
# exit status. Usage: roundtrip_test.sh path/to/asn1-roundtrip
set -u
tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/asn1-roundtrip-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

quiet() { "$@" >/dev/null 2>&1 || { echo "setup failed: $*"; exit 1; }; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -subj /CN=roundtrip -days 2 -outform DER -out cert.der
quiet openssl x509 -inform DER -in cert.der -out cert.pem
quiet openssl req -new -key key.pem -subj /CN=request -out request.pem
quiet openssl rand -out random.bin 64
base64 -w0 cert.der > cert.b64
head -c 100 cert.der > truncated.der
: > empty.der
truncate -s 3G huge.der   # sparse: takes no room on disk
# The same certificate with its outer length in a longer form than DER allows: valid BER, so it
# decodes, and the re-encoding differs.
{ printf '\x30\x83\x00'; tail -c +3 cert.der; } > longform.der
# PEM files holding more than the value: a key before the certificate, explanatory blocks and
# text before it, the certificate before the request.
cat key.pem cert.pem > key-then-cert.pem
{ printf 'Issued for the tests.\n-----BEGIN NOTE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END NOTE-----\n'; cat cert.pem; } > notes-then-cert.pem
cat cert.pem request.pem > cert-then-request.pem
mkdir -p folder/nested
cp cert.der cert.pem request.pem folder/
cp cert.der folder/nested/

stack='[^ ].* at .*'   # an error stack: message, then where each level failed
failures=0
# check "what" "expected status" "expected lines, one a line" tool-arguments...
check() {
  local what=$1 status=$2 expected=$3
  shift 3
  local out rc
  out=$("$tool" "$@" 2>"$work/stderr")
  rc=$?
  local ok=1
  [ "$rc" -eq "$status" ] || ok=0
  local got want
  got=$(printf '%s\n' "$out" | wc -l)
  want=$(printf '%s\n' "$expected" | wc -l)
  [ -n "$out" ] || got=0
  [ -n "$expected" ] || want=0
  [ "$got" -eq "$want" ] || ok=0
  local i=1
  while IFS= read -r pattern; do
    [ -n "$pattern" ] || continue
    line=$(printf '%s\n' "$out" | sed -n "${i}p")
    [[ "$line" =~ ^${pattern}$ ]] || ok=0
    i=$((i + 1))
  done <<< "$expected"
  if [ $ok -eq 0 ]; then
    failures=$((failures + 1))
    printf 'FAIL %s: exit %s (want %s)\n--- output\n%s\n--- stderr\n%s\n--- expected\n%s\n' \
      "$what" "$rc" "$status" "$out" "$(cat "$work/stderr")" "$expected"
  else
    printf 'ok   %s\n' "$what"
  fi
}

check "DER, PEM and one-line Base64 of one certificate" 0 \
"cert\.der: identical
cert\.pem: identical
cert\.b64: identical
3 identical, 0 different, 0 failed" Certificate cert.der cert.pem cert.b64

check "of several PEM blocks, the one labelled for the type" 0 \
"key-then-cert\.pem: identical
notes-then-cert\.pem: identical
cert-then-request\.pem: identical
3 identical, 0 different, 0 failed" Certificate key-then-cert.pem notes-then-cert.pem cert-then-request.pem

check "the request after a certificate, as a request" 0 \
"cert-then-request\.pem: identical
1 identical, 0 different, 0 failed" CertificationRequest cert-then-request.pem

check "BER input re-encodes as DER" 0 \
"longform\.der: different
0 identical, 1 different, 0 failed" Certificate longform.der

check "a folder: its files in name order, sub-folders left out" 1 \
"folder/cert\.der: identical
folder/cert\.pem: identical
folder/request\.pem: failed -3 $stack
2 identical, 0 different, 1 failed" Certificate folder

check "truncated, empty, random and missing files each fail with their stack" 1 \
"truncated\.der: failed -5 $stack
empty\.der: failed -2 $stack
random\.bin: failed -[0-9]+ $stack
missing\.der: failed -41 \(cannot read the file\)
huge\.der: failed -41 \(the file is larger than 2 GiB\)
0 identical, 0 different, 5 failed" Certificate truncated.der empty.der random.bin missing.der huge.der

# A file of no size (a device, a pipe) is read up to the limit and no further: /dev/zero never ends.
export SIGMORA_ROUNDTRIP_MAX_BYTES=1048576
check "an endless device and a pipe are cut at the limit" 1 \
"/dev/zero: failed -41 \(the file is larger than 1048576 bytes\)
/dev/stdin: failed -41 \(the file is larger than 1048576 bytes\)
0 identical, 0 different, 2 failed" Certificate /dev/zero /dev/stdin < <(head -c 2000000 /dev/zero)
check "a certificate from a pipe is read whole" 0 \
"/dev/stdin: identical
1 identical, 0 different, 0 failed" Certificate /dev/stdin < <(cat cert.der)
unset SIGMORA_ROUNDTRIP_MAX_BYTES
# A limit the tool does not take ends the run before any file is read, with a line naming it.
for value in '' 0 1x -5 2147483647 99999999999999999999; do
  SIGMORA_ROUNDTRIP_MAX_BYTES=$value check "the limit '$value' is refused" 2 "" Certificate cert.der
  grep -q "SIGMORA_ROUNDTRIP_MAX_BYTES is refused" "$work/stderr" ||
    { failures=$((failures + 1)); echo "FAIL the limit '$value': no line names the variable"; }
done

# The codes the README gives for malformed names: an overlong UTF-8 form in a string with a size
# constraint (the constraint's code, the UTF-8 check's as its value); a member whose length runs
# past its SEQUENCE's; an octet left over in a SEQUENCE after its last member.
printf '\x30\x0e\x31\x0c\x30\x0a\x06\x03\x55\x04\x03\x0c\x03\x41\xc0\x81' > overlong.der
printf '\x30\x0d\x31\x0b\x30\x08\x06\x03\x55\x04\x03\x0c\x03\x41\x62' > past.der
printf '\x30\x0f\x31\x0d\x30\x0b\x06\x03\x55\x04\x03\x0c\x02\x41\x62\x05\x00' > extra.der
check "malformed names fail with the README's codes" 1 \
"overlong\.der: failed -23 Value constraint violation: field [^ ]*, value -26 .*
past\.der: failed -5 $stack
extra\.der: failed -10 $stack
0 identical, 0 different, 3 failed" Name overlong.der past.der extra.der

check "a failure among successes still fails the run" 1 \
"cert\.der: identical
empty\.der: failed -2 $stack
longform\.der: different
1 identical, 1 different, 1 failed" Certificate cert.der empty.der longform.der

check "another generated type: the certificate's validity is not a Validity" 1 \
"cert\.der: failed -[0-9]+ $stack
0 identical, 0 different, 1 failed" Validity cert.der

# Types written inline under a tag carry it as their own: an other name on its own is its [0].
printf '\xa0\x08\x06\x02\x2a\x03\xa0\x02\x05\x00' > othername.der
printf '\x30\x08\x06\x02\x2a\x03\xa0\x02\x05\x00' > othername-seq.der
check "an inline type on its own, under its own tag" 1 \
"othername\.der: identical
othername-seq\.der: failed -3 $stack
1 identical, 0 different, 1 failed" GeneralName_otherName othername.der othername-seq.der

check "an unknown type name reads no file" 2 "" NoSuchType cert.der
grep -q 'no generated type with a control class is named NoSuchType' "$work/stderr" ||
  { failures=$((failures + 1)); echo "FAIL unknown type: no message on stderr"; }

check "no path: usage" 2 "" Certificate
grep -q '^usage: asn1-roundtrip TYPE PATH' "$work/stderr" && grep -q '^types:.* Certificate .*CertificateList' "$work/stderr" ||
  { failures=$((failures + 1)); echo "FAIL usage: no usage text listing the types"; }

[ $failures -eq 0 ]
