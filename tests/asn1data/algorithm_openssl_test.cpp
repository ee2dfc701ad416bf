// Algorithm identifiers of openssl-made keys and certificates: GOST R 34.10-2001 and 2012 (256
// and 512) with their parameter sets, RSA, RSA-PSS, EC, DSA and X9.42 Diffie-Hellman. The
// parameters decode to typed values through the algorithm object set (pyasn1 reads the same
// bytes as an independent oracle), and every identifier, public key, private key header and
// certificate re-encodes byte for byte, also from a copy whose source context is gone; the same
// for the algorithms of a GOST-enveloped message. Also the qualified-certificate name attributes
// and extensions of an openssl-made certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asn1data/CertificateExtensions.h"
#include "asn1data/Gost-Qualified-Certificate.h"
#include "tests/asn1data/fixtures.h"

using namespace asn1test;
using namespace asn1data;

namespace {

// The element at a path of child indexes in a DER encoding (empty when there is none).
Bytes element(const Bytes& der, std::initializer_list<int> path) {
  // The walk narrows from the outermost element to the wanted one: `begin` moves to the chosen
  // child at each path step, while `end` stays the end of the whole buffer. A path such as {1, 0}
  // means the second child's first child.
  size_t begin = 0, end = der.size();
  // Reads the header at `at` and reports where the contents start and how long they are. It
  // expects a one-byte tag and fails when the header or the contents would run past `end`.
  auto header = [&](size_t at, size_t& contents, size_t& length) {
    if (at + 2 > end) return false;
    size_t i = at + 1;
    length = der[i++];
    // Long form: the low seven bits count the length bytes that follow, high byte first. For 30 82
    // 01 0A, k is 2 and the length becomes 0x010A = 266, with the contents starting four bytes
    // after the tag.
    if (length & 0x80) {
      size_t k = length & 0x7F;
      length = 0;
      while (k--) {
        if (i >= end) return false;
        length = (length << 8) | der[i++];
      }
    }
    contents = i;
    return contents + length <= end;
  };
  size_t contents, length;
  if (!header(begin, contents, length)) return {};
  for (int index : path) {
    // The parent's range has to be saved first, because the calls to `header` below overwrite
    // `contents` and `length` with those of each child.
    size_t at = contents, stop = contents + length;
    for (int i = 0;; ++i) {
      // Running out of children before reaching `index`, or meeting a malformed child, gives the
      // empty result. Callers can therefore test for a missing element with empty().
      if (at >= stop || !header(at, contents, length)) return {};
      if (i == index) break;
      // The next sibling starts right where this child's contents end.
      at = contents + length;
    }
    begin = at;
  }
  header(begin, contents, length);
  // The copy starts at the tag, not at the contents, so the result is a complete encoding that can
  // be decoded or written to a file on its own.
  return Bytes(der.begin() + static_cast<long>(begin), der.begin() + static_cast<long>(contents + length));
}

// Dotted decimal, the same form pyasn1 gives when an ObjectIdentifier is converted to text, so the
// two can be compared as strings.
std::string oidText(const ASN1ObjIdValue& oid) {
  std::string s;
  for (uint32_t i = 0; i < oid.numids; ++i) s += (i ? "." : "") + std::to_string(oid.subid[i]);
  return s;
}
// Two lower-case digits per byte without separators, matching what hex() gives in the Python
// script.
std::string hexText(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}
std::string intText(int64_t v) {   // as the run-time writes INTEGER texts (non-negative here)
  uint8_t b[8];
  int n = 0;
  // Collects the bytes lowest first and stops at the highest nonzero one. Zero yields no bytes and
  // is handled separately below.
  for (uint64_t u = static_cast<uint64_t>(v); u; u >>= 8) b[n++] = static_cast<uint8_t>(u);
  if (n == 0) return "0x0";
  std::string s = "0x";
  // A leading byte of 0x80 or more gets one extra zero digit, so 128 becomes "0x080", while 523
  // becomes "0x020b". The Python script applies the same rule, and both sides must change
  // together.
  if (b[n - 1] >= 0x80) s += '0';
  for (int i = n - 1; i >= 0; --i) s += hexText(&b[i], 1);
  return s;
}

// The decoded parameters in the oracle's form: the identifier, then the leaves of the value in
// encoding order (OIDs dotted, INTEGERs as run-time texts, strings in hex, NULL as "null").
std::string describe(const ASN1T_AlgorithmIdentifier& a) {
  std::string out = oidText(a.algorithm);
  // Absent parameters leave just the identifier with no blank after it. The key test relies on
  // this when it looks for a blank in the description.
  if (!(a.m & ASN1T_AlgorithmIdentifier::parametersPresent)) return out;
  // The set maps the algorithm identifier to its information object, whose value type name selects
  // the structure that `decoded` is cast to below. An unknown algorithm, or one without a value
  // type, gives an empty name.
  const ASN1InformationObject* obj = AlgorithmObjectSet::instance()->lookup(&a.algorithm);
  const std::string type = obj && obj->valueType() ? obj->valueType()->name : "";
  const void* v = a.parameters.decoded;
  auto add = [&](const std::string& t) { out += " " + t; };
  // Must come before the null-pointer test: a NULL parameter is reported from its type alone,
  // whether or not there is a decoded value.
  if (type == "NULLParams") {
    add("null");
  } else if (!v) {
    // Parameters are present but were not turned into a typed value. The tests search for this
    // word, and the Python script never prints it.
    add("undecoded");
  } else if (type == "_gost2001PubKey_Type" || type == "_gost2001DHPubKey_Type") {
    // Both type names are read through one structure, so this branch is right only while the two
    // generated types share the same layout.
    auto* c = static_cast<const ASN1T__gost2001PubKey_Type*>(v);
    // Choice 1 is the NULL alternative. Any other value is taken as the parameter sequence, so
    // `u.params` must not be touched before this test.
    if (c->t == 1) return out + " null";
    add(oidText(c->u.params->publicKeyParamSet));
    add(oidText(c->u.params->digestParamSet));
    // The cipher parameter set is optional. It is the last leaf, so leaving it out does not shift
    // the others.
    if (c->u.params->m) add(oidText(c->u.params->encryptionParamSet));
  } else if (type.rfind("_gost94", 0) == 0) {
    // The prefix test also catches _gost94WithGostR34102001Sign_Type, the signature type expected
    // for the GOST 2001 certificates, so that type has to be readable through this structure too.
    auto* c = static_cast<const ASN1T__gost94PubKey_Type*>(v);
    if (c->t == 1) return out + " null";
    add(oidText(c->u.params->publicKeyParamSet));
    add(oidText(c->u.params->digestParamSet));
    if (c->u.params->m) add(oidText(c->u.params->encryptionParamSet));
  } else if (type == "_gostR341194DigestParams_Type") {
    auto* c = static_cast<const ASN1T__gostR341194DigestParams_Type*>(v);
    add(c->t == 1 ? std::string("null") : oidText(*c->u.params));
  } else if (type == "Gost28147_89_Parameters") {
    auto* p = static_cast<const ASN1T_Gost28147_89_Parameters*>(v);
    add(hexText(p->iv.data, p->iv.numocts));
    add(oidText(p->encryptionParamSet));
  } else if (type == "Dss_Parms") {
    auto* p = static_cast<const ASN1T_Dss_Parms*>(v);
    // The leaves must follow the encoding order, since the script walks the sequence from front to
    // back. Here that is p, q, g, whereas the Diffie-Hellman branch below needs p, g, q.
    add(p->p), add(p->q), add(p->g);
  } else if (type == "DomainParameters") {
    auto* p = static_cast<const ASN1T_DomainParameters*>(v);
    add(p->p), add(p->g), add(p->q);
    if (p->m & ASN1T_DomainParameters::jPresent) add(p->j);
    if (p->m & ASN1T_DomainParameters::validationParmsPresent) {
      // The seed is a BIT STRING, so its length is in bits and is rounded up to bytes: the 160-bit
      // seed of the genconf test gives (160 + 7) / 8 = 20 bytes, or 40 hex digits.
      add(hexText(p->validationParms.seed.data, (p->validationParms.seed.numbits + 7) / 8));
      add(intText(p->validationParms.pgenCounter));
    }
  } else {
    // A type without a branch above gives text the script cannot produce, so the comparison fails
    // instead of passing unnoticed.
    add("type " + type);
  }
  return out;
}

// Prints one line per file argument, in argument order. Constructed values are flattened by
// recursion, so only leaves appear. The conversion of INTEGERs works for non-negative numbers
// only, because to_bytes without a sign option rejects negative ones.
const char kOracle[] = R"(import sys
from pyasn1.codec.der import decoder
from pyasn1.type import univ
def leaves(v, out):
    if isinstance(v, univ.Null): out.append('null')
    elif isinstance(v, univ.ObjectIdentifier): out.append(str(v))
    elif isinstance(v, univ.Integer):
        n = int(v)
        h = n.to_bytes((n.bit_length() + 7) // 8, 'big').hex() if n else '0'
        out.append('0x' + ('0' + h if int(h[0], 16) >= 8 else h))
    elif isinstance(v, univ.BitString): out.append(v.asOctets().hex())
    elif isinstance(v, univ.OctetString): out.append(bytes(v).hex())
    else:
        for i in range(len(v)): leaves(v[i], out)
for name in sys.argv[1:]:
    alg, _ = decoder.decode(open(name, 'rb').read())
    out = [str(alg[0])]
    if len(alg) > 1: leaves(alg[1], out)
    print(' '.join(out))
)";

// Our descriptions of AlgorithmIdentifier encodings, checked at the end against what pyasn1 reads
// in the same bytes (one interpreter run for all of them).
class Oracle {
 public:
  // Keeps a reference to the directory, so the TempDir must outlive this object.
  explicit Oracle(const TempDir& dir) : dir_(dir) {}
  void expect(const Bytes& algId, const std::string& described, const std::string& what) {
    // The file number is the index the entry is about to get, so the file has to be written before
    // the push. check() uses the same numbering to pair output lines with entries.
    writeFile(dir_ / ("alg" + std::to_string(entries_.size()) + ".der"), algId);
    entries_.push_back({described, what});
  }
  void check() {
    // The temporary stream is closed at the end of this statement, so the script is completely on
    // disk before the interpreter starts.
    std::ofstream(dir_ / "oracle.py") << kOracle;
    std::string args;
    for (size_t i = 0; i < entries_.size(); ++i) args += " alg" + std::to_string(i) + ".der";
    // A failed assertion leaves only check(), not the calling test. Both tests call it last, so
    // nothing is skipped by that.
    ASSERT_TRUE(run(dir_.path(), "python3 oracle.py" + args + " > oracle.txt"));
    std::ifstream in(dir_ / "oracle.txt");
    std::string line;
    for (const auto& e : entries_) {
      // Line n of the output belongs to entry n, since the arguments were built in entry order.
      std::getline(in, line);
      EXPECT_EQ(e.described, line) << e.what;
    }
  }

 private:
  struct Entry {
    std::string described, what;
  };
  const TempDir& dir_;
  std::vector<Entry> entries_;
};

// Decodes an AlgorithmIdentifier encoding: its description, and whether it re-encodes the same
// directly and from a copy made on another context after the decoding one was released.
struct AlgCheck {
  std::string described;
  std::string type;   // the value type the set gives the parameters, "" for none
  // Both flags start false and stay so on an early return, so a failed decode or copy shows up in
  // the caller's expectations.
  bool identical = false;
  bool copyIdentical = false;
};
AlgCheck checkAlgorithm(const Bytes& der) {
  AlgCheck r;
  // Declared outside the block because its context owns the memory of `copy`, which must survive
  // the decode buffer.
  ASN1BEREncodeBuffer out;
  ASN1T_AlgorithmIdentifier copy;
  {
    // A private, writable copy of the input, so it can be wiped below without changing `der`,
    // which is still needed for the comparisons.
    Bytes message = der;
    ASN1BERDecodeBuffer in(message.data(), static_cast<uint32_t>(message.size()));
    ASN1T_AlgorithmIdentifier value;
    ASN1C_AlgorithmIdentifier c(in, value);
    if (c.Decode() != 0) return r;
    r.described = describe(value);
    const ASN1InformationObject* obj = AlgorithmObjectSet::instance()->lookup(&value.algorithm);
    r.type = obj && obj->valueType() ? obj->valueType()->name : "";
    ASN1BEREncodeBuffer direct;
    int len = c.Encode(direct);
    r.identical = len > 0 && Bytes(direct.getMsgPtr(), direct.getMsgPtr() + len) == der;
    // Copies onto the context of `out`, not the decoding one, which disappears at the end of this
    // block.
    if (Copy_AlgorithmIdentifier(out.getContext(), &value, &copy) != 0) return r;
    // If the copy still pointed into the source bytes, it would now encode zeros and the last
    // comparison would fail. Without this step such a pointer could go unnoticed.
    std::fill(message.begin(), message.end(), 0);
  }
  ASN1C_AlgorithmIdentifier encoder(out, copy);
  int len = encoder.Encode();
  r.copyIdentical = len > 0 && Bytes(out.getMsgPtr(), out.getMsgPtr() + len) == der;
  return r;
}

struct KeyCase {
  std::string name;
  std::string keygen;     // writes key.pem (and may use params.pem)
  std::string certArgs;   // options of a self-signed certificate; empty: no certificate
  std::string paramType;  // value type the set gives the key's parameters; "" for none known
  std::string sigType;    // the same for the certificate's signature algorithm
};

}  // namespace

TEST(AlgorithmOpenSsl, KeysAndCertificatesDecodeTheirParameters) {
  TempDir dir;
  Oracle oracle(dir);
  // Common start of the GOST key commands; the algorithm name and parameter set are appended for
  // each case.
  const std::string gost = "openssl genpkey -engine gost -algorithm ";
  // The names are more than labels: they become directory names and certificate subjects, a "gost"
  // prefix adds the engine option, and "dsa" and "gost2001-A" switch on extra checks. The
  // Diffie-Hellman cases have no certificate options because such keys cannot sign a certificate.
  std::vector<KeyCase> cases = {
      {"rsa", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem", "-sha1", "NULLParams",
       "NULLParams"},
      {"rsa-pss", "openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out key.pem", "-sha256", "", ""},
      {"ec", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem", "-sha256", "", ""},
      {"dsa",
       "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out params.pem && "
       "openssl genpkey -paramfile params.pem -out key.pem",
       "-sha1", "Dss_Parms", ""},
      {"dhx-rfc5114",
       "openssl genpkey -genparam -algorithm DHX -pkeyopt dh_rfc5114:2 -out params.pem && "
       "openssl genpkey -paramfile params.pem -out key.pem",
       "", "DomainParameters", ""},
      {"dhx-generated",
       "openssl genpkey -genparam -algorithm DHX -pkeyopt dh_paramgen_prime_len:1024 "
       "-pkeyopt dh_paramgen_subprime_len:160 -out params.pem && openssl genpkey -paramfile params.pem -out key.pem",
       "", "DomainParameters", ""},
  };
  // Without the engine the test is marked as failed but carries on, so the RSA, EC, DSA and
  // Diffie-Hellman cases still run.
  if (gostAvailable(dir.path())) {
    for (const char* ps : {"A", "B", "C", "XA", "XB"}) {
      // Only sets A and XA get a certificate. The signature type is filled in for the others too,
      // but is never read, because the loop moves on when the certificate options are empty.
      cases.push_back({std::string("gost2001-") + ps, gost + "gost2001 -pkeyopt paramset:" + ps + " -out key.pem",
                       std::string(ps) == "A" || std::string(ps) == "XA" ? "-md_gost94" : "", "_gost2001PubKey_Type",
                       "_gost94WithGostR34102001Sign_Type"});
    }
    // An empty parameter type states that the object set gives no value type for these keys, so
    // they take the branch that expects undecoded parameters.
    for (const char* ps : {"A", "B", "C", "XA", "XB", "TCA", "TCB"}) {
      cases.push_back({std::string("gost2012-256-") + ps, gost + "gost2012_256 -pkeyopt paramset:" + ps + " -out key.pem",
                       std::string(ps) == "A" ? "-md_gost12_256" : "", "", ""});
    }
    for (const char* ps : {"A", "B", "C"}) {
      cases.push_back({std::string("gost2012-512-") + ps, gost + "gost2012_512 -pkeyopt paramset:" + ps + " -out key.pem",
                       std::string(ps) == "A" ? "-md_gost12_512" : "", "", ""});
    }
  } else {
    ADD_FAILURE() << "the GOST engine for openssl is not available";
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path sub = dir / c.name;
    // Each case works in its own directory, as all of them use the same file names, such as
    // key.pem and pub.der.
    fs::create_directories(sub);
    const std::string engine = c.name.rfind("gost", 0) == 0 ? "-engine gost " : "";
    ASSERT_TRUE(run(sub, c.keygen));
    ASSERT_TRUE(run(sub, "openssl pkey " + engine + "-in key.pem -pubout -outform DER -out pub.der"));
    // PKCS #8 without encryption keeps the algorithm identifier readable as the second element,
    // right after the version.
    ASSERT_TRUE(run(sub, "openssl pkcs8 " + engine + "-topk8 -nocrypt -in key.pem -outform DER -out key.der"));

    Bytes spki = readFile(sub / "pub.der");
    Decoded r = roundTrip<ASN1T_SubjectPublicKeyInfo, ASN1C_SubjectPublicKeyInfo>(spki);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.reencoded, spki);

    // the key's identifier, in the public key and in the private key's header
    for (const Bytes& algId : {element(spki, {0}), element(readFile(sub / "key.der"), {1})}) {
      // An empty result means the path did not exist in the encoding. Stopping here gives a
      // clearer failure than a decode error would.
      ASSERT_FALSE(algId.empty());
      AlgCheck a = checkAlgorithm(algId);
      EXPECT_TRUE(a.identical);
      EXPECT_TRUE(a.copyIdentical);
      EXPECT_EQ(a.type, c.paramType);
      if (c.paramType.empty()) {   // unknown: no typed value, the bytes are kept
        // Either there are no parameters and so no blank in the text, or they are present and
        // marked undecoded. The script cannot be used here, since it would print the leaves.
        EXPECT_TRUE(a.described.find(' ') == std::string::npos || a.described.find(" undecoded") != std::string::npos)
            << a.described;
      } else {
        oracle.expect(algId, a.described, c.name);
      }
    }

    if (c.certArgs.empty()) continue;
    ASSERT_TRUE(run(sub, "openssl req " + engine + "-x509 -new -key key.pem -subj '/CN=" + c.name + "' -days 30 " +
                             c.certArgs + " -outform DER -out cert.der"));
    Bytes cert = readFile(sub / "cert.der");
    Decoded rc = roundTrip<ASN1T_Certificate, ASN1C_Certificate>(cert);
    ASSERT_EQ(rc.status, 0);
    EXPECT_EQ(rc.reencoded, cert);
    // The second element of a certificate is its outer signature algorithm, between the signed
    // part and the signature value.
    Bytes sigAlg = element(cert, {1});
    AlgCheck s = checkAlgorithm(sigAlg);
    EXPECT_TRUE(s.identical && s.copyIdentical);
    EXPECT_EQ(s.type, c.sigType);
    if (!c.sigType.empty()) oracle.expect(sigAlg, s.described, c.name + " signature");
    // dsa-with-sha1 is known but has no parameter type: no parameters written
    if (c.name == "dsa") EXPECT_EQ(s.described, "1.2.840.10040.4.3");

    if (c.name != "gost2001-A") continue;
    // a message enveloped for the certificate: the recipient's key encryption algorithm and the
    // GOST 28147-89 content encryption parameters
    ASSERT_TRUE(run(sub, "echo text > msg && openssl x509 -inform DER -in cert.der -out cert.pem && "
                         "openssl cms -encrypt -engine gost -gost89 -in msg -outform DER -out env.der cert.pem"));
    Bytes env = readFile(sub / "env.der");
    // In the first path, 1 and 0 pass the explicit tag to the enveloped data, 1 is the recipient
    // set, 0 its first recipient, and 2 the key encryption algorithm after version and recipient
    // identifier. In the second, 2 is the encrypted content information and 1 its algorithm, after
    // the content type.
    const struct {
      std::initializer_list<int> path;
      const char* type;
    } inEnvelope[] = {{{1, 0, 1, 0, 2}, "_gost2001PubKey_Type"}, {{1, 0, 2, 1}, "Gost28147_89_Parameters"}};
    for (const auto& e : inEnvelope) {
      Bytes algId = element(env, e.path);
      AlgCheck a = checkAlgorithm(algId);
      EXPECT_TRUE(a.identical && a.copyIdentical);
      EXPECT_EQ(a.type, e.type);
      oracle.expect(algId, a.described, std::string("enveloped, ") + e.type);
    }
  }
  // Runs once, after all cases have added their entries. A failed ASSERT in the loop ends the test
  // before this comparison.
  oracle.check();
}

TEST(AlgorithmOpenSsl, ParametersWrittenWithGenconf) {
  // structures that the key commands do not produce: X9.42 validation parameters, GOST cipher
  // and hash parameters, GOST 94 key parameters with a cipher set
  TempDir dir;
  // Each configuration builds one identifier: the `oid` line is the algorithm and `params` its
  // parameters. The order of lines within a section is the order of the encoded elements.
  struct {
    const char* what;
    const char* conf;
    const char* type;
  } cases[] = {
      {"DH with j and validation parameters",
       "asn1=SEQUENCE:alg\n[alg]\noid=OID:1.2.840.10046.2.1\nparams=SEQUENCE:dom\n"
       "[dom]\np=INTEGER:0xB10B8F96A080E01DDE92DE5EAE5D54EC52C99FBCFB06A3C69A6A9DCA52D23B616073E28675A23D189838EF1E2EE6"
       "52C013ECB4AEA906112324975C3CD49B83BFACCBDD7D90C4BD7098488E9C219A73724EFFD6FAE5644738FAA31A4FF55BCCC0A151AF5F0"
       "DC8B4BD45BF37DF365C1A65E68CFDA76D4DA708DF1FB2BC2E4A4371\ng=INTEGER:2\nq=INTEGER:0xF518AA8781A8DF278ABA4E7D64"
       "B7CB9D49462353\nj=INTEGER:0x1234567890ABCDEF1234567890\nvp=SEQUENCE:vp\n"
       "[vp]\nseed=FORMAT:HEX,BITSTRING:00112233445566778899AABBCCDDEEFF00112233\npgen=INTEGER:523\n",
       "DomainParameters"},
      {"GOST 28147-89 cipher",
       "asn1=SEQUENCE:alg\n[alg]\noid=OID:1.2.643.2.2.21\nparams=SEQUENCE:p\n"
       "[p]\niv=FORMAT:HEX,OCTETSTRING:0102030405060708\nset=OID:1.2.643.2.2.31.1\n",
       "Gost28147_89_Parameters"},
      {"GOST R 34.11-94 hash",
       "asn1=SEQUENCE:alg\n[alg]\noid=OID:1.2.643.2.2.9\nparams=OID:1.2.643.2.2.30.1\n", "_gostR341194DigestParams_Type"},
      {"GOST R 34.10-94 key with cipher set",
       "asn1=SEQUENCE:alg\n[alg]\noid=OID:1.2.643.2.2.20\nparams=SEQUENCE:p\n"
       "[p]\nkey=OID:1.2.643.2.2.32.2\nhash=OID:1.2.643.2.2.30.1\ncipher=OID:1.2.643.2.2.31.1\n",
       "_gost94PubKey_Type"},
      {"GOST R 34.10-2001 exchange key, NULL", "asn1=SEQUENCE:alg\n[alg]\noid=OID:1.2.643.2.2.98\nparams=NULL\n",
       "_gost2001DHPubKey_Type"},
  };
  Oracle oracle(dir);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter goes up in the first name only, so both names carry the same number, such as
    // c1.cnf and c1.der.
    std::string conf = "c" + std::to_string(++n) + ".cnf", der = "c" + std::to_string(n) + ".der";
    std::ofstream(dir / conf) << c.conf;
    ASSERT_TRUE(run(dir.path(), "openssl asn1parse -genconf " + conf + " -out " + der));
    Bytes algId = readFile(dir / der);
    AlgCheck a = checkAlgorithm(algId);
    EXPECT_TRUE(a.identical);
    EXPECT_TRUE(a.copyIdentical);
    // For the GOST 28147-89 case both sides should read "1.2.643.2.2.21 0102030405060708
    // 1.2.643.2.2.31.1": the algorithm, the initialization vector in hex, then the parameter set.
    oracle.expect(algId, a.described, c.what);
    EXPECT_EQ(a.described.find("undecoded"), std::string::npos);
    EXPECT_EQ(a.type, c.type);
  }
  oracle.check();
}

TEST(AlgorithmOpenSsl, QualifiedCertificateAttributesAndExtensions) {
  TempDir dir;
  // Written as UTF-8 byte escapes, so the value does not depend on the encoding the source is
  // compiled with. It is later compared byte for byte with the decoded extension.
  const std::string tool = "\xD0\xA1\xD1\x80\xD0\xB5\xD0\xB4\xD1\x81\xD1\x82\xD0\xB2\xD0\xBE \xD0\xAD\xD0\x9F";
  // FORMAT:UTF8 tells openssl that the text is already UTF-8; by default it would treat each byte
  // as a character and encode it again. The [dn] section can stay empty because the subject comes
  // from the command line.
  std::ofstream(dir / "q.cnf") << "[req]\ndistinguished_name = dn\nx509_extensions = qext\nstring_mask = utf8only\n"
                                  "[dn]\n[qext]\n1.2.643.100.111 = ASN1:FORMAT:UTF8,UTF8String:" << tool << "\n"
                                  "1.2.643.100.112 = ASN1:SEQUENCE:ist\n"
                                  "[ist]\nsignTool = UTF8:Tool A\ncATool = UTF8:CA Tool\n"
                                  "signToolCert = UTF8:Cert 1\ncAToolCert = UTF8:Cert 2\n";
  ASSERT_TRUE(run(dir.path(), "openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout q.key "
                              "-config q.cnf -utf8 -subj '/CN=Q/OGRN=1027700132195/SNILS=11223344595/INN=007707083893' "
                              "-outform DER -out q.der"));
  Bytes der = readFile(dir / "q.der");
  Decoded r = roundTrip<ASN1T_Certificate, ASN1C_Certificate>(der);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.reencoded, der);

  // The decoded certificate is used until the end of the test, so `der`, this buffer and its
  // context all have to stay alive that long.
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  ASN1T_Certificate cert;
  ASN1C_Certificate control(in, cert);
  ASSERT_EQ(control.Decode(), 0);
  // Nothing is encoded with this buffer. Its context only owns the values copied by `decodeWith`,
  // which are used after that function returns.
  ASN1BEREncodeBuffer scratch;
  ASN1RunContext* ctxt = scratch.getContext();

  // Decodes an open type's bytes with the object as its set would; checks the set too once it
  // holds the object.
  auto decodeWith = [&](const ASN1InformationObject& obj, const ASN1OpenTypeField& field,
                        const ASN1InformationObject* inSet) -> void* {
    if (inSet) {
      EXPECT_NE(field.decoded, nullptr);
      // An object found in the set means that decoding the certificate should already have
      // produced the typed value, so it is used as it is.
      return field.decoded;
    }
    // A separate field over the same bytes, with no decoded value yet, so the certificate's own
    // field is left unchanged.
    ASN1OpenTypeField mine{field.numocts, field.data, nullptr};
    ASN1BERDecodeBuffer vin(field.data, field.numocts);
    EXPECT_EQ(xd_setBuffer(vin.getContext(), field.data, static_cast<int32_t>(field.numocts), nullptr, nullptr), 0);
    EXPECT_EQ(obj.decodeValue(vin.getContext(), &mine), 0);
    ASN1OpenTypeField copy{};
    EXPECT_EQ(obj.copyValue(ctxt, &mine, &copy), 0);   // onto a context that outlives vin
    // `copy` itself is local, but the value it points to belongs to the scratch context and stays
    // valid for the caller.
    return copy.decoded;
  };

  // Created directly rather than looked up, so the value types can be tested even for attributes
  // that the set does not contain.
  const ogrn ogrnObj;
  const snils snilsObj;
  const inn innObj;
  std::string seen;
  // Two nested lists: the subject is a sequence of relative names, and each of those holds one or
  // more attributes.
  for (ASN1DListNode* n = cert.tbsCertificate.subject.u.rdnSequence->head; n; n = n->next) {
    auto* rdn = static_cast<ASN1T_RelativeDistinguishedName*>(n->data);
    for (ASN1DListNode* e = rdn->head; e; e = e->next) {
      auto* atv = static_cast<ASN1T_AttributeTypeAndValue*>(e->data);
      const ASN1InformationObject* inSet = AttributeObjectSet::instance()->lookup(&atv->type);
      for (const ASN1InformationObject* obj : {static_cast<const ASN1InformationObject*>(&ogrnObj),
                                               static_cast<const ASN1InformationObject*>(&snilsObj),
                                               static_cast<const ASN1InformationObject*>(&innObj)}) {
        // Attributes matching none of the three objects, such as the common name, are passed over.
        if (!rtOidEquals(&obj->id, &atv->type)) continue;
        // All three attributes are read as ASN1T_OGRN, which relies on their value types having
        // the same layout.
        auto* v = static_cast<ASN1T_OGRN*>(decodeWith(*obj, atv->value, inSet));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->t, ASN1T_OGRN::T_numericString);
        seen += std::string(v->u.numericString) + " ";
      }
    }
  }
  // Values are collected in certificate order, each followed by a blank, so a missing, repeated or
  // reordered attribute fails here. Being text, the last one keeps its leading zeros.
  EXPECT_EQ(seen, "1027700132195 11223344595 007707083893 ");

  const subjectSignTool subjectObj;
  const issuerSignTool issuerObj;
  // Counts matches, because an extension that is absent would otherwise just skip the checks
  // inside the loop.
  int found = 0;
  for (ASN1DListNode* n = cert.tbsCertificate.extensions.head; n; n = n->next) {
    auto* ext = static_cast<ASN1T_Extension*>(n->data);
    const ASN1InformationObject* inSet = ExtensionObjectSet::instance()->lookup(&ext->extnID);
    if (rtOidEquals(&subjectObj.id, &ext->extnID)) {
      auto* v = static_cast<ASN1T_SubjectSignTool*>(decodeWith(subjectObj, ext->openType, inSet));
      ASSERT_NE(v, nullptr);
      // The value type is itself a character pointer, so `v` points to a pointer and needs one
      // dereference to reach the text.
      EXPECT_EQ(std::string(*v), tool);
      ++found;
    } else if (rtOidEquals(&issuerObj.id, &ext->extnID)) {
      auto* v = static_cast<ASN1T_IssuerSignTool*>(decodeWith(issuerObj, ext->openType, inSet));
      ASSERT_NE(v, nullptr);
      // Four distinct texts are used, so a mix-up between the fields of the sequence would be
      // noticed.
      EXPECT_STREQ(v->signTool, "Tool A");
      EXPECT_STREQ(v->cATool, "CA Tool");
      EXPECT_STREQ(v->signToolCert, "Cert 1");
      EXPECT_STREQ(v->cAToolCert, "Cert 2");
      ++found;
    }
  }
  EXPECT_EQ(found, 2);
}
