/*
 * Asks a time-stamp server for a token over some bytes, and checks such tokens. RequestStamp takes
 * the token out of the response and puts it through CheckStamp before it reports success.
 * CheckStamp verifies the token's signature, compares its imprint with the data and then builds
 * the signer's path at the stamped time. ATL exceptions raised on the way become a false result.
 */
#include "orvell/stamps.h"

#include <cstdio>

#include "core/AtlException.h"
#include "orvell/paths.h"
#include "pki/TimeStampClient.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/cert/der.h"

namespace orvell {

using Tessaviro::PKI::CTimeStampClient;
using Tessaviro::PKI::CTimeStampResponse;

namespace {

std::string CodeText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The first call, with no buffer, only asks for the size; the token is then cut to the length the
// second call reports.
Bytes Token(const CTimeStampResponse& stamp) {
  DWORD size = 0;
  stamp.GetEncodedToken(nullptr, &size);
  Bytes token(size);
  stamp.GetEncodedToken(token.data(), &size);
  token.resize(size);
  return token;
}

}  // namespace

bool RequestStamp(const std::string& url, const Bytes& data, Bytes* token, std::string* why) {
  try {
    CTimeStampClient client;
    client.SetUrl(url.c_str());
    client.SetCertReq(true);
    client.SetHashAlgOid(kOidSha256);
    client.HashData(data.data(), static_cast<DWORD>(data.size()));
    // The client checks status, imprint and nonce; the signature and the authority's path are
    // checked below as for any stamp a signature carries.
    const CTimeStampResponse& stamp = client.GetStamp(false);
    // Status 0 is granted and 1 is granted with modifications; higher values carry no grant.
    if (stamp.GetStatus() > 1) throw ATL::CAtlException(Tessaviro::PKI::TSP_E_NOT_GRANTED);
    *token = Token(stamp);
    time_t when = 0;
    DWORD unchecked = 0;
    // A nonzero `unchecked` means the roots could not be read, so that code is reported instead of
    // a bad message. By now *token is filled, so callers must go by the return value.
    if (!CheckStamp(*token, data, &when, nullptr, &unchecked))
      throw ATL::CAtlException(unchecked != 0 ? static_cast<HRESULT>(unchecked) : CRYPT_E_BAD_MSG);
    return true;
  } catch (const ATL::CAtlException& e) {
    *why = url + " gave no usable time stamp (" + CodeText(e.m_hr) + ")";
    SetLastError(static_cast<DWORD>(e.m_hr));
    return false;
  }
}

bool CheckStamp(const Bytes& token, const Bytes& data, time_t* genTime, Bytes* nonce, DWORD* unchecked) {
  if (unchecked != nullptr) *unchecked = 0;
  try {
    CTimeStampResponse stamp;
    stamp.Parse(token.data(), static_cast<DWORD>(token.size()), nullptr);
    // The authority's path at the stamp's time, to a trusted root, with the token's certificates.
    if (stamp.VerifySignature() != S_OK) return false;
    PCCERT_CONTEXT tsa = stamp.GetSignerCertificate();  // the stamp's, valid until it changes
    if (tsa == nullptr) return false;
    const Bytes tsaDer(tsa->pbCertEncoded, tsa->pbCertEncoded + tsa->cbCertEncoded);
    DWORD size = 0;
    stamp.GetHashedMessage(nullptr, &size);
    Bytes hashed(size), hash;
    stamp.GetHashedMessage(hashed.data(), &size);
    hashed.resize(size);
    // The data is hashed with the algorithm the token names, which need not be SHA-256.
    if (!Digest(stamp.GetHashOid(), data, &hash) || hash != hashed) return false;
    FILETIME ft{};
    stamp.GetGenTime().ToFileTime(ft);
    *genTime = static_cast<time_t>(platform::cert::FileTimeToUnix(ft));
    std::vector<Bytes> pool, path;
    // Each call frees the context passed to it, so the certificate's bytes are copied out before
    // the next step.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(stamp.GetStore(), c)) != nullptr;)
      pool.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    int error = 0;
    // The path is judged at the stamp's time, so *genTime has to be set first and may be set even
    // when the result is false.
    if (!BuildPath(tsaDer, pool, *genTime, &path, &error, unchecked)) return false;
    if (nonce != nullptr) nonce->assign(stamp.GetNonce().pbData(), stamp.GetNonce().pbData() + stamp.GetNonce().cbData());
    return true;
  } catch (const ATL::CAtlException&) {
    return false;
  }
}

}  // namespace orvell
