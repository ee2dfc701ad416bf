// The DER of a time-stamp request: what each setting writes, and the texts it refuses.
#include <gtest/gtest.h>

#include "pki/TimeStampRequest.h"
#include "platform/base/errors.h"
#include "tests/pki/tsp_fixture.h"

using namespace Tessaviro;
using Tessaviro::ASN1::CAlgorithmIdentifier;
using Tessaviro::PKI::CTimeStampRequest;
using tsptest::Code;
using tsptest::Hex;

namespace {

constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";

}  // namespace

TEST(TspRequest, EncodingOfEachSetting) {
  // version 1, SHA-256 without a parameters field, a two-byte hash; nothing else
  CTimeStampRequest plain(CAlgorithmIdentifier(kSha256), Hex("abcd"), false);
  EXPECT_EQ(plain.Encode(), Hex("3016" "020101" "3011" "300b0609608648016503040201" "0402abcd"));
  EXPECT_EQ(plain.GetNonce().cbData(), 0u);
  EXPECT_FALSE(plain.HasNonce());

  // certReq TRUE is the last element; a policy and a nonce whose first byte is 00 (kept minimal)
  CTimeStampRequest full(CAlgorithmIdentifier(kSha256, Hex("0500")), Hex("abcd"), true);
  full.SetPolicyId("1.2.3");
  full.SetNonce(Hex("007f01"));
  EXPECT_EQ(full.GetNonce(), Hex("007f01"));
  EXPECT_EQ(full.Encode(), Hex("3023" "020101" "3013" "300d06096086480165030402010500" "0402abcd"
                               "06022a03" "02027f01" "0101ff"));

  // removing the policy id and the nonce again
  full.SetPolicyId(nullptr);
  full.SetNonce(nullptr);
  EXPECT_FALSE(full.HasNonce());
  EXPECT_EQ(full.Encode(), Hex("301b" "020101" "3013" "300d06096086480165030402010500" "0402abcd" "0101ff"));
}

TEST(TspRequest, RefusedValues) {
  CTimeStampRequest req(CAlgorithmIdentifier(kSha256), Hex("abcd"), false);
  req.SetPolicyId("1..2");
  EXPECT_EQ(Code([&] { req.Encode(); }), E_INVALIDARG);
  req.SetPolicyId(nullptr);
  req.SetNonce(CBlob());
  EXPECT_EQ(Code([&] { req.Encode(); }), E_INVALIDARG);  // a nonce of no bytes
  CTimeStampRequest badHash(CAlgorithmIdentifier("sha256"), Hex("abcd"), false);
  EXPECT_EQ(Code([&] { badHash.Encode(); }), CRYPT_E_ASN1_INTERNAL);
}
