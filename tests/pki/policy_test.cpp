// The time-stamp policy of the registry: defaults, the machine's hive before the user's value by
// value, the switched lists, and the checks a client runs before each request.
#include <gtest/gtest.h>

#include "pki/TimeStampClient.h"
#include "pki/TspPolicy.h"
#include "tests/pki/tsp_fixture.h"

using namespace Tessaviro;
using namespace Tessaviro::PKI;
using tsptest::Code;
using tsptest::PolicyHives;

namespace {

// Writes policy values into the registry hives and checks what ReadTspPolicy and a time-stamp
// client make of them. PolicyHives writes text, numbers and switched lists; the policy is then
// read directly, or by constructing a CTimeStampClient, which already fails there on malformed
// values. StampCode takes a client as far as GetStamp and returns the resulting HRESULT. Values
// must therefore be written before the client is constructed. Each test gets its own TempHome, and
// the table of request checks makes another for each row.
class TspPolicyTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so this is set up before the test body
  // and torn down after it.
  testsupport::TempHome home_;
};

// A client with data hashed (and the address `url` set, when given), so GetStamp goes as far as
// its policy checks.
HRESULT StampCode(const char* url = nullptr) {
  // A null url leaves the client with the policy's address, or with none. The hash algorithm is
  // always set explicitly, so the rows on allowed and denied algorithms can name this OID.
  return Code([url] {
    CTimeStampClient c;
    // Runs after the constructor has read the policy, so it replaces the policy's address.
    if (url) c.SetUrl(url);
    c.SetHashAlgOid("1.3.14.3.2.26");
    BYTE data[] = {1, 2, 3};
    c.HashData(data, sizeof data);
    c.GetStamp(false);
  });
}

}  // namespace

TEST_F(TspPolicyTest, DefaultsWithoutKeys) {
  TspPolicy p = ReadTspPolicy();
  EXPECT_EQ(p.stampAccuracy, 180000u);
  EXPECT_EQ(p.nonceLength, 8u);
  EXPECT_TRUE(p.useNonceByDefault);
  EXPECT_FALSE(p.requireNonce || p.disableNonce || p.disablePolicyId || p.defaultCertReq);
  // All four scheme defaults are 0, so one sum checks them together.
  EXPECT_EQ(p.server.typeDefault + p.server.sslTypeDefault + p.proxy.typeDefault + p.proxy.sslTypeDefault, 0u);
  EXPECT_TRUE(p.defaultTspUrl.empty() && p.defaultHashAlg.empty() && p.defaultProxy.empty());
  EXPECT_FALSE(p.allowedTsps.IsOn() || p.hashAlgsAllowed.IsOn() || p.allowedProxies.IsOn());
  // no hash: refused before the missing address is noticed
  EXPECT_EQ(Code([] {
              CTimeStampClient c;
              c.GetStamp(false);
            }),
            TSP_E_NO_HASH);
  // With data hashed the first check passes, and the missing address is reported next.
  EXPECT_EQ(StampCode(), TSP_E_NO_URL);
}

TEST_F(TspPolicyTest, MachineBeforeUserValueByValue) {
  PolicyHives::Text(HKEY_LOCAL_MACHINE, u"DefaultTSPURL", u"http://machine/");
  PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultTSPURL", u"http://user/");
  // Absent from the machine's hive, so the user's 16 is taken although the address above comes
  // from the machine.
  PolicyHives::Dword(HKEY_CURRENT_USER, u"NonceLength", 16);
  PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultProxy", u"http://%PROXY%:1", REG_EXPAND_SZ);
  // switched off in the machine's hive: the user's switch is not consulted
  PolicyHives::List(HKEY_LOCAL_MACHINE, u"AllowedTSPs", 0, {});
  PolicyHives::List(HKEY_CURRENT_USER, u"AllowedTSPs", 1, {u"http://user/"});
  // only the user switches this one on; REG_EXPAND_SZ members do not count
  PolicyHives::List(HKEY_CURRENT_USER, u"HashAlgsDenied", 1, {u"1.2.3", u"1.2.3"});
  {
    HKEY k = PolicyHives::Open(HKEY_CURRENT_USER, u"HashAlgsDenied");
    const char16_t x[] = u"1.3.14.3.2.26";
    // The size includes the terminating NUL, 14 units or 28 bytes, so the value is well formed and
    // only its type keeps it out of the list.
    RegSetValueExW(k, u"x", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(x), sizeof x);
    RegCloseKey(k);
  }
  // a switch of another type is ignored in that hive
  PolicyHives::Text(HKEY_LOCAL_MACHINE, u"AllowedPolicyIDSetted", u"1");
  // With the machine's text switch ignored, the user's switch decides: the list is on and empty,
  // which differs from a list that is off.
  PolicyHives::List(HKEY_CURRENT_USER, u"AllowedPolicyID", 1, {});

  TspPolicy p = ReadTspPolicy();
  EXPECT_EQ(p.defaultTspUrl, u"http://machine/");
  EXPECT_EQ(p.nonceLength, 16u);
  EXPECT_EQ(p.defaultProxy, u"http://%PROXY%:1");  // never expanded
  EXPECT_FALSE(p.allowedTsps.IsOn());
  EXPECT_TRUE(p.hashAlgsDenied.IsOn());
  // One item: 1.2.3 given twice counts once, and the REG_EXPAND_SZ value is not added.
  EXPECT_EQ(p.hashAlgsDenied.Items().size(), 1u);
  EXPECT_TRUE(p.allowedPolicyId.IsOn());
  EXPECT_TRUE(p.allowedPolicyId.Items().empty());
}

TEST_F(TspPolicyTest, MalformedValuesStopTheClient) {
  // A number stored as text is an error, unlike a list switch of the wrong type, which is passed
  // over.
  PolicyHives::Text(HKEY_CURRENT_USER, u"NonceLength", u"8");
  EXPECT_EQ(Code([] { CTimeStampClient c; }), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  // Replaces the bad value with a valid one; both failures give the same code, so otherwise the
  // second check could pass because of the first value.
  PolicyHives::Dword(HKEY_CURRENT_USER, u"NonceLength", 8);
  HKEY k = PolicyHives::Open(HKEY_CURRENT_USER);
  // The text ht in UTF-16 little-endian, four bytes with no terminating NUL.
  const BYTE unterminated[] = {'h', 0, 't', 0};
  RegSetValueExW(k, u"DefaultTSPURL", 0, REG_SZ, unterminated, sizeof unterminated);
  RegCloseKey(k);
  EXPECT_EQ(Code([] { CTimeStampClient c; }), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
}

// Most rows set no address yet expect a policy error, so those checks come before the one for a
// missing address. A row that expects TSP_E_NO_URL or a connection failure shows that the policy
// let the request through.
TEST_F(TspPolicyTest, ChecksBeforeEachRequest) {
  struct Case {
    const char* name;
    // Fills the hives for one row; it has to run before StampCode constructs the client.
    std::function<void()> setup;
    HRESULT expected;
    const char* url = nullptr;  // set on the client after the policy's address
  } cases[] = {
      {"server not listed", [] { PolicyHives::List(HKEY_LOCAL_MACHINE, u"AllowedTSPs", 1, {u"http://tsa/"}); },
       TSP_E_NOT_ALLOWED},
      // a member admits its own text only
      {"listed server", [] { PolicyHives::List(HKEY_CURRENT_USER, u"AllowedTSPs", 1, {u"http://127.0.0.1:1/"}); },
       HRESULT_FROM_WIN32(12029), "http://127.0.0.1:1/"},
      {"listed but for the slash", [] { PolicyHives::List(HKEY_CURRENT_USER, u"AllowedTSPs", 1, {u"http://127.0.0.1:1/"}); },
       TSP_E_NOT_ALLOWED, "http://127.0.0.1:1"},
      {"listed but for the case", [] { PolicyHives::List(HKEY_CURRENT_USER, u"AllowedTSPs", 1, {u"http://127.0.0.1:1/"}); },
       TSP_E_NOT_ALLOWED, "HTTP://127.0.0.1:1/"},
      {"list on, no members", [] { PolicyHives::List(HKEY_CURRENT_USER, u"AllowedTSPs", 1, {}); }, TSP_E_NOT_ALLOWED},
      {"no proxy, not listed", [] { PolicyHives::List(HKEY_CURRENT_USER, u"AllowedProxies", 1, {u"http://p:1"}); },
       TSP_E_NOT_ALLOWED},
      {"no proxy, empty member", [] { PolicyHives::List(HKEY_CURRENT_USER, u"AllowedProxies", 1, {u""}); },
       TSP_E_NO_URL},
      {"policy id disabled",
       [] {
         // An id from the policy's own default is held to the same rules as any other, so the two
         // values together refuse the request.
         PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultPolicyID", u"1.2.3.4.1");
         PolicyHives::Dword(HKEY_CURRENT_USER, u"DisablePolicyID", 1);
       },
       TSP_E_POLICY_ID_DENIED},
      {"policy id not listed",
       [] {
         PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultPolicyID", u"1.2.3.4.1");
         // The list is on and holds a different id; the last arc is 5 where the default has 1.
         PolicyHives::List(HKEY_CURRENT_USER, u"AllowedPolicyID", 1, {u"1.2.3.4.5"});
       },
       TSP_E_POLICY_ID_DENIED},
      {"hash not allowed", [] { PolicyHives::List(HKEY_CURRENT_USER, u"HashAlgsAllowed", 1, {u"2.16.840.1.101.3.4.2.1"}); },
       TSP_E_HASH_ALG_DENIED},
      {"hash denied", [] { PolicyHives::List(HKEY_CURRENT_USER, u"HashAlgsDenied", 1, {u"1.3.14.3.2.26"}); },
       TSP_E_HASH_ALG_DENIED},
      {"nonce disabled", [] { PolicyHives::Dword(HKEY_CURRENT_USER, u"DisableNonce", 1); }, TSP_E_NONCE_POLICY},
      {"nonce required",
       [] {
         // Nonces are used by default, so the requirement conflicts only once that default is
         // switched off.
         PolicyHives::Dword(HKEY_CURRENT_USER, u"UseNonceByDefault", 0);
         PolicyHives::Dword(HKEY_CURRENT_USER, u"RequireNonce", 1);
       },
       TSP_E_NONCE_POLICY},
      {"https basic denied",
       [] {
         PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultTSPURL", u"https://tsa/");
         // The https address selects the AuthSSL values: type 1 is the scheme that
         // AuthSSLDenyBasic refuses.
         PolicyHives::Dword(HKEY_CURRENT_USER, u"AuthSSLTypeDefault", 1);
         PolicyHives::Dword(HKEY_CURRENT_USER, u"AuthSSLDenyBasic", 1);
       },
       TSP_E_AUTH_DENIED},
      // the schemes come from the policy's address: an https address set later is judged with
      // the plain http scheme
      {"https set later, plain scheme",
       [] {
         PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultTSPURL", u"http://tsa/");
         // The http address takes type 1 from AuthTypeDefault. The later https address brings in
         // the SSL deny flags, so that type meets AuthSSLDenyBasic although AuthSSLTypeDefault was
         // never set.
         PolicyHives::Dword(HKEY_CURRENT_USER, u"AuthTypeDefault", 1);
         PolicyHives::Dword(HKEY_CURRENT_USER, u"AuthSSLDenyBasic", 1);
       },
       TSP_E_AUTH_DENIED, "https://tsa/"},
      {"http anonymous denied",
       [] {
         PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultTSPURL", u"http://tsa/");
         // No scheme is configured, so the default type 0 applies, and that is what this flag
         // refuses.
         PolicyHives::Dword(HKEY_CURRENT_USER, u"AuthDenyAnonym", 1);
       },
       TSP_E_AUTH_DENIED},
      {"scheme in capitals meets no flag",
       [] {
         PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultTSPURL", u"HTTP://127.0.0.1:1/");
         PolicyHives::Dword(HKEY_CURRENT_USER, u"AuthDenyAnonym", 1);
       },
       HRESULT_FROM_WIN32(12029)},
      {"proxy digest denied",
       [] {
         PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultProxy", u"http://proxy:8080");
         // Type 8 is the scheme that ProxyAuthDenyDigest refuses; the proxy has its own values and
         // its own error code.
         PolicyHives::Dword(HKEY_CURRENT_USER, u"ProxyAuthTypeDefault", 8);
         PolicyHives::Dword(HKEY_CURRENT_USER, u"ProxyAuthDenyDigest", 1);
       },
       TSP_E_PROXY_AUTH_DENIED},
      {"nonce length 0", [] {
         // With an address present, a missing one cannot be the reason for the failure, which
         // leaves the zero nonce length.
         PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultTSPURL", u"http://127.0.0.1:1/");
         PolicyHives::Dword(HKEY_CURRENT_USER, u"NonceLength", 0);
       },
       E_INVALIDARG},
  };
  for (const auto& c : cases) {
    // A new home for each row keeps the values of one row from adding to the next.
    testsupport::TempHome home;
    c.setup();
    EXPECT_EQ(StampCode(c.url), c.expected) << c.name;
  }
}

TEST_F(TspPolicyTest, DefaultHashAlgorithm) {
  // Only the part before the space is used as the OID; the name after it is a label.
  PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultHashAlg", u"2.16.840.1.101.3.4.2.1 SHA-256");
  {
    CTimeStampClient c;
    EXPECT_EQ(c.GetHashOid(), "2.16.840.1.101.3.4.2.1");
  }
  // A leading space is not skipped, so constructing the client fails. The check accepts any
  // failing HRESULT, since those are negative, and does not fix the exact code.
  PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultHashAlg", u" 2.16.840.1.101.3.4.2.1");
  EXPECT_LT(Code([] { CTimeStampClient c; }), 0);
}
