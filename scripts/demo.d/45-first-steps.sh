# The README's "First steps" as a newcomer follows them: the authority of scripts/try-tsa (its
# printed line sets TSA, TSA_ROOT and TSA_CRL), then the block taken from README.md as it stands: a
# root and two identities made by openssl, imported and trusted (the questions about the roots
# answered on a pseudo-terminal), then signed, verified, co-signed, stamped, encrypted and
# decrypted, in a folder and state folders of its own.
"$root/scripts/try-tsa" "$home/try-tsa" > "$home/try-tsa.line" &
servers+=($!)
for _ in $(seq 600); do [ -s "$home/try-tsa.line" ] && break; sleep 0.1; done  # it makes its authority first
line=$(head -1 "$home/try-tsa.line")
echo; echo "# README.md, \"First steps\", after: $line"
mkdir -p first
(eval "$line" && PATH=$root/build/release/bin:$PATH \
  python3 "$root/tests/support/first_steps.py" --readme "$root/README.md" --dir "$home/first")
