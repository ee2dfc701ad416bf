// Messages as other tools write and read them: signers and recipients named by key identifier,
// RSAES-OAEP key transport, DSA signers (one certificate without its domain parameters), and
// attributes whose value has another type than their OID's usual one; the forms each peer reads
// and writes (our bare Base64 lines, our indefinite-length BER), what an edit keeps of a streamed
// message, and what the user sees for the algorithms the program does not take. Each row has a
// peer (openssl, NSS cmsutil, GnuTLS certtool, gpgsm, Python cryptography) write what we read, or
// read what we write; rows of a peer that is not installed are skipped.
#include <map>

#include "tests/commands/e2e_fixture.h"

namespace {

using namespace e2e;

class Peers : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    WriteFile(dir_ / "doc.txt", "signed and sealed\n");
    // The root is trusted by the machine; the CA's CRL sits in the machine's CA store.
    ASSERT_EQ(Run({"-copycert", "-f", P("root.pem"), "-dmRoot", "-nochain"}).code, 0u);
    fs::create_directories(dir_ / "machine/stores/CA");
    fs::copy_file(pki_ / "root.crl.der", dir_ / "machine/stores/CA" / (Sha1Upper(pki_ / "root.crl.der") + ".crl"));
    Import("alpha", "My");
    Import("gamma", "My");
  }

  bool Have(const std::string& tool) { return Shell("command -v " + tool + " >/dev/null && echo yes") == "yes\n"; }

  // DSA: a CA under the root with its domain parameters (it signs too), a leaf under it signed
  // with them (dleaf-full.pem), and the same leaf without them in its key (dleaf.pem).
  void MakeDsa() {
    const std::string root = "-CA " + Quote(P("root.pem")) + " -CAkey " + Quote(P("root.key"));
    const std::string ok = Shell(
        "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -pkeyopt dsa_paramgen_q_bits:256"
        " -out dsa.param && openssl genpkey -paramfile dsa.param -out dsaca.key"
        " && openssl genpkey -paramfile dsa.param -out dleaf.key"
        " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,digitalSignature\\n' > ca.ext"
        " && printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature\\n' > leaf.ext"
        " && openssl req -new -key dsaca.key -subj /CN=Dsa-CA/O=Beta -out dsaca.csr"
        " && openssl x509 -req -in dsaca.csr " + root + " -set_serial 7001 -days 30 -sha256 -extfile ca.ext"
        " -out dsaca.pem"
        " && openssl req -new -key dleaf.key -subj /CN=Delta/O=Beta -out dleaf.csr"
        " && openssl x509 -req -in dleaf.csr -CA dsaca.pem -CAkey dsaca.key -set_serial 7002 -days 30 -sha256"
        " -extfile leaf.ext -out dleaf-full.pem"
        " && openssl x509 -in dleaf-full.pem -outform DER -out dleaf-full.der"
        " && python3 " + Quote(Forms()) + " no-dsa-params dleaf-full.der dsaca.key dleaf.der"
        " && openssl x509 -inform DER -in dleaf.der -out dleaf.pem && echo OK");
    ASSERT_EQ(ok, "OK\n");
  }

  // An NSS database holding Alpha with its key, the root trusted.
  void MakeNss() {
    const std::string ok = Shell(
        "mkdir nss && certutil -N -d sql:nss --empty-password"
        " && openssl pkcs12 -export -inkey " + Quote(P("alpha.key")) + " -in " + Quote(P("alpha.pem")) +
        " -name alpha -passout pass: -out alpha.p12 && pk12util -i alpha.p12 -d sql:nss -W '' >/dev/null"
        " && certutil -A -d sql:nss -n root -t C,C,C -i " + Quote(P("root.pem")) + " && echo OK");
    ASSERT_EQ(ok, "OK\n");
  }

  static std::string Forms() { return std::string(SIGMORA_SOURCE_DIR) + "/tests/commands/peer_forms.py"; }

  struct Case {
    std::string name;
    std::string tool;               // the peer; its rows are skipped when it is missing
    std::string make;               // the peer writes our input (shell, in the test folder)
    std::vector<std::string> ours;  // our command
    uint32_t code;
    std::string check;              // shell that must succeed afterwards (empty: none)
    std::string says = {};          // in our output (empty: not looked at)
  };

  // Runs the rows whose peer is there (`present`: tool name to whether it is installed).
  void RunCases(const std::vector<Case>& cases, const std::map<std::string, bool>& present) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto known = present.find(c.tool);
      if (known != present.end() ? !known->second : !Have(c.tool)) continue;
      if (!c.make.empty()) {
        ASSERT_EQ(Shell(c.make + " >/dev/null && echo MADE"), "MADE\n");
      }
      const RunResult r = Run(c.ours);
      EXPECT_EQ(r.code, c.code) << r.out;
      if (!c.says.empty()) {
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
      }
      if (!c.check.empty()) {
        EXPECT_EQ(Shell("(" + c.check + ") >/dev/null && echo OK"), "OK\n");
      }
    }
  }
};

TEST_F(Peers, MessagesOtherToolsWriteAndRead) {
  MakeDsa();
  const bool nss = Have("cmsutil") && Have("certutil") && Have("pk12util");
  if (nss) MakeNss();
  const std::string alpha = "-signer " + Quote(P("alpha.pem")) + " -inkey " + Quote(P("alpha.key"));
  const std::string gamma = "-signer " + Quote(P("gamma.pem")) + " -inkey " + Quote(P("gamma.key"));
  const std::string sign = "openssl cms -sign -binary -nodetach -outform DER -in doc.txt ";
  const std::string encrypt = "openssl cms -encrypt -binary -outform DER -in doc.txt -recip " + Quote(P("alpha.pem"));
  const std::string oaep = " -keyopt rsa_padding_mode:oaep";
  const std::string verifies = "openssl cms -verify -inform DER -binary -purpose any -CAfile " + Quote(P("root.pem")) +
                               " -out /dev/null -in ";
  const std::string forms = "python3 " + Quote(Forms()) + " ";
  const std::string oddTime = sign + alpha + " -out plain.der && " + forms + "odd-time plain.der " +
                              Quote(P("alpha.key")) + " odd.der && " + verifies + "odd.der";
  const std::string nssDb = " -d sql:nss ";
  Shell("printf '\\004\\003abc' > octets.bin");

  const std::vector<Case> cases = {
      // Signers named by key identifier.
      {"key-id signer", "openssl", sign + "-keyid " + alpha + " -out kid.der", {"-verify", "kid.der", "kid.out"}, 0,
       "cmp kid.out doc.txt"},
      {"key-id signer, its certificate given", "openssl", sign + "-keyid -nocerts " + alpha + " -out kidnc.der",
       {"-verify", "-f", P("alpha.pem"), "kidnc.der", "kidnc.out"}, 0, "cmp kidnc.out doc.txt"},
      {"key-id signer co-signed", "openssl", sign + "-keyid " + alpha + " -out cos.der && cp cos.der cos.orig",
       {"-addsign", "-dn", "CN=Gamma", "cos.der"}, 0,
       verifies + "cos.der && " + forms + "first-signer-kept cos.orig cos.der"},
      {"key-id signer removed", "openssl", sign + "-keyid " + gamma + " " + alpha + " -out two.der",
       {"-delsign", "-dn", "CN=Alpha", "two.der"}, 0,
       verifies + "two.der && test $(openssl cms -cmsout -print -inform DER -in two.der | grep -c "
                  "'d.subjectKeyIdentifier') = 1"},
      // Recipients named by key identifier, RSAES-OAEP.
      {"key-id recipient", "openssl", encrypt + " -keyid -out kidenc.der", {"-decr", "-dn", "CN=Alpha", "kidenc.der", "a.out"},
       0, "cmp a.out doc.txt"},
      {"key-id recipient, another user", "openssl",
       "openssl cms -encrypt -binary -outform DER -in doc.txt -keyid -recip " + Quote(P("gamma.pem")) + " -out kidg.der",
       {"-decr", "-dn", "CN=Alpha", "kidg.der", "a2.out"}, 0x2000025A, "test ! -e a2.out"},
      {"OAEP, default parameters", "openssl", encrypt + oaep + " -out oaep.der",
       {"-decr", "-dn", "CN=Alpha", "oaep.der", "b.out"}, 0, "cmp b.out doc.txt"},
      {"OAEP, SHA-256 and MGF1-SHA-256", "openssl",
       encrypt + oaep + " -keyopt rsa_oaep_md:sha256 -keyopt rsa_mgf1_md:sha256 -out oaep256.der",
       {"-decr", "-dn", "CN=Alpha", "oaep256.der", "c.out"}, 0, "cmp c.out doc.txt"},
      {"OAEP, SHA-224 and MGF1-SHA-1", "openssl",
       encrypt + oaep + " -keyopt rsa_oaep_md:sha224 -keyopt rsa_mgf1_md:sha1 -out oaep224.der",
       {"-decr", "-dn", "CN=Alpha", "oaep224.der", "d.out"}, 0, "cmp d.out doc.txt"},
      {"OAEP, SHA-384 and MGF1-SHA-512, key id", "openssl",
       encrypt + oaep + " -keyid -keyopt rsa_oaep_md:sha384 -keyopt rsa_mgf1_md:sha512 -out oaep384.der",
       {"-decr", "-dn", "CN=Alpha", "oaep384.der", "e.out"}, 0, "cmp e.out doc.txt"},
      {"OAEP, SHA-512", "openssl", encrypt + oaep + " -keyopt rsa_oaep_md:sha512 -keyopt rsa_mgf1_md:sha512 -out oaep512.der",
       {"-decr", "-dn", "CN=Alpha", "oaep512.der", "f.out"}, 0, "cmp f.out doc.txt"},
      {"OAEP with a label: not supported, nothing written", "openssl",
       encrypt + oaep + " -keyopt rsa_oaep_label:0102 -out label.der", {"-decr", "-dn", "CN=Alpha", "label.der", "g.out"},
       0x80091002, "test ! -e g.out"},
      {"OAEP with an MD5 hash: not supported", "openssl", encrypt + oaep + " -keyopt rsa_oaep_md:md5 -out md5.der",
       {"-decr", "-dn", "CN=Alpha", "md5.der", "h.out"}, 0x80091002, "test ! -e h.out"},
      // DSA signers.
      {"DSA with SHA-1", "openssl", sign + "-md sha1 -signer dsaca.pem -inkey dsaca.key -out dsa1.der",
       {"-verify", "-f", "dsaca.pem", "dsa1.der", "dsa1.out"}, 0, "cmp dsa1.out doc.txt"},
      {"DSA with SHA-256", "openssl", sign + "-md sha256 -signer dsaca.pem -inkey dsaca.key -out dsa2.der",
       {"-verify", "-f", "dsaca.pem", "dsa2.der", "dsa2.out"}, 0, "cmp dsa2.out doc.txt"},
      {"DSA, parameters from the issuer", "openssl",
       sign + "-nocerts -signer dleaf-full.pem -inkey dleaf.key -certfile dsaca.pem -out dsa3.der",
       {"-verify", "-nochain", "-f", "dleaf.pem", "dsa3.der", "dsa3.out"}, 0, "cmp dsa3.out doc.txt"},
      {"DSA, the signature is checked", "openssl",
       sign + "-signer dsaca.pem -inkey dsaca.key -out dsa4.der && python3 -c \"d = bytearray(open('dsa4.der', "
              "'rb').read()); d[-5] ^= 1; open('dsa4.der', 'wb').write(d)\"",
       {"-verify", "-f", "dsaca.pem", "dsa4.der", "dsa4.out"}, 0x200001F9, ""},
      // A signing time holding an OCTET STRING, correctly signed.
      {"odd signing time verified", "openssl", oddTime, {"-verify", "odd.der", "odd.out"}, 0, "cmp odd.out doc.txt"},
      {"odd signing time co-signed", "openssl", oddTime + " && cp odd.der odd.orig",
       {"-addsign", "-dn", "CN=Gamma", "odd.der"}, 0, verifies + "odd.der && " + forms + "first-signer-kept odd.orig odd.der"},
      {"odd signing time, its signer removed", "openssl", oddTime + " && cp odd.der odd2.der",
       {"-delsign", "-dn", "CN=Alpha", "odd2.der"}, 0, ""},
      // A signature time stamp holding an OCTET STRING: only the stamp check fails, with its code.
      {"odd stamp value, stamps not checked", "openssl", sign + alpha + " -out s.der && " + forms +
           "odd-stamp s.der stamp.der", {"-verify", "stamp.der", "s.out"}, 0, "cmp s.out doc.txt"},
      {"odd stamp value, stamps checked", "openssl", "", {"-verify", "-ss", "stamp.der", "s2.out"}, 0x200001FA, ""},
      {"odd stamp value co-signed", "openssl", "cp stamp.der stamp.orig", {"-addsign", "-dn", "CN=Gamma", "stamp.der"},
       0, verifies + "stamp.der && " + forms + "first-signer-kept stamp.orig stamp.der"},
      // Our writers refuse a value of another type for a known attribute; an unknown one takes any.
      {"-sign -authattr refuses", "openssl", "", {"-sign", "-dn", "CN=Alpha", "-authattr",
       "1.2.840.113549.1.9.5,octets.bin", "doc.txt", "w1.sig"}, 0x8009310B, "test ! -e w1.sig"},
      {"-sign -attr refuses", "openssl", "", {"-sign", "-dn", "CN=Alpha", "-attr",
       "1.2.840.113549.1.9.16.2.14,octets.bin", "doc.txt", "w2.sig"}, 0x8009310B, "test ! -e w2.sig"},
      {"-addsign refuses", "openssl", sign + alpha + " -out w3.der && cp w3.der w3.orig",
       {"-addsign", "-dn", "CN=Gamma", "-authattr", "1.2.840.113549.1.9.5,octets.bin", "w3.der"}, 0x8009310B,
       "cmp w3.der w3.orig"},
      {"-addattr refuses", "openssl", sign + alpha + " -out w4.der && cp w4.der w4.orig",
       {"-addattr", "-dn", "CN=Alpha", "-attr", "1.2.840.113549.1.9.16.2.14,octets.bin", "w4.der"}, 0x8009310B,
       "cmp w4.der w4.orig"},
      {"an unknown attribute takes any value", "openssl", "", {"-sign", "-dn", "CN=Alpha", "-der", "-authattr",
       "1.2.3.4,octets.bin", "doc.txt", "w5.der"}, 0, verifies + "w5.der"},
      // NSS.
      {"NSS signs", "cmsutil", "cmsutil -S -N alpha" + nssDb + "-i doc.txt -o nss.p7s", {"-verify", "nss.p7s", "n1.out"},
       0, "cmp n1.out doc.txt"},
      {"NSS verifies", "cmsutil", "", {"-sign", "-dn", "CN=Alpha", "-der", "doc.txt", "ours.p7s"}, 0,
       "cmsutil -D" + nssDb + "-n -h 3 -i ours.p7s | grep -q 'status=GoodSignature'"},
      {"NSS encrypts", "cmsutil", "cmsutil -E -r alpha" + nssDb + "-i doc.txt -o nss.p7m",
       {"-decr", "-dn", "CN=Alpha", "nss.p7m", "n2.out"}, 0, "cmp n2.out doc.txt"},
      {"NSS decrypts", "cmsutil", "", {"-encr", "-dn", "CN=Alpha", "-der", "doc.txt", "ours.p7m"}, 0,
       "cmsutil -D" + nssDb + "-i ours.p7m -o n3.out && cmp n3.out doc.txt"},
      // GnuTLS.
      {"GnuTLS signs with DSA", "certtool",
       "certtool --p7-sign --load-privkey dsaca.key --load-certificate dsaca.pem --p7-include-cert --infile doc.txt"
       " --outder --outfile gnutls.p7s",
       {"-verify", "-f", "dsaca.pem", "gnutls.p7s", "t1.out"}, 0, "cmp t1.out doc.txt"},
      {"GnuTLS verifies", "certtool", "", {"-sign", "-dn", "CN=Alpha", "-der", "doc.txt", "ours2.p7s"}, 0,
       "certtool --p7-verify --load-ca-certificate " + Quote(P("root.pem")) + " --inder --infile ours2.p7s"},
  };
  RunCases(cases, {{"cmsutil", nss}});
}

// The forms each peer reads and writes: our bare Base64 lines and our indefinite-length BER one
// way, the peer's DER, BER, PEM and Base64 the other; what an edit keeps of a streamed message.
TEST_F(Peers, FormsEachPeerReadsAndWrites) {
  const std::string alpha = "-signer " + Quote(P("alpha.pem")) + " -inkey " + Quote(P("alpha.key"));
  const std::string verifies = "openssl cms -verify -inform DER -binary -purpose any -CAfile " + Quote(P("root.pem")) +
                               " -out /dev/null -in ";
  const std::string forms = "python3 " + Quote(Forms()) + " ";
  const std::string indefinite = forms + "lengths ";
  const std::string pyKey = Quote(P("alpha.pem")) + " " + Quote(P("alpha.key")) + " ";
  const std::string ctVerify = "certtool --p7-verify --load-ca-certificate " + Quote(P("root.pem")) + " --inder --infile ";

  // gpgsm: a home of its own (short: its agent's socket lives there), the root trusted, Alpha's
  // key imported from a PKCS #12 file of the legacy algorithms (the ones gpgsm reads). On a busy
  // machine gpgsm now and then gets no passphrase from its freshly started agent and reports the
  // file undecryptable, so the import is tried up to three times.
  const bool gpg = Have("gpgsm") && Have("gpgconf");
  std::string home;
  struct Agent {
    std::string home;
    ~Agent() {
      if (!home.empty()) (void)!std::system(("GNUPGHOME=" + home + " gpgconf --kill gpg-agent; rm -rf " + home).c_str());
    }
  } agent;
  if (gpg) {
    home = Shell("mktemp -d /tmp/gpgsm.XXXXXX");
    while (!home.empty() && home.back() == '\n') home.pop_back();
    ASSERT_FALSE(home.empty());
    agent.home = home;
  }
  const std::string g = "GNUPGHOME=" + home + " gpgsm --batch --disable-crl-checks ";
  const std::string gKey = "echo p | " + g + "--pinentry-mode loopback --passphrase-fd 0 ";
  const std::string fp = "$(openssl x509 -in " + Quote(P("alpha.pem")) + " -noout -fingerprint -sha1 | cut -d= -f2 | tr -d :)";
  if (gpg) {
    ASSERT_EQ(Shell(g + "--import " + Quote(P("root.pem")) + " " + Quote(P("alpha.pem")) +
                    " && echo \"$(openssl x509 -in " + Quote(P("root.pem")) + " -noout -fingerprint -sha1 | cut -d= -f2) S"
                    " relax\" > " + home + "/trustlist.txt && openssl pkcs12 -export -legacy -inkey " + Quote(P("alpha.key")) +
                    " -in " + Quote(P("alpha.pem")) + " -passout pass:p -out alpha-legacy.p12 && (for i in 1 2 3; do " +
                    gKey + "--import alpha-legacy.p12 && exit 0; done; exit 1) && echo OK"),
              "OK\n");
  }
  const bool py = Shell("python3 -c 'from cryptography.hazmat.primitives.serialization import pkcs7; "
                        "pkcs7.pkcs7_decrypt_der, pkcs7.PKCS7EnvelopeBuilder' && echo yes") == "yes\n";

  const std::vector<Case> cases = {
      // Our Base64: bare lines, no armour. openssl's PEM reader wants the armour; decoded it is DER to openssl.
      {"openssl reads our Base64 decoded", "openssl", "", {"-sign", "-dn", "CN=Alpha", "doc.txt", "b64.sig"}, 0,
       "! grep -q -- ----- b64.sig && test $(head -1 b64.sig | tr -d '\\r\\n' | wc -c) = 64 && "
       "openssl cms -cmsout -inform PEM -in b64.sig 2>&1 | grep -q 'no start line' && base64 -d b64.sig > b64.der && " +
           verifies + "b64.der"},
      // -der: BER with indefinite lengths, signed and enveloped alike.
      {"openssl reads our -der signed (indefinite BER)", "openssl", "", {"-sign", "-dn", "CN=Alpha", "-der", "doc.txt",
       "ber.p7s"}, 0, indefinite + "ber.p7s | grep -qx indefinite && " + verifies + "ber.p7s"},
      {"openssl decrypts our -der", "openssl", "", {"-encr", "-dn", "CN=Alpha", "-der", "doc.txt", "ber.p7m"}, 0,
       indefinite + "ber.p7m | grep -qx indefinite && openssl cms -decrypt -inform DER -in ber.p7m -recip " +
           Quote(P("alpha.pem")) + " -inkey " + Quote(P("alpha.key")) + " -out o1.out && cmp o1.out doc.txt"},
      {"openssl PEM read", "openssl",
       "openssl cms -sign -binary -nodetach -outform PEM -in doc.txt " + alpha + " -out ossl.pem && grep -q 'BEGIN CMS' ossl.pem",
       {"-verify", "ossl.pem", "o2.out"}, 0, "cmp o2.out doc.txt"},
      // GnuTLS: PEM ("BEGIN PKCS7") by default, DER with --inder/--outder.
      {"GnuTLS reads our Base64 decoded", "certtool", "", {"-sign", "-dn", "CN=Alpha", "doc.txt", "t.sig"}, 0,
       "base64 -d t.sig > t.der && " + ctVerify + "t.der"},
      {"GnuTLS PEM read", "certtool",
       "certtool --p7-sign --load-privkey " + Quote(P("alpha.key")) + " --load-certificate " + Quote(P("alpha.pem")) +
           " --p7-include-cert --infile doc.txt --outfile t.pem && grep -q 'BEGIN PKCS7' t.pem",
       {"-verify", "t.pem", "t2.out"}, 0, "cmp t2.out doc.txt"},
      // gpgsm: BER with indefinite lengths, Base64 (--base64) or armoured (--armor).
      {"gpgsm signs", "gpgsm", gKey + "-u " + fp + " --sign --output gs.p7s doc.txt && " + indefinite +
           "gs.p7s | grep -qx indefinite", {"-verify", "gs.p7s", "g1.out"}, 0, "cmp g1.out doc.txt"},
      {"gpgsm signs Base64", "gpgsm", gKey + "-u " + fp + " --sign --base64 --output gs.b64 doc.txt",
       {"-verify", "gs.b64", "g2.out"}, 0, "cmp g2.out doc.txt"},
      {"gpgsm signs armoured", "gpgsm", gKey + "-u " + fp + " --sign --armor --output gs.asc doc.txt",
       {"-verify", "gs.asc", "g3.out"}, 0, "cmp g3.out doc.txt"},
      {"gpgsm verifies our Base64 with --assume-base64", "gpgsm", "", {"-sign", "-dn", "CN=Alpha", "doc.txt", "gb.sig"},
       0, g + "--verify --assume-base64 --output g4.out gb.sig && cmp g4.out doc.txt"},
      {"gpgsm verifies our -der", "gpgsm", "", {"-sign", "-dn", "CN=Alpha", "-der", "doc.txt", "gd.p7s"}, 0,
       g + "--verify --output g5.out gd.p7s && cmp g5.out doc.txt"},
      {"gpgsm encrypts", "gpgsm", g + "--encrypt -r " + fp + " --output ge.p7m doc.txt",
       {"-decr", "-dn", "CN=Alpha", "ge.p7m", "g6.out"}, 0, "cmp g6.out doc.txt"},
      {"gpgsm decrypts our -der", "gpgsm", "", {"-encr", "-dn", "CN=Alpha", "-der", "doc.txt", "gd.p7m"}, 0,
       gKey + "--decrypt --output g7.out gd.p7m && cmp g7.out doc.txt"},
      {"gpgsm decrypts our Base64 with --assume-base64", "gpgsm", "", {"-encr", "-dn", "CN=Alpha", "doc.txt", "gb.p7m"}, 0,
       gKey + "--decrypt --assume-base64 --output g8.out gb.p7m && cmp g8.out doc.txt"},
      // Python cryptography writes DER; its decryption takes DER only.
      {"Python signs DER", "cryptography", forms + "py-sign " + pyKey + "doc.txt py.p7s der",
       {"-verify", "py.p7s", "p1.out"}, 0, "cmp p1.out doc.txt"},
      {"Python signs PEM", "cryptography", forms + "py-sign " + pyKey + "doc.txt py.pem pem && grep -q 'BEGIN PKCS7' py.pem",
       {"-verify", "py.pem", "p2.out"}, 0, "cmp p2.out doc.txt"},
      {"Python encrypts", "cryptography", forms + "py-encrypt " + Quote(P("alpha.pem")) + " doc.txt py.p7m",
       {"-decr", "-dn", "CN=Alpha", "py.p7m", "p3.out"}, 0, "cmp p3.out doc.txt"},
      {"Python reads the certificates of our -der", "cryptography", "",
       {"-sign", "-dn", "CN=Alpha", "-der", "doc.txt", "pc.p7s"}, 0, "test $(" + forms + "py-certs pc.p7s) = 1 && " + forms + "py-certs pc.p7s 2>&1 | grep -q 'parsing as BER'"},
      {"Python refuses our -der enveloped: indefinite lengths", "cryptography", "",
       {"-encr", "-dn", "CN=Alpha", "-der", "doc.txt", "pd.p7m"}, 0,
       forms + "py-decrypt " + pyKey + "pd.p7m p4.out | grep -q 'InvalidLength' && test ! -e p4.out"},
      // An edit of a streamed message: its signers and its content's octets stay, the indefinite
      // wrappers come back definite (a chunked content as one OCTET STRING).
      {"-addsign of an openssl -stream message", "openssl",
       "head -c 20000 /dev/urandom > big.bin && openssl cms -sign -binary -nodetach -stream -outform DER -in big.bin " +
           alpha + " -out st.der && cp st.der st.orig && " + indefinite + "st.orig | grep -qx indefinite",
       {"-addsign", "-dn", "CN=Gamma", "st.der"}, 0, forms + "edit-kept st.orig st.der && " + verifies + "st.der"},
      {"-delsign of an openssl -stream message", "openssl",
       "openssl cms -sign -binary -nodetach -stream -outform DER -in big.bin " + alpha + " -signer " +
           Quote(P("gamma.pem")) + " -inkey " + Quote(P("gamma.key")) + " -out st2.der && cp st2.der st2.orig",
       {"-delsign", "-dn", "CN=Gamma", "st2.der"}, 0, forms + "edit-kept st2.orig st2.der first && " + verifies + "st2.der"},
      {"-addattr of an openssl -stream message", "openssl", "cp st.orig st3.der && (printf '\\004\\003abc' > attr.bin)",
       {"-addattr", "-dn", "CN=Alpha", "-attr", "1.2.3.4,attr.bin", "st3.der"}, 0,
       forms + "edit-kept st.orig st3.der none && " + verifies + "st3.der"},
  };
  RunCases(cases, {{"gpgsm", gpg}, {"cryptography", py}});
}

// The algorithms the program does not take, and what the user sees then.
TEST_F(Peers, AlgorithmsNotTakenSayWhy) {
  const std::string root = "-CA " + Quote(P("root.pem")) + " -CAkey " + Quote(P("root.key"));
  ASSERT_EQ(Shell("printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature,keyAgreement\\n' > other.ext"
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -subj /CN=Ec/O=Beta"
                  " | openssl x509 -req " + root + " -set_serial 8001 -days 30 -extfile other.ext -out ec.pem"
                  " && openssl req -newkey ed25519 -nodes -keyout ed.key -subj /CN=Ed/O=Beta"
                  " | openssl x509 -req " + root + " -set_serial 8002 -days 30 -extfile other.ext -out ed.pem && echo OK"),
            "OK\n");
  const std::string encrypt = "openssl cms -encrypt -binary -outform DER -in doc.txt ";
  const std::string alphaRecip = " -recip " + Quote(P("alpha.pem"));
  std::vector<Case> cases = {
      {"ECDH recipient", "openssl", encrypt + "-recip ec.pem -out ecdh.p7m", {"-decr", "-dn", "CN=Alpha", "ecdh.p7m",
       "a1.out"}, 0x2000025A, "test ! -e a1.out", "Error: Recipient certificate not found."},
      {"ECDH recipient beside an RSA one", "openssl", encrypt + "-recip ec.pem" + alphaRecip + " -out ecdh2.p7m",
       {"-decr", "-dn", "CN=Alpha", "ecdh2.p7m", "a2.out"}, 0, "cmp a2.out doc.txt"},
      {"KEK recipient", "openssl", encrypt + "-secretkey 000102030405060708090A0B0C0D0E0F -secretkeyid 0102 -out kek.p7m",
       {"-decr", "-dn", "CN=Alpha", "kek.p7m", "a3.out"}, 0x2000025A, "test ! -e a3.out",
       "Error: Recipient certificate not found."},
      {"password recipient", "openssl", encrypt + "-pwri_password pw -aes256 -out pwri.p7m",
       {"-decr", "-dn", "CN=Alpha", "pwri.p7m", "a4.out"}, 0x2000025A, "test ! -e a4.out",
       "Error: Recipient certificate not found."},
      {"password recipient beside an RSA one", "openssl",
       encrypt + "-pwri_password pw -aes256" + alphaRecip + " -out pwri2.p7m",
       {"-decr", "-dn", "CN=Alpha", "pwri2.p7m", "a7.out"}, 0, "cmp a7.out doc.txt"},
      {"password recipient before and after an RSA one", "openssl",
       encrypt + "-pwri_password pw" + alphaRecip + " -pwri_password pw2 -aes256 -out pwri3.p7m",
       {"-decr", "-dn", "CN=Alpha", "pwri3.p7m", "a8.out"}, 0, "cmp a8.out doc.txt"},
      {"AES-GCM (authenticated enveloped data)", "openssl", encrypt + "-aes-256-gcm" + alphaRecip + " -out gcm.p7m",
       {"-decr", "-dn", "CN=Alpha", "gcm.p7m", "a5.out"}, 0x80091004, "test ! -e a5.out",
       "Error: Invalid cryptographic message type."},
      {"Ed25519 signer", "certtool",
       "certtool --p7-sign --load-privkey ed.key --load-certificate ed.pem --p7-include-cert --infile doc.txt --outder"
       " --outfile ed.p7s",
       {"-verify", "-f", "ed.pem", "ed.p7s", "a6.out"}, 0x200001F9, "", "Error: Invalid algorithm specified."},
  };
  // Content ciphers other than AES-CBC, 3DES and GOST 28147-89; the older ones openssl keeps in its
  // legacy provider.
  std::vector<Case> ciphers;
  const std::string legacy = "openssl cms -provider legacy -provider default -encrypt -binary -outform DER -in doc.txt ";
  for (const char* c : {"camellia-256-cbc", "aria-256-cbc", "sm4-cbc", "seed-cbc", "rc2-cbc", "des-cbc"}) {
    const std::string name = c;
    ciphers.push_back({name + " content", "openssl", legacy + "-" + name + alphaRecip + " -out " + name + ".p7m",
                       {"-decr", "-dn", "CN=Alpha", name + ".p7m", name + ".out"}, 0x80090008,
                       "test ! -e " + name + ".out", "Error: Invalid algorithm specified."});
  }
  // S/MIME (openssl's default output) is not read; the CMS message openssl takes out of it is.
  ciphers.push_back({"S/MIME enveloped", "openssl",
                     "openssl cms -encrypt -binary -in doc.txt" + alphaRecip + " -out mail.eml",
                     {"-decr", "-dn", "CN=Alpha", "mail.eml", "m1.out"}, 0x20000067, "test ! -e m1.out",
                     "Error: Incorrect BASE64 conversion."});
  ciphers.push_back({"the CMS message of S/MIME enveloped", "openssl",
                     "openssl cms -cmsout -inform SMIME -in mail.eml -outform DER -out mail.p7m",
                     {"-decr", "-dn", "CN=Alpha", "mail.p7m", "m2.out"}, 0, "cmp m2.out doc.txt"});
  cases.insert(cases.end(), ciphers.begin(), ciphers.end());
  RunCases(cases, {});
  // Nor does a key container take an EC or Ed25519 key.
  for (const char* key : {"ec", "ed"}) {
    const RunResult r = Exec(SIGMORA_PLATFORM_EXE, {"import", "--container", key, "--key", (dir_ / (std::string(key) + ".key")).string(),
                                                    "--cert", (dir_ / (std::string(key) + ".pem")).string()});
    EXPECT_EQ(r.status, 2) << key;
    EXPECT_NE(r.out.find("the key is of a kind no provider takes"), std::string::npos) << r.out;
  }
}

// A PKCS #12 file carrying the chain (as NSS and Windows exports do) is all a signer needs: its CA
// certificate goes to the "CA" store, so a chain that must be whole (-errchain) is whole.
TEST_F(Peers, PfxWithItsChainSignsWithoutAnotherImport) {
  const std::string root = "-CA " + Quote(P("root.pem")) + " -CAkey " + Quote(P("root.key"));
  ASSERT_EQ(Shell("printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n' > ca.ext"
                  " && printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature,keyEncipherment\\n' > leaf.ext"
                  " && " + testsupport::CopyRsaKeys({"sub.key", "Chained.key", "Bare.key"}) +
                  " && openssl req -new -key sub.key -subj /CN=Sub/O=Beta"
                  " | openssl x509 -req " + root + " -set_serial 9001 -days 30 -extfile ca.ext -out sub.pem"
                  " && cat sub.pem " + Quote(P("root.pem")) + " > chain.pem"
                  " && for n in Chained Bare; do openssl req -new -key $n.key -subj /CN=$n/O=Beta"
                  " | openssl x509 -req -CA sub.pem -CAkey sub.key -set_serial $(( $(printf %d \"'$n\") + 9100 ))"
                  " -days 30 -extfile leaf.ext -out $n.pem || exit 1; done"
                  " && openssl pkcs12 -export -inkey Chained.key -in Chained.pem -certfile chain.pem -passout pass:p"
                  " -out chained.pfx"
                  " && openssl pkcs12 -export -inkey Bare.key -in Bare.pem -passout pass:p -out bare.pfx && echo OK"),
            "OK\n");
  auto import = [&](const std::string& name) {
    return Exec(SIGMORA_PLATFORM_EXE, {"import", "--container", name, "--pfx", (dir_ / (name + ".pfx")).string(),
                                       "--password", "p", "--store", "My"}).status;
  };
  // Without its CA certificate the chain is not whole.
  ASSERT_EQ(import("bare"), 0);
  EXPECT_EQ(Run({"-sign", "-dn", "CN=Bare", "-errchain", "-norev", "-der", "doc.txt", "bare.p7s"}).code, 0x20000133u);
  ASSERT_EQ(import("chained"), 0);
  const RunResult r = Run({"-sign", "-dn", "CN=Chained", "-errchain", "-norev", "-der", "doc.txt", "chained.p7s"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(Shell("openssl cms -verify -inform DER -binary -purpose any -CAfile chain.pem -in chained.p7s"
                  " -out /dev/null && echo OK"),
            "OK\n");
}

}  // namespace
