// The fixture of the CAdES tests: one OCSP and CRL server, one time-stamp server and a PKI naming
// them for a suite, the program run in a test folder, and a decoded message whose unsigned
// attributes a test edits.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvell/attributes.h"
#include "platform/msg/wincrypt_msg.h"
#include "tests/commands/e2e_fixture.h"
#include "tests/orvell/cades_pki.h"
#include "tests/support/http_test_server.h"

namespace cadestest {

using namespace e2e;
namespace fs = std::filesystem;
using orvell::Bytes;

// Runs the servers and PKI that the CAdES tests share, shortens the commands they repeat, and
// edits the unsigned attributes of a finished signature. The servers start before the PKI is made
// because the certificates carry an address known only then; these live in statics for the whole
// suite, while documents and stores are in each test's dir_. A test usually calls Install, then
// Sign, then Verify. To tamper, it loads a signature into a Message, calls Set or Remove, and
// writes Encoded to a file for Verify.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
inline std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A decoded message whose first signer's unsigned attributes a test edits.
class Message {
 public:
  // Message type 0 lets the decoder take the type from the message itself. Nothing is thrown on
  // failure, so a test asks ok() before it edits.
  explicit Message(const std::string& der) : msg_(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr)) {
    // TRUE marks this as the last piece: the whole message goes in with one call.
    ok_ = msg_ && CryptMsgUpdate(msg_, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), TRUE);
  }
  ~Message() { CryptMsgClose(msg_); }
  bool ok() const { return ok_; }
  HCRYPTMSG handle() const { return msg_; }

  // OID and value of each unsigned attribute of signer `index`, in order.
  std::vector<std::pair<std::string, Bytes>> Unsigned(DWORD index = 0) const {
    std::vector<std::pair<std::string, Bytes>> out;
    DWORD size = 0;
    // The first call asks only for the size. It fails when the signer has no unsigned attributes,
    // which gives an empty list.
    if (!CryptMsgGetParam(msg_, CMSG_SIGNER_UNAUTH_ATTR_PARAM, index, nullptr, &size)) return out;
    std::vector<BYTE> buf(size);
    if (!CryptMsgGetParam(msg_, CMSG_SIGNER_UNAUTH_ATTR_PARAM, index, buf.data(), &size)) return out;
    // The structure's pointers lead into buf, so names and values are copied out before buf is
    // freed.
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buf.data());
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
      const CRYPT_ATTRIBUTE& a = attrs->rgAttr[i];
      Bytes v;
      // Only the first value is kept. An attribute without values still gets an entry, because
      // Remove uses positions in this list as attribute indexes.
      if (a.cValue > 0) v.assign(a.rgValue[0].pbData, a.rgValue[0].pbData + a.rgValue[0].cbData);
      out.emplace_back(a.pszObjId, v);
    }
    return out;
  }
  // Looks at the first signer only. A missing attribute and one with an empty value both come back
  // as empty bytes.
  Bytes Value(const std::string& oid) const {
    for (auto& [o, v] : Unsigned())
      if (o == oid) return v;
    return {};
  }
  void Remove(const std::string& oid) {
    const auto attrs = Unsigned();
    // Goes from the end because a deletion moves later attributes down: with matches at 1 and 3,
    // deleting 3 first leaves index 1 valid.
    for (size_t i = attrs.size(); i-- > 0;)
      if (attrs[i].first == oid) {
        CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA del{sizeof del, 0, static_cast<DWORD>(i)};
        EXPECT_TRUE(CryptMsgControl(msg_, 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &del));
      }
  }
  void Set(const std::string& oid, const Bytes& value) {
    // Adding alone would leave two attributes with this OID if one was already there.
    Remove(oid);
    const Bytes attr = orvell::EncodeAttribute(oid, value);
    // The structure only points at attr, which therefore has to live until the call below returns.
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA add{sizeof add, 0, {static_cast<DWORD>(attr.size()), const_cast<BYTE*>(attr.data())}};
    EXPECT_TRUE(CryptMsgControl(msg_, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &add));
  }
  std::string Encoded() const {
    DWORD size = 0;
    CryptMsgGetParam(msg_, CMSG_ENCODED_MESSAGE_PARAM, 0, nullptr, &size);
    std::string out(size, '\0');
    CryptMsgGetParam(msg_, CMSG_ENCODED_MESSAGE_PARAM, 0, out.data(), &size);
    // The first call may report more room than the second one fills, so the string is cut to the
    // size written.
    out.resize(size);
    return out;
  }

 private:
  HCRYPTMSG msg_;
  bool ok_ = false;
};

class Cades : public Commands {
 protected:
  inline static fs::path folder_;
  inline static std::unique_ptr<testsupport::HttpTestServer> server_, tsaServer_;
  inline static std::string base_, tsa_;
  // True when the PKI script left gost.ok; the GOST test skips itself otherwise.
  inline static bool gostPki_ = false;

  // One OCSP and CRL server and one PKI naming it for the suite (the certificates carry the
  // server's address), and the time-stamp server with the PKI's authority at /tsa.
  static void SetUpTestSuite() {
    char name[] = "/tmp/sigmora-cades-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
    server_ = std::make_unique<testsupport::HttpTestServer>(folder_.string(),
                                                            std::vector<std::string>{"--dir", folder_.string()},
                                                            "tests/support/pki_test_server.py");
    ASSERT_NE(server_->port(), 0);
    base_ = "http://" + server_->hostPort();
    tsaServer_ = std::make_unique<testsupport::HttpTestServer>(
        folder_.string(), std::vector<std::string>{"--dir", folder_.string()}, "tests/support/tsa_server.py");
    ASSERT_NE(tsaServer_->port(), 0);
    tsa_ = "http://" + tsaServer_->hostPort();
    // Has to follow the servers' start, since base_ contains the port. It fills the folder they
    // were already given.
    ASSERT_TRUE(MakeCadesPki(folder_, base_));
    pki_ = folder_;
    gostPki_ = fs::exists(folder_ / "gost.ok");
  }
  static void TearDownTestSuite() {
    // The servers are stopped before the folder they work from is deleted.
    server_.reset();
    tsaServer_.reset();
    fs::remove_all(folder_);
  }

  void SetUp() override {
    Commands::SetUp();
    WriteFile(dir_ / "doc.txt", "CAdES document\n");
    // The mode file lies in the suite's folder, so one left behind would change the responder for
    // the next test.
    fs::remove(folder_ / "ocsp.mode");
  }
  void TearDown() override {
    fs::remove(folder_ / "ocsp.mode");
    Commands::TearDown();
  }

  // The root trusted, the CA among the intermediates, `leaf` with its key in My.
  void Install(const std::string& leaf, const std::string& type = "") {
    ASSERT_EQ(Run({"-copycert", "-f", P("root.pem"), "-dmRoot", "-nochain"}).code, 0u);
    fs::create_directories(dir_ / "user/stores/CA");
    // The CA is put into the store directly, named by its SHA-1 thumbprint. copy_file throws when
    // the target exists, so a test calls Install once per folder and adds further signers with
    // Import.
    fs::copy_file(folder_ / "ca.der", dir_ / "user/stores/CA" / (Sha1Upper(folder_ / "ca.der") + ".cer"));
    Import(leaf, "My", type);
  }
  // tsaPath picks the stamp server's behaviour, for example "/status/503" for a refusal.
  RunResult Sign(const std::string& cn, const std::string& tsaPath = "/tsa") {
    std::vector<std::string> args = {"-sign", "-dn", "CN=" + cn, "doc.txt", "-der", "-nochain", "-xlongtype1",
                                     "-cadesTSA", tsa_ + tsaPath};
    return Run(args);
  }
  RunResult Verify(const std::string& file) { return Run({"-verify", "-xlongtype1", file}); }
  std::string Get(const std::string& url) {
    // The URL ends up between double quotes inside a single-quoted argument, so it must contain
    // neither kind of quote.
    return Shell("python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(\"" + url +
                 "\").read().decode())'");
  }
  std::string ServerLog() { return Get(base_ + "/log"); }
  // Requests the time-stamp server has answered so far.
  int Stamps() {
    const std::string stats = Get(tsa_ + "/stats");
    const size_t at = stats.find("requests=");
    // Skips the 9 characters of "requests=". Reading the statistics counts as a request too: 200
    // stamps between two calls show a difference of 201.
    return at == std::string::npos ? -1 : std::atoi(stats.c_str() + at + 9);
  }
  // Writes into the suite's folder; of such files, SetUp and TearDown clear only ocsp.mode.
  void Mode(const char* file, const char* mode) { WriteFile(folder_ / file, mode); }
  orvell::RevocationValues EmbeddedRevocation(const std::string& file) {
    Message m(ReadFile(dir_ / file));
    const Bytes v = m.Value(orvell::kOidRevocationValues);
    orvell::RevocationValues values;
    EXPECT_TRUE(orvell::DecodeRevocationValues(v.data(), v.size(), &values));
    return values;
  }
};

}  // namespace cadestest
