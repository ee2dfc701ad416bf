// The CAdES attribute readers and writers on their own, and the revocation check of a path against
// OCSP answers and CRLs that openssl makes: whose answer counts, and when a revocation matters.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvell/attributes.h"
#include "orvell/revocation.h"
#include "platform/cert/der.h"
#include "tests/orvell/cades_pki.h"

namespace {

namespace fs = std::filesystem;
using orvell::Bytes;

// Checks the attribute encoders and decoders by round trip and with malformed DER written by hand,
// then the revocation decision against what the openssl tool produces. The first two tests need no
// files. The Revocation suite copies a PKI into one temporary folder, has openssl answer there,
// and hands the bytes to CheckRevocation with a path, an index into it and a time. Each call of
// Answer overwrites r.der, which the last test reads back, so the order of calls matters there.
// Hex takes two digits at a time and drops an odd last one.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(CadesAttributes, ReferencesAndValuesReadBackAsWritten) {
  orvell::RevocationRef both, crlOnly;
  both.crls.push_back({{orvell::kOidSha256, Bytes(32, 0x11)}});
  orvell::OcspRef o;
  // The responder identifier is kept as a whole DER element: tag a2, length 16 hex = 22, which is
  // the two bytes 04 14 and the 20 added below.
  o.responderId = Hex("a2160414");
  o.responderId.insert(o.responderId.end(), 20, 0x22);
  o.producedAt = Hex("180f32303236313231323138303030305a");
  o.hasHash = true;
  o.hash = {"1.2.643.7.1.1.2.2", Bytes(32, 0x33)};
  both.ocsps.push_back(o);
  crlOnly.crls.push_back({{"1.3.14.3.2.26", Bytes(20, 0x44)}});
  // The third entry has neither CRLs nor answers and must still be written, so that the count
  // stays three and later entries would keep their positions.
  const Bytes encoded = orvell::EncodeRevocationRefs({both, crlOnly, {}});
  std::vector<orvell::RevocationRef> read;
  ASSERT_TRUE(orvell::DecodeRevocationRefs(encoded.data(), encoded.size(), &read));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].crls[0].hash.value, Bytes(32, 0x11));
  EXPECT_EQ(read[0].ocsps[0].responderId, o.responderId);
  EXPECT_EQ(read[0].ocsps[0].producedAt, o.producedAt);
  EXPECT_EQ(read[0].ocsps[0].hash.algOid, "1.2.643.7.1.1.2.2");
  EXPECT_EQ(read[1].crls[0].hash.algOid, "1.3.14.3.2.26");
  EXPECT_TRUE(read[2].crls.empty() && read[2].ocsps.empty());

  // Two CRLs and one answer, all bare SEQUENCEs: the reader is expected to hand them back without
  // parsing them as real CRLs or OCSP answers.
  orvell::RevocationValues values{{Hex("3000"), Hex("3003020105")}, {Hex("3000")}}, back;
  const Bytes v = orvell::EncodeRevocationValues(values);
  ASSERT_TRUE(orvell::DecodeRevocationValues(v.data(), v.size(), &back));
  EXPECT_EQ(back.crls, values.crls);
  EXPECT_EQ(back.ocsps, values.ocsps);

  // The short SHA-1 form of a hash is read as SHA-1.
  const Bytes shortForm = Hex("3018" "3016" "0414");
  // The 20 hash bytes complete the lengths in the prefix: 14 hex = 20, 16 hex = 22 with the inner
  // header, 18 hex = 24 with the next one.
  Bytes refs = shortForm;
  refs.insert(refs.end(), 20, 0x55);
  std::vector<orvell::HashRef> certRefs;
  ASSERT_TRUE(orvell::DecodeCertificateRefs(refs.data(), refs.size(), &certRefs));
  ASSERT_EQ(certRefs.size(), 1u);
  EXPECT_EQ(certRefs[0].algOid, "1.3.14.3.2.26");
}

TEST(CadesAttributes, MalformedValuesAreRefused) {
  struct Case {
    const char* name;
    int reader;  // 0 certificate refs, 1 revocation refs, 2 certificate values, 3 revocation values
    const char* hex;
  } cases[] = {
      {"empty input", 0, ""},
      {"length past the end", 2, "3005300000"},
      {"trailing bytes", 2, "300030"},
      {"not a sequence", 3, "0400"},
      {"[1] before [0]", 3, "3008a1023000a0023000"},
      {"unknown alternative", 3, "3004a3023000"},
      {"value not a certificate", 2, "3003020105"},
      {"reference without its hash", 0, "30023000"},
      {"hash algorithm without value", 0, "300b3009300706052b0e03021a"},
      {"OCSP identifier of a bad responder tag", 1, "30143012a110300e300c300a3008a000180432303236"},
      {"CRL list not wrapped", 1, "30063004a0023000"},
      {"extra member in a reference", 1, "300430020500"},
      {"indefinite length", 2, "3080"},
      {"five-byte length", 2, "30850100000000"},
  };
  for (const Case& c : cases) {
    // Most rows break one rule in otherwise plausible DER. "3005300000" announces 5 content bytes
    // and has 3; "300030" is a complete empty SEQUENCE followed by one byte too many.
    const Bytes in = Hex(c.hex);
    // Starts as true so that a row whose reader number matches no case below fails instead of
    // passing unnoticed.
    bool ok = true;
    std::vector<orvell::HashRef> certRefs;
    std::vector<orvell::RevocationRef> revRefs;
    std::vector<Bytes> certs;
    orvell::RevocationValues values;
    switch (c.reader) {
      case 0: ok = orvell::DecodeCertificateRefs(in.data(), in.size(), &certRefs); break;
      case 1: ok = orvell::DecodeRevocationRefs(in.data(), in.size(), &revRefs); break;
      case 2: ok = orvell::DecodeCertificateValues(in.data(), in.size(), &certs); break;
      case 3: ok = orvell::DecodeRevocationValues(in.data(), in.size(), &values); break;
    }
    EXPECT_FALSE(ok) << c.name;
  }
  // The same OCSP identifier with the by-name tag is read.
  const Bytes byName = Hex("30143012a110300e300c300a3008a100180432303236");
  // These bytes differ from the refused row only in the tag, a1 for a0, which shows that the row
  // fails for its tag and not for its lengths.
  std::vector<orvell::RevocationRef> refs;
  EXPECT_TRUE(orvell::DecodeRevocationRefs(byName.data(), byName.size(), &refs));
  Bytes basic;
  // The status here is ENUMERATED 1, while 0 is success. The length 5 is counted by hand and must
  // change with the literal.
  EXPECT_FALSE(orvell::UnwrapOcspResponse(Hex("30030a0101").data(), 5, &basic)) << "unsuccessful OCSP status";
  orvell::TstInfo info;
  // A version number alone, without the fields that must follow it in a TSTInfo.
  EXPECT_FALSE(orvell::DecodeTstInfo(Hex("3003020101").data(), 5, &info));
}

// ---- The revocation check, over a PKI and OCSP answers made by openssl ----

class Revocation : public ::testing::Test {
 protected:
  inline static fs::path dir_;

  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/sigmora-revocation-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    // Its certificates name no server that runs: made once per build, and copied for each test
    // program (openssl's answers are made in it).
    bool copied = false;
    // Only the second callback sets copied, so the assertion below also fails when that callback
    // never ran.
    testsupport::SharedBuildFolder(
        "revocation-pki", [](const fs::path& made) { return cadestest::MakeCadesPki(made, "http://127.0.0.1:9"); },
        [&](const fs::path& made) { copied = testsupport::CopyFolder(made, dir_); });
    ASSERT_TRUE(copied);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A file that cannot be opened gives empty bytes, not an error; the mistake then shows up in
  // whatever decodes or compares them.
  static Bytes Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string b = s.str();
    return Bytes(b.begin(), b.end());
  }
  // The BasicOCSPResponse openssl's responder gives about `cert`, signed by `signer`.
  static Bytes Answer(const std::string& cert, const std::string& signer) {
    // The first command writes a request without a nonce, the second answers it from ca.index with
    // no server running. The names are relative, hence the cd. With -ndays 1 the answer lapses a
    // day later, which the nextUpdate row of the table relies on.
    const std::string cmd = "cd " + dir_.string() + " && openssl ocsp -issuer ca.pem -cert " + cert +
                            ".pem -no_nonce -reqout q.der >/dev/null 2>&1 && openssl ocsp -index ca.index -CA ca.pem -rsigner " +
                            signer + ".pem -rkey " + signer + ".key -reqin q.der -respout r.der -ndays 1 >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // The response carries an outer wrapper with a status; callers get only the signed part
    // inside, the form in which RevocationValues holds answers.
    const Bytes resp = Read("r.der");
    Bytes basic;
    EXPECT_TRUE(orvell::UnwrapOcspResponse(resp.data(), resp.size(), &basic));
    return basic;
  }
  // Leaf first, each certificate followed by its issuer. The index given to CheckRevocation counts
  // in this order: 0 the leaf, 1 the CA, 2 the root.
  static std::vector<Bytes> Path(const std::string& leaf) { return {Read(leaf + ".der"), Read("ca.der"), Read("root.der")}; }
};

TEST_F(Revocation, WhoseAnswerCountsAndWhen) {
  // longAgo is 30 days back. The answer used with it is made during this test, so the row also
  // expects an answer produced after the time asked about to be usable.
  const time_t now = time(nullptr), longAgo = now - 3600 * 24 * 30;
  struct Case {
    const char* name;
    const char* leaf;
    // CRLs come first, then OCSP answers: {{}, {x}} holds one answer and no CRL. Rows that call
    // Answer run openssl while the table is being built.
    orvell::RevocationValues values;
    // The moment the question is about, not the clock: now + 2 * 86400 lies past the one-day life
    // of an answer without any waiting.
    time_t when;
    orvell::RevocationState expected;
  } cases[] = {
      {"good answer from the CA's responder", "signer", {{}, {Answer("signer", "ocsp")}}, now,
       orvell::RevocationState::kGood},
      {"answer signed by a responder the CA did not authorise", "signer", {{}, {Answer("signer", "rogue")}}, now,
       orvell::RevocationState::kUnknown},
      {"answer about another certificate", "signer", {{}, {Answer("nocheck", "ocsp")}}, now,
       orvell::RevocationState::kUnknown},
      {"revoked by OCSP", "revoked", {{}, {Answer("revoked", "ocsp")}}, now, orvell::RevocationState::kRevoked},
      {"revoked only after the time asked about", "revoked", {{}, {Answer("revoked", "ocsp")}}, longAgo,
       orvell::RevocationState::kGood},
      {"revoked by the CA's CRL", "revoked", {{Read("ca.crl")}, {}}, now, orvell::RevocationState::kRevoked},
      {"not on the CA's CRL", "signer", {{Read("ca.crl")}, {}}, now, orvell::RevocationState::kGood},
      {"a CRL of another issuer", "signer", {{Read("root.crl")}, {}}, now, orvell::RevocationState::kUnknown},
      {"nothing", "signer", {}, now, orvell::RevocationState::kUnknown},
      {"an OCSP answer whose nextUpdate had passed", "signer", {{}, {Answer("signer", "ocsp")}}, now + 2 * 86400,
       orvell::RevocationState::kUnknown},
      {"a CRL whose nextUpdate had passed", "revoked", {{Read("ca.crl")}, {}}, now + 40 * 86400,
       orvell::RevocationState::kUnknown},
  };
  for (const Case& c : cases)
    EXPECT_EQ(orvell::CheckRevocation(Path(c.leaf), 0, c.values, c.when), c.expected) << c.name;
  // The CA itself, on the root's CRL.
  EXPECT_EQ(orvell::CheckRevocation(Path("signer"), 1, {{Read("root.crl")}, {}}, now), orvell::RevocationState::kGood);
  // Index 2 is the last of the three, so no issuer follows it; even the root's own CRL must not
  // turn the result into kGood.
  EXPECT_EQ(orvell::CheckRevocation(Path("signer"), 2, {{Read("root.crl")}, {}}, now),
            orvell::RevocationState::kUnknown)
      << "the anchor has no issuer to ask";
}

TEST_F(Revocation, OcspReferenceHashesTheResponseTheResponderSent) {
  // Must stay the latest call of Answer before r.der is read below, or the hash would be taken
  // over another response.
  const Bytes basic = Answer("signer", "ocsp");
  orvell::OcspRef ref;
  // MakeOcspRef receives only the inner part, yet its hash must equal that of the whole r.der, so
  // the outer wrapper has to be rebuilt byte for byte.
  ASSERT_TRUE(orvell::MakeOcspRef(basic, orvell::kOidSha256, &ref));
  Bytes hash;
  ASSERT_TRUE(orvell::Digest(orvell::kOidSha256, Read("r.der"), &hash));
  EXPECT_EQ(ref.hash.value, hash);
  // Tag a1 marks a responder given by name; the round-trip test above uses a2, the form by key
  // hash.
  EXPECT_EQ(ref.responderId[0], 0xA1) << "by name";
  EXPECT_EQ(ref.producedAt[0], 0x18);
}

}  // namespace
