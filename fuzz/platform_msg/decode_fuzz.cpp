// A decoding message on untrusted bytes: the input is fed in chunks whose sizes come from the
// input itself, streamed or not, attached or detached; then every parameter is read with the
// size protocol (null, short and exact buffers) and the controls are tried. Every failure must
// be a platform code, never a crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/platform_msg/read_params.h"

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

BOOL Discard(const void*, BYTE*, DWORD, BOOL) { return TRUE; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t chunk = 1 + data[1] % 97;
  data += 2;
  size -= 2;
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &Discard, nullptr};
  const DWORD flags = (mode & 1) ? CMSG_DETACHED_FLAG : 0;
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, flags, 0, 0, nullptr, (mode & 2) ? &stream : nullptr);
  if (!h) std::abort();
  size_t off = 0;
  bool ok = true;
  while (ok) {
    size_t k = size - off < chunk ? size - off : chunk;
    ok = CryptMsgUpdate(h, data + off, static_cast<DWORD>(k), off + k == size) != 0;
    off += k;
    if (off == size) break;
  }
  if (ok && (mode & 1)) {
    static const BYTE detached[] = "detached content";
    CryptMsgUpdate(h, detached, sizeof detached - 1, TRUE);
  }
  msgfuzz::ReadParams(h);
  CryptMsgClose(h);
  return 0;
}
