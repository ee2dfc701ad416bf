/*
 * Exercises the provider's C interface from outside: enumeration, contexts, handles, hashes and
 * the OID table. Most checks go through FailureOf, which clears the last error, makes the call and
 * returns the code it left, so a test pins the exact code and not just the failure. HashThrough
 * runs a whole hash from context to digest and serves as the reference for the tests of hash
 * states, while NettleGost94 supplies digests from an independent program. Containers are created
 * in the temporary folders of CspTest.
 */
#include <cstring>
#include <functional>

#include "tests/platform_csp/csp_fixture.h"

namespace {

std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

// The size protocol has three cases: a null buffer returns the needed size, a short buffer fails
// with ERROR_MORE_DATA and still returns that size, and a large enough one is filled.
TEST_F(CspTest, ProviderTypesProvidersAndDefaultsFollowTheSizeProtocol) {
  const std::vector<DWORD> expected = {1, 24, 75, 80, 81};
  std::vector<DWORD> types;
  // The loop has no bound of its own. It ends at the first index that is refused, and the code
  // checked there tells the end of the list from another failure.
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, cb = 0;
    if (!CryptEnumProviderTypesA(i, nullptr, 0, &type, nullptr, &cb)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    // The size includes the terminating zero, so 1 would mean an empty name.
    ASSERT_GT(cb, 1u);
    std::string name(cb, '\0');
    // One byte cannot hold the name. The call must overwrite this count with the full size, the
    // same as the null query gave.
    DWORD small = 1;
    EXPECT_EQ(FailureOf([&] { return CryptEnumProviderTypesA(i, nullptr, 0, &type, name.data(), &small); }),
              ERROR_MORE_DATA);
    EXPECT_EQ(small, cb);
    ASSERT_TRUE(CryptEnumProviderTypesA(i, nullptr, 0, &type, name.data(), &cb));
    EXPECT_EQ(strlen(name.c_str()) + 1, cb);
    types.push_back(type);
  }
  EXPECT_EQ(types, expected);

  // Providers: each is its type's default, in the same order; the wide form counts bytes.
  for (DWORD i = 0; i < expected.size(); ++i) {
    DWORD type = 0, cb = 0;
    ASSERT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &cb));
    // The wide form counts bytes and each unit takes two: a name of 10 characters needs 22 bytes,
    // which makes 11 units with the terminator.
    std::u16string wide(cb / 2, u'\0');
    ASSERT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, wide.data(), &cb));
    EXPECT_EQ(type, expected[i]);
    char name[128];
    cb = sizeof name;
    ASSERT_TRUE(CryptEnumProvidersA(i, nullptr, 0, &type, name, &cb));
    char def[128];
    DWORD cbDef = sizeof def;
    ASSERT_TRUE(CryptGetDefaultProviderA(type, nullptr, CRYPT_MACHINE_DEFAULT, def, &cbDef));
    EXPECT_STREQ(name, def);
    // Both forms must have the same length in characters; the narrow strlen leaves out the
    // terminator that the wide size includes.
    EXPECT_EQ(wide.size(), strlen(name) + 1);
  }
  DWORD type = 0, cb = 64;
  char name[64];
  // Five providers have the indexes 0 to 4, so 5 is the first one past the end.
  EXPECT_EQ(FailureOf([&] { return CryptEnumProvidersA(5, nullptr, 0, &type, name, &cb); }), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(FailureOf([&] { return CryptGetDefaultProviderA(77, nullptr, 0, name, &cb); }),
            static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF));
}

TEST_F(CspTest, AcquireContextFailuresSetThePlatformsCodes) {
  HCRYPTPROV h = 0;
  struct Row {
    const char* container;
    const char* provider;
    DWORD type;
    DWORD flags;
    // The NTE codes are signed HRESULT values while GetLastError returns an unsigned DWORD, hence
    // the casts in the comparisons.
    HRESULT code;
  };
  // Each row breaks one thing: an unknown provider name, a known provider asked for another type,
  // an unknown type, an unknown flag, flags that exclude each other, a container that is absent
  // when opened, deleted or sought among the machine's, and a container name with a line break.
  const Row rows[] = {
      {nullptr, "No Such Provider", 1, CRYPT_VERIFYCONTEXT, NTE_KEYSET_NOT_DEF},
      {nullptr, "Sigmora RSA Provider", 75, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NO_MATCH},
      {nullptr, nullptr, 99, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NOT_DEF},
      {nullptr, nullptr, 1, CRYPT_VERIFYCONTEXT | 0x100, NTE_BAD_FLAGS},
      {nullptr, nullptr, 1, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET, NTE_BAD_FLAGS},
      {"missing", nullptr, 1, 0, NTE_BAD_KEYSET},
      {"missing", nullptr, 75, CRYPT_DELETEKEYSET, NTE_BAD_KEYSET},
      {"missing", nullptr, 1, CRYPT_MACHINE_KEYSET | CRYPT_SILENT, NTE_BAD_KEYSET},
      {"line\nbreak", nullptr, 1, CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flags);
    EXPECT_EQ(FailureOf([&] { return CryptAcquireContextA(&h, r.container, r.provider, r.type, r.flags); }),
              static_cast<DWORD>(r.code));
  }
  // Releasing the handle does not remove the container, so creating it a second time must report
  // that it exists.
  ASSERT_TRUE(CryptAcquireContextA(&h, "twice", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  CryptReleaseContext(h, 0);
  EXPECT_EQ(FailureOf([&] { return CryptAcquireContextA(&h, "twice", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET); }),
            static_cast<DWORD>(NTE_EXISTS));
  // RSA types share containers; GOST types do not see them.
  EXPECT_EQ(FailureOf([&] { return CryptAcquireContextA(&h, "twice", nullptr, PROV_GOST_2001_DH, 0); }),
            static_cast<DWORD>(NTE_BAD_KEYSET));
  // An arbitrary marker: finding it unchanged after the call shows that success does not write the
  // last error.
  SetLastError(4321);
  ASSERT_TRUE(CryptAcquireContextA(&h, "twice", nullptr, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), 4321u);  // successes leave it alone
  CryptReleaseContext(h, 0);
  // Deleting gives back no handle, so h must be 0 and there is nothing to release. The wide call
  // also has to find the container that the narrow one created under another RSA type.
  ASSERT_TRUE(CryptAcquireContextW(&h, u"twice", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(FailureOf([&] { return CryptAcquireContextA(&h, "twice", nullptr, PROV_RSA_FULL, 0); }),
            static_cast<DWORD>(NTE_BAD_KEYSET));
}

// Acquiring counts 1 and CryptContextAddRef makes it 2. The first release leaves 1, so the handle
// still works; the second leaves 0, and from then on the handle is refused.
TEST_F(CspTest, ProviderHandlesAreReferenceCounted) {
  HCRYPTPROV h = 0;
  ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  ASSERT_TRUE(CryptContextAddRef(h, nullptr, 0));
  HCRYPTHASH hash = 0;
  // Made while the provider is open, so that the end of the test can show the hash outliving it.
  ASSERT_TRUE(CryptCreateHash(h, CALG_SHA_256, 0, 0, &hash));
  EXPECT_TRUE(CryptReleaseContext(h, 0));
  BYTE buf[4];
  EXPECT_TRUE(CryptGenRandom(h, sizeof buf, buf));  // one reference is left
  EXPECT_TRUE(CryptReleaseContext(h, 0));
  EXPECT_EQ(FailureOf([&] { return CryptReleaseContext(h, 0); }), static_cast<DWORD>(NTE_BAD_UID));
  EXPECT_EQ(FailureOf([&] { return CryptGenRandom(h, sizeof buf, buf); }), static_cast<DWORD>(NTE_BAD_UID));
  // A hash keeps working after its provider's last release.
  EXPECT_TRUE(CryptHashData(hash, buf, sizeof buf, 0));
  EXPECT_TRUE(CryptDestroyHash(hash));
  // A destroyed handle is reported as an unknown one, so destroying twice gives an error code.
  EXPECT_EQ(FailureOf([&] { return CryptDestroyHash(hash); }), static_cast<DWORD>(NTE_BAD_HASH));
}

TEST_F(CspTest, EveryFailureOnABadHandleSetsItsCode) {
  // No call in this test returned these values. They differ from each other, so a call that takes
  // both a hash and a key is given two distinct bad handles.
  const HCRYPTPROV badProv = 0x7777;
  const HCRYPTKEY badKey = 0x7778;
  const HCRYPTHASH badHash = 0x7779;
  BYTE buf[256];
  DWORD cb = sizeof buf;
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0;
  CERT_PUBLIC_KEY_INFO info{};
  struct Row {
    const char* call;
    // The lambdas capture the buffers above by reference, so rows must not outlive them;
    // std::function lets lambdas of different types share one table.
    std::function<BOOL()> run;
    HRESULT code;
  };
  // The code must name the kind of handle that was bad, even when other arguments are unusable
  // too: ImportPublicKeyInfo gets an all-zero key and still has to report the provider. The last
  // row takes no handle, and its missing callback is the error.
  const Row rows[] = {
      {"GetProvParam", [&] { return CryptGetProvParam(badProv, PP_NAME, buf, &cb, 0); }, NTE_BAD_UID},
      {"SetProvParam", [&] { return CryptSetProvParam(badProv, PP_SIGNATURE_PIN, buf, 0); }, NTE_BAD_UID},
      {"AddRef", [&] { return CryptContextAddRef(badProv, nullptr, 0); }, NTE_BAD_UID},
      {"GenRandom", [&] { return CryptGenRandom(badProv, 4, buf); }, NTE_BAD_UID},
      {"CreateHash", [&] { return CryptCreateHash(badProv, CALG_SHA1, 0, 0, &hash); }, NTE_BAD_UID},
      {"GenKey", [&] { return CryptGenKey(badProv, AT_SIGNATURE, 0, &key); }, NTE_BAD_UID},
      {"GetUserKey", [&] { return CryptGetUserKey(badProv, AT_SIGNATURE, &key); }, NTE_BAD_UID},
      {"ExportPublicKeyInfo", [&] { return CryptExportPublicKeyInfo(badProv, AT_SIGNATURE, 1, nullptr, &cb); }, NTE_BAD_UID},
      {"ImportPublicKeyInfo", [&] { return CryptImportPublicKeyInfo(badProv, 1, &info, &key); }, NTE_BAD_UID},
      {"HashCertificate", [&] { return CryptHashCertificate(badProv, 0, 0, buf, 1, buf, &cb); }, NTE_BAD_UID},
      {"HashData", [&] { return CryptHashData(badHash, buf, 1, 0); }, NTE_BAD_HASH},
      {"GetHashParam", [&] { return CryptGetHashParam(badHash, HP_HASHVAL, buf, &cb, 0); }, NTE_BAD_HASH},
      {"SetHashParam", [&] { return CryptSetHashParam(badHash, HP_HASHVAL, buf, 0); }, NTE_BAD_HASH},
      {"DuplicateHash", [&] { return CryptDuplicateHash(badHash, nullptr, 0, &hash); }, NTE_BAD_HASH},
      {"SignHash", [&] { return CryptSignHashA(badHash, AT_SIGNATURE, nullptr, 0, buf, &cb); }, NTE_BAD_HASH},
      {"VerifySignature", [&] { return CryptVerifySignatureW(badHash, buf, 4, badKey, nullptr, 0); }, NTE_BAD_HASH},
      {"GetKeyParam", [&] { return CryptGetKeyParam(badKey, KP_ALGID, buf, &cb, 0); }, NTE_BAD_KEY},
      {"SetKeyParam", [&] { return CryptSetKeyParam(badKey, KP_CERTIFICATE, buf, 0); }, NTE_BAD_KEY},
      {"DestroyKey", [&] { return CryptDestroyKey(badKey); }, NTE_BAD_KEY},
      {"EnumOIDInfo", [&] { return CryptEnumOIDInfo(0, 0, nullptr, nullptr); }, static_cast<HRESULT>(ERROR_INVALID_PARAMETER)},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FailureOf(r.run), static_cast<DWORD>(r.code)) << r.call;
  }
}

// Walks each provider's algorithm list and compares it with the expected one, order included.
TEST_F(CspTest, AlgorithmListsHaveTheirFixedOrder) {
  struct Row {
    DWORD type;
    std::vector<ALG_ID> algs;
  };
  const Row rows[] = {
      {PROV_RSA_FULL, {CALG_SHA_256, CALG_SHA1, CALG_SHA_384, CALG_SHA_512, CALG_RSA_SIGN, CALG_RSA_KEYX,
                       CALG_AES_256, CALG_AES_192, CALG_AES_128, CALG_3DES}},
      {PROV_GOST_2001_DH, {CALG_GR3411, CALG_GR3410EL, CALG_DH_EL_SF, CALG_G28147}},
      {PROV_GOST_2012_256, {CALG_GR3411_2012_256, CALG_GR3411_2012_512, CALG_GR3411, CALG_GR3410_12_256,
                            CALG_DH_GR3410_12_256_SF, CALG_G28147}},
  };
  for (const Row& r : rows) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, nullptr, r.type, CRYPT_VERIFYCONTEXT));
    std::vector<ALG_ID> seen;
    // CRYPT_FIRST starts the list over. It stays set for both calls of the first round, the size
    // query and the read, and is dropped only after the entry is stored; left on, it would return
    // the first algorithm for ever.
    DWORD flags = CRYPT_FIRST;
    for (;;) {
      DWORD cb = 0;
      if (!CryptGetProvParam(h, PP_ENUMALGS_EX, nullptr, &cb, flags)) break;  // asking the size does not advance
      EXPECT_EQ(cb, sizeof(PROV_ENUMALGS_EX));
      PROV_ENUMALGS_EX ex;
      ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&ex), &cb, flags));
      EXPECT_EQ(ex.dwNameLen, strlen(ex.szName) + 1);
      seen.push_back(ex.aiAlgid);
      flags = 0;
    }
    // The loop stops on any failure, so this confirms that the reason was the end of the list.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(seen, r.algs) << r.type;
    PROV_ENUMALGS e;
    DWORD cb = sizeof e;
    // The list has just been exhausted. CRYPT_FIRST must rewind it, and the shorter structure must
    // give the same first entry, a hash algorithm in each list.
    ASSERT_TRUE(CryptGetProvParam(h, PP_ENUMALGS, reinterpret_cast<BYTE*>(&e), &cb, CRYPT_FIRST));
    EXPECT_EQ(e.aiAlgid, r.algs[0]);
    EXPECT_EQ(GET_ALG_CLASS(e.aiAlgid), ALG_CLASS_HASH);
    CryptReleaseContext(h, 0);
  }
}

// Returns the digest in lowercase hex, or an empty string when nettle-hash is absent or fails. The
// caller asserts that the answer is not empty, so a missing tool fails the test and does not skip
// the comparison.
std::string NettleGost94(const std::string& dir, const std::string& data) {
  std::string in = dir + "/nettle-in", out = dir + "/nettle-out";
  // The temporary stream closes at the end of this statement, so the data is on disk before the
  // command reads it.
  std::ofstream(in, std::ios::binary) << data;
  if (std::system(("nettle-hash -a gosthash94cp --raw < " + in + " > " + out).c_str()) != 0) return {};
  std::ifstream f(out, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  static const char* k = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex.push_back(k[c >> 4]);
    hex.push_back(k[c & 15]);
  }
  return hex;
}

// Hashes data in pieces of at most chunk bytes and returns the digest in the provider's byte
// order, or an empty vector if the context, the hash or its value cannot be had. The chunk must be
// above 0, or the loop would not advance.
std::vector<BYTE> HashThrough(DWORD type, ALG_ID alg, const std::string& data, size_t chunk) {
  HCRYPTPROV h = 0;
  HCRYPTHASH hash = 0;
  std::vector<BYTE> out;
  if (!CryptAcquireContextA(&h, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT)) return out;
  if (CryptCreateHash(h, alg, 0, 0, &hash)) {
    // The last piece is whatever remains: 10 bytes with a chunk of 7 go in as 7 and 3. Empty data
    // skips the loop, and the digest is that of no input.
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
      CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()) + pos,
                    static_cast<DWORD>(std::min(chunk, data.size() - pos)), 0);
    }
    DWORD cb = 0;
    CryptGetHashParam(hash, HP_HASHVAL, nullptr, &cb, 0);
    out.resize(cb);
    if (!CryptGetHashParam(hash, HP_HASHVAL, out.data(), &cb, 0)) out.clear();
    CryptDestroyHash(hash);
  }
  CryptReleaseContext(h, 0);
  return out;
}

TEST_F(CspTest, HashesGiveKnownAnswersInOutputOrder) {
  // 63 bytes, one less than the 64-byte block of GOST R 34.11-2012. In chunks of 7 it goes in as
  // nine equal pieces.
  const std::string m1 = "012345678901234567890123456789012345678901234567890123456789012";
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  struct Row {
    DWORD type;
    ALG_ID alg;
    std::string data;
    std::string hex;  // empty: ask nettle-hash
  };
  // The inputs run from nothing to 100000 bytes. The longest goes in as 65536 and 34464 bytes in
  // the first pass, and as 14285 pieces of 7 and one of 5 in the second, so data must carry over
  // correctly between calls.
  const Row rows[] = {
      {PROV_RSA_FULL, CALG_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {PROV_RSA_AES, CALG_SHA_256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {PROV_RSA_AES, CALG_SHA_384, "",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {PROV_RSA_AES, CALG_SHA_512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {PROV_GOST_2012_256, CALG_GR3411_2012_256, m1,
       "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
      {PROV_GOST_2012_256, CALG_GR3411_2012_256, "",
       "3f539a213e97c802cc229d474c6aa32a825a360b2a933a949fd925208d9ce1bb"},
      {PROV_GOST_2012_512, CALG_GR3411_2012_512, m1,
       "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48"},
      // GOST R 34.11-94 with the CryptoPro parameters, against an independent implementation.
      {PROV_GOST_2001_DH, CALG_GR3411, "", ""},
      {PROV_GOST_2001_DH, CALG_GR3411, fox, ""},
      {PROV_GOST_2001_DH, CALG_GR3411, std::string(100000, 'a'), ""},
  };
  for (const Row& r : rows) {
    // Cut to 20 characters to keep the long input out of the failure message.
    SCOPED_TRACE(r.data.substr(0, 20));
    std::string expected = r.hex.empty() ? NettleGost94(root_, r.data) : r.hex;
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Hex(HashThrough(r.type, r.alg, r.data, 65536)), expected);
    EXPECT_EQ(Hex(HashThrough(r.type, r.alg, r.data, 7)), expected);  // any chunking
  }
  // Holds the outside program to a fixed answer as well, so that a nettle-hash using other
  // parameters is noticed.
  EXPECT_EQ(NettleGost94(root_, ""), "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");
}

// Follows one hash through its states: open for data, copied halfway, finished by reading its
// value, and closed to further data.
TEST_F(CspTest, HashObjectStatesAndParameters) {
  HCRYPTPROV h = 0;
  ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
  HCRYPTHASH hash = 0, copy = 0;
  // SHA-1 is known to the library but is not among the algorithms of this GOST provider.
  EXPECT_EQ(FailureOf([&] { return CryptCreateHash(h, CALG_SHA1, 0, 0, &hash); }), static_cast<DWORD>(NTE_BAD_ALGID));
  ASSERT_TRUE(CryptCreateHash(h, CALG_GR3411_2012_256, 0, 0, &hash));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("ab"), 2, 0));
  // The copy starts from the state after "ab" and then goes its own way: it ends as the hash of
  // "abc", while the original stays that of "ab".
  ASSERT_TRUE(CryptDuplicateHash(hash, nullptr, 0, &copy));
  ASSERT_TRUE(CryptHashData(copy, reinterpret_cast<const BYTE*>("c"), 1, 0));
  DWORD alg = 0, size = 0, cb = sizeof(DWORD);
  ASSERT_TRUE(CryptGetHashParam(hash, HP_ALGID, reinterpret_cast<BYTE*>(&alg), &cb, 0));
  ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &cb, 0));
  EXPECT_EQ(alg, CALG_GR3411_2012_256);
  EXPECT_EQ(size, 32u);
  std::vector<BYTE> v(32), c(32);
  // One byte short of the 32-byte digest.
  BYTE small[31];
  cb = sizeof small;
  // A buffer that is too small must not spoil the hash: the next read still has to give the right
  // value. It also sets cb to 32, which the following calls use as their buffer size.
  EXPECT_EQ(FailureOf([&] { return CryptGetHashParam(hash, HP_HASHVAL, small, &cb, 0); }), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 32u);
  ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, v.data(), &cb, 0));
  ASSERT_TRUE(CryptGetHashParam(copy, HP_HASHVAL, c.data(), &cb, 0));
  EXPECT_EQ(v, HashThrough(PROV_GOST_2012_256, CALG_GR3411_2012_256, "ab", 1));
  EXPECT_EQ(c, HashThrough(PROV_GOST_2012_256, CALG_GR3411_2012_256, "abc", 1));
  // Reading the value finished the hash. More data is refused with a state error, which differs
  // from the code for an unknown handle in the next check.
  EXPECT_EQ(FailureOf([&] { return CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0); }),
            static_cast<DWORD>(NTE_BAD_HASH_STATE));
  EXPECT_EQ(FailureOf([&] { return CryptHashData(0x42, reinterpret_cast<const BYTE*>("x"), 1, 0); }),
            static_cast<DWORD>(NTE_BAD_HASH));
  // A finished hash duplicates with its value.
  HCRYPTHASH again = 0;
  ASSERT_TRUE(CryptDuplicateHash(hash, nullptr, 0, &again));
  std::vector<BYTE> a(32);
  cb = 32;
  ASSERT_TRUE(CryptGetHashParam(again, HP_HASHVAL, a.data(), &cb, 0));
  EXPECT_EQ(a, v);
  CryptDestroyHash(again);
  CryptDestroyHash(hash);
  CryptDestroyHash(copy);

  // Certificate hashing: SHA-1 by default, the size protocol.
  const std::vector<BYTE> der = Bytes("abc");
  cb = 0;
  // Provider 0 is accepted, so a certificate can be hashed without a context, and algorithm 0
  // selects the default.
  ASSERT_TRUE(CryptHashCertificate(0, 0, 0, der.data(), 3, nullptr, &cb));
  EXPECT_EQ(cb, 20u);
  std::vector<BYTE> sha1(cb);
  ASSERT_TRUE(CryptHashCertificate(0, 0, 0, der.data(), 3, sha1.data(), &cb));
  EXPECT_EQ(Hex(sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
  cb = 32;
  std::vector<BYTE> g(32);
  // A null pointer is fine with length 0. The result is the digest of empty input, the same value
  // the nettle-hash check expects.
  ASSERT_TRUE(CryptHashCertificate(0, CALG_GR3411, 0, nullptr, 0, g.data(), &cb));
  EXPECT_EQ(Hex(g), "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");
  // A signature algorithm cannot be used as a hash.
  EXPECT_EQ(FailureOf([&] { return CryptHashCertificate(0, CALG_RSA_SIGN, 0, der.data(), 3, g.data(), &cb); }),
            static_cast<DWORD>(NTE_BAD_ALGID));
  CryptReleaseContext(h, 0);
}

TEST_F(CspTest, OidInformationTableLinksAlgorithmsAndOids) {
  // A lookup that finds nothing becomes an empty string, so it shows up as a mismatch and not as a
  // null dereference.
  auto oidOf = [](DWORD keyType, const void* key, DWORD group) -> std::string {
    PCCRYPT_OID_INFO i = CryptFindOIDInfo(keyType, key, group);
    return i ? i->pszOID : "";
  };
  ALG_ID a = CALG_GR3411;
  EXPECT_EQ(oidOf(CRYPT_OID_INFO_ALGID_KEY, &a, CRYPT_HASH_ALG_OID_GROUP_ID), "1.2.643.2.2.9");
  a = CALG_RSA_KEYX;
  EXPECT_EQ(oidOf(CRYPT_OID_INFO_ALGID_KEY, &a, CRYPT_PUBKEY_ALG_OID_GROUP_ID), "1.2.840.113549.1.1.1");
  a = CALG_AES_256;
  EXPECT_EQ(oidOf(CRYPT_OID_INFO_ALGID_KEY, &a, CRYPT_ENCRYPT_ALG_OID_GROUP_ID), "2.16.840.1.101.3.4.1.42");
  // A signature is looked up by a pair, the hash first and the public-key algorithm second.
  const ALG_ID gost[2] = {CALG_GR3411, CALG_GR3410EL};
  EXPECT_EQ(oidOf(CRYPT_OID_INFO_SIGN_KEY, gost, CRYPT_SIGN_ALG_OID_GROUP_ID), "1.2.643.2.2.3");
  const ALG_ID rsa[2] = {CALG_SHA_256, CALG_RSA_SIGN};
  EXPECT_EQ(oidOf(CRYPT_OID_INFO_SIGN_KEY, rsa, CRYPT_SIGN_ALG_OID_GROUP_ID), "1.2.840.113549.1.1.11");
  // Group 0 searches all groups. The same OID asked for within the signature group must not be
  // found, as the entry belongs to the hashes.
  PCCRYPT_OID_INFO i = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.643.7.1.1.2.2", 0);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->Algid, CALG_GR3411_2012_256);
  EXPECT_EQ(i->dwGroupId, CRYPT_HASH_ALG_OID_GROUP_ID);
  EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.643.7.1.1.2.2", CRYPT_SIGN_ALG_OID_GROUP_ID), nullptr);
  EXPECT_EQ(oidOf(CRYPT_OID_INFO_NAME_KEY, u"SHA256", 0), "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(CertOIDToAlgId("1.2.643.2.2.3"), CALG_GR3411);  // a signature OID gives its hash
  // A public-key OID maps to the key algorithm itself, and an unknown OID to 0.
  EXPECT_EQ(CertOIDToAlgId("1.2.643.2.2.19"), CALG_GR3410EL);
  EXPECT_EQ(CertOIDToAlgId("1.2.3"), 0u);
  EXPECT_STREQ(CertAlgIdToOID(CALG_SHA1), "1.3.14.3.2.26");
  EXPECT_STREQ(CertAlgIdToOID(CALG_GR3411_2012_512), "1.2.643.7.1.1.2.3");
  // MD5 has no entry here, and the answer for that is a null pointer, not an empty string.
  EXPECT_EQ(CertAlgIdToOID(CALG_MD5), nullptr);

  // The enumeration takes a plain function pointer, so the callback is static and reaches its
  // collector through the untyped argument.
  struct Collect {
    std::vector<std::string> oids;
    static BOOL Cb(PCCRYPT_OID_INFO info, void* arg) {
      auto* self = static_cast<Collect*>(arg);
      self->oids.push_back(info->pszOID);
      // A signature entry names its public-key algorithm in its extra information.
      if (info->dwGroupId == CRYPT_SIGN_ALG_OID_GROUP_ID) {
        EXPECT_GE(info->ExtraInfo.cbData, 4u);
        EXPECT_EQ(GET_ALG_CLASS(*reinterpret_cast<const DWORD*>(info->ExtraInfo.pbData)), ALG_CLASS_SIGNATURE);
      }
      // Returning false stops the enumeration. The limit is far above the 4 and 7 entries
      // expected, so it cuts nothing off and only ends a list that would not stop.
      return self->oids.size() < 100;
    }
  } pub, sig;
  EXPECT_TRUE(CryptEnumOIDInfo(CRYPT_PUBKEY_ALG_OID_GROUP_ID, 0, &pub, Collect::Cb));
  // For public keys both content and order are fixed, while for signatures only the number of
  // entries is checked.
  EXPECT_EQ(pub.oids, (std::vector<std::string>{"1.2.840.113549.1.1.1", "1.2.643.2.2.19", "1.2.643.7.1.1.1.1",
                                                "1.2.643.7.1.1.1.2"}));
  EXPECT_TRUE(CryptEnumOIDInfo(CRYPT_SIGN_ALG_OID_GROUP_ID, 0, &sig, Collect::Cb));
  EXPECT_EQ(sig.oids.size(), 7u);
}

}  // namespace
