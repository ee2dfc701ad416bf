# The README's "First steps" as a newcomer pastes them, taken from README.md as it stands: a root
# and two identities made by openssl, imported and trusted (the questions about the roots answered
# on a pseudo-terminal), then signed, verified, co-signed, stamped by the time-stamp server above,
# encrypted and decrypted, in a folder and state folders of its own.
echo; echo "# README.md, \"First steps\", with TSA=$tsa"
mkdir -p first
PATH=$root/build/release/bin:$PATH TSA=$tsa TSA_ROOT=$home/tsa/root.pem TSA_CRL=$home/tsa/root.crl \
  python3 "$root/tests/support/first_steps.py" --readme "$root/README.md" --dir "$home/first"
