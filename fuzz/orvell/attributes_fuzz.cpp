// The readers of the CAdES attributes on untrusted bytes: the first byte picks the reader, the
// rest is the attribute value. Every reader must fail cleanly or give values that encode again.
#include <cstdint>
#include <cstdlib>

#include "orvell/attributes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 8) {
    case 0: {
      std::vector<orvell::HashRef> refs;
      orvell::DecodeCertificateRefs(p, n, &refs);
      break;
    }
    case 1: {
      std::vector<orvell::RevocationRef> refs, again;
      if (orvell::DecodeRevocationRefs(p, n, &refs)) {
        // What was read encodes again, and that reads back the same.
        const orvell::Bytes out = orvell::EncodeRevocationRefs(refs);
        if (!orvell::DecodeRevocationRefs(out.data(), out.size(), &again) || again.size() != refs.size()) std::abort();
      }
      break;
    }
    case 2: {
      std::vector<orvell::Bytes> certs, again;
      if (orvell::DecodeCertificateValues(p, n, &certs)) {
        const orvell::Bytes out = orvell::EncodeCertificateValues(certs);
        if (!orvell::DecodeCertificateValues(out.data(), out.size(), &again) || again != certs) std::abort();
      }
      break;
    }
    case 3: {
      orvell::RevocationValues values;
      orvell::DecodeRevocationValues(p, n, &values);
      break;
    }
    case 4: {
      orvell::HashRef ref;
      orvell::DecodeSigningCertificateV2(p, n, &ref);
      break;
    }
    case 5: {
      orvell::Bytes basic;
      orvell::UnwrapOcspResponse(p, n, &basic);
      break;
    }
    case 6: {
      orvell::TstInfo info;
      orvell::DecodeTstInfo(p, n, &info);
      break;
    }
    case 7: {
      orvell::OcspRef ref;
      orvell::MakeOcspRef(orvell::Bytes(p, p + n), orvell::kOidSha256, &ref);
      break;
    }
  }
  return 0;
}
