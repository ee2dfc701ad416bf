#!/bin/sh
# asn1-roundtrip on algorithm identifiers with typed parameters (GOST, RSA, DSA) built by openssl:
# every file re-encodes identically. A file of another type fails with both tags named.
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
printf 'asn1=SEQUENCE:a\n[a]\noid=OID:1.2.643.2.2.19\np=SEQUENCE:p\n[p]\nk=OID:1.2.643.2.2.35.1\nd=OID:1.2.643.2.2.30.1\n' > gost.cnf
printf 'asn1=SEQUENCE:a\n[a]\noid=OID:1.2.840.113549.1.1.5\np=NULL\n' > rsa.cnf
printf 'asn1=SEQUENCE:a\n[a]\noid=OID:1.2.840.10040.4.1\np=SEQUENCE:p\n[p]\np=INTEGER:0xE0A67598CD1B763BC98C8ABB333E5DDA0CD3AA0E5E1FB5BA8A7B4EABC10BA338FAE06DD4B90FDA70D7CF0CB0C638BE3341BEC0AF8A7330A3307DED2299A0EE606DF035177A239C34A912C202AA5F83B9C4A7CF0235B5316BFC6EFB9A248411258B30B839AF172440F32563056CB67A861158DDD90E6A894C72A5BBEF9E286C6B\nq=INTEGER:0xE950511EAB424B9A19A2AEB4E159B7844C589C4F\ng=INTEGER:2\n' > dsa.cnf
mkdir ids
for c in gost rsa dsa; do openssl asn1parse -genconf $c.cnf -out ids/$c.der > /dev/null; done
out=$("$tool" AlgorithmIdentifier ids)
printf '%s\n' "$out"
echo "$out" | tail -n 1 | grep -qx '3 identical, 0 different, 0 failed'

printf '\002\001\001' > int.der
out=$("$tool" ContentTypeIdentifier int.der || true)
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -q 'failed -3 Unexpected tag encountered: expected = \[UNIVERSAL 6\], parsed = \[UNIVERSAL 2\]'
