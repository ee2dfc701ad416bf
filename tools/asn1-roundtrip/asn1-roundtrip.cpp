// asn1-roundtrip TYPE PATH...: decodes every file given (DER, or PEM/Base64 text; a folder means
// every file in it; of a PEM file, the first block whose label names TYPE, such as the certificate
// after a private key) as the generated type TYPE, encodes the value again as DER and reports per
// file "identical", "different" (the new encoding differs from the DER input) or
// "failed <status>" with the error stack, then "N identical, N different, N failed".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/modules/support/asn1object.h"
#include "asn1/runtime/asn1rt.h"
#include "platform/base/pem.h"
#include "platform/base/textkind.h"

namespace {

namespace fs = std::filesystem;
using asn1data::eng::ControlEntry;

// The PEM labels that hold a value of a type, the programs' own where they read the type (a
// message's, a certificate's, a CRL's); a type not listed here takes the first block.
bool TimeStampTokenLabel(std::string_view label) {
  return label == "TIME STAMP TOKEN" || platform::pem::MessageLabel(label);
}
struct PemLabels {
  const char* type;
  platform::pem::Labels labels;
};
const PemLabels kPemLabels[] = {
    {"Certificate", platform::pem::CertificateLabel},
    {"CertificateList", platform::pem::CrlLabel},
    {"ContentInfo", platform::pem::MessageLabel},
    {"TimeStampToken", TimeStampTokenLabel},
    {"CertificationRequest", [](std::string_view l) { return l == "CERTIFICATE REQUEST" || l == "NEW CERTIFICATE REQUEST"; }},
    {"OCSPResponse", [](std::string_view l) { return l == "OCSP RESPONSE"; }},
    {"TimeStampReq", [](std::string_view l) { return l == "TIME STAMP REQUEST"; }},
    {"TimeStampResp", [](std::string_view l) { return l == "TIME STAMP RESPONSE"; }},
    {"SubjectPublicKeyInfo", [](std::string_view l) { return l == "PUBLIC KEY"; }},
    {"AttributeCertificate", [](std::string_view l) { return l == "ATTRIBUTE CERTIFICATE"; }},
};

// The labels a type's block may have; a type not listed takes any.
platform::pem::Labels labelsOf(const std::string& type) {
  for (const PemLabels& entry : kPemLabels)
    if (type == entry.type) return entry.labels;
  return platform::pem::AnyLabel;
}

// The DER bytes of a file as every program reads it: the file itself when it is one DER element,
// else its first PEM block labelled for the type, else bare Base64. Bytes with no such block are
// decoded as they are, so that the decoder tells why they are no value of the type (DER cut
// short, another type); false (and why) for armour or Base64 that breaks the rules.
bool toDer(const std::string& type, const std::vector<uint8_t>& raw, std::vector<uint8_t>* der, const char** why) {
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  platform::pem::Failure failure = platform::pem::Failure::kNone;
  if (platform::pem::Tell(text) == platform::pem::Kind::kDer ||
      (!platform::pem::Decode(text, labelsOf(type), platform::pem::TextKind(text), der, &failure) &&
       failure == platform::pem::Failure::kNoStartLine)) {
    *der = raw;
    return true;
  }
  if (failure == platform::pem::Failure::kNone) return true;
  *why = failure == platform::pem::Failure::kBadEndLine ? "PEM without its END line, or a blank line inside"
                                                        : "Base64 that breaks the rules";
  return false;
}

struct Tally {
  int identical = 0, different = 0, failed = 0;
};

std::string errorStack(ASN1MessageBuffer& buffer) {
  char text[2048];
  rtErrFormat(&buffer.getErrorInfo(), text, sizeof text);
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// Decodes into (or encodes from) record through a control of the type bound to buffer.
int runControl(const ControlEntry* type, ASN1MessageBuffer& buffer, void* record, bool encode) {
  void* memory = rtxMemAlloc(buffer.getContext(), type->controlSize);
  if (!memory) return ASN_E_NO_MEM;
  ASN1CType* control = type->make(memory, buffer, record);
  int stat = encode ? control->Encode(buffer) : control->Decode(buffer);
  control->~ASN1CType();
  return stat;
}

// Message buffers hold lengths of 31 bits: a larger file is refused before it is read, and any
// other kind of file (a pipe, a FIFO, /dev/zero) is refused once it has given more than that.
constexpr uint64_t kBufferLimit = 0x7FFFFFFF;

// The limit of one file: SIGMORA_ROUNDTRIP_MAX_BYTES may set a lower one (the tests do, to see a
// stream cut quickly), a whole number of bytes from 1 to below the buffers' limit. False for any
// other value, the empty one included, so that a mistyped limit is not quietly the default.
bool ReadSizeLimit(uint64_t* limit) {
  *limit = kBufferLimit;
  const char* text = std::getenv("SIGMORA_ROUNDTRIP_MAX_BYTES");
  if (text == nullptr) return true;
  uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || v >= kBufferLimit) return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (*text == '\0' || v == 0 || v >= kBufferLimit) return false;
  *limit = v;
  return true;
}

void roundTrip(const ControlEntry* type, const std::string& name, uint64_t limit, Tally& tally) {
  const std::string largerThan = limit == kBufferLimit ? "2 GiB" : std::to_string(limit) + " bytes";
  std::error_code sizeError;
  const auto size = std::filesystem::file_size(name, sizeError);
  if (!sizeError && size > limit) {
    std::printf("%s: failed %d (the file is larger than %s)\n", name.c_str(), ASN_E_FILE_READ, largerThan.c_str());
    ++tally.failed;
    return;
  }
  std::ifstream in(name, std::ios::binary);
  std::vector<uint8_t> raw;
  bool tooLarge = false;
  try {
    char piece[65536];
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
      const auto got = static_cast<size_t>(in.gcount());
      if (raw.size() + got > limit) {
        tooLarge = true;
        break;
      }
      raw.insert(raw.end(), piece, piece + got);
      if (got < sizeof piece) break;
    }
  } catch (const std::bad_alloc&) {
    std::printf("%s: failed %d (out of memory)\n", name.c_str(), ASN_E_NO_MEM);
    ++tally.failed;
    return;
  }
  if (tooLarge) {
    std::printf("%s: failed %d (the file is larger than %s)\n", name.c_str(), ASN_E_FILE_READ, largerThan.c_str());
    ++tally.failed;
    return;
  }
  if (!in.good() && !in.eof()) {
    std::printf("%s: failed %d (cannot read the file)\n", name.c_str(), ASN_E_FILE_READ);
    ++tally.failed;
    return;
  }
  std::vector<uint8_t> der;
  const char* why = "";
  if (!toDer(type->name, raw, &der, &why)) {
    std::printf("%s: failed %d (%s)\n", name.c_str(), ASN_E_INV_BASE64, why);
    ++tally.failed;
    return;
  }
  try {
    ASN1BERDecodeBuffer decodeBuffer(der.data(), static_cast<uint32_t>(der.size()));
    void* record = rtxMemAllocZ(decodeBuffer.getContext(),
                                type->desc->recordSize ? type->desc->recordSize : 1);
    int stat = record ? runControl(type, decodeBuffer, record, false) : ASN_E_NO_MEM;
    if (stat < 0) {
      std::printf("%s: failed %d %s\n", name.c_str(), stat, errorStack(decodeBuffer).c_str());
      ++tally.failed;
      return;
    }
    ASN1BEREncodeBuffer encodeBuffer;
    int len = runControl(type, encodeBuffer, record, true);
    if (len < 0) {
      std::printf("%s: failed %d %s\n", name.c_str(), len, errorStack(encodeBuffer).c_str());
      ++tally.failed;
      return;
    }
    const uint8_t* out = encodeBuffer.getMsgPtr();
    bool same = static_cast<size_t>(len) == der.size() && std::memcmp(out, der.data(), der.size()) == 0;
    std::printf("%s: %s\n", name.c_str(), same ? "identical" : "different");
    ++(same ? tally.identical : tally.different);
  } catch (const ASN1RTLException& e) {
    std::printf("%s: failed %d\n", name.c_str(), e.getStatus());
    ++tally.failed;
  } catch (const std::exception& e) {
    std::printf("%s: failed %d (%s)\n", name.c_str(), ASN_E_NO_MEM, e.what());
    ++tally.failed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: asn1-roundtrip TYPE PATH...\ntypes:");
    for (const ControlEntry* const* e = asn1data::controlTable(); *e; ++e) {
      std::fprintf(stderr, " %s", (*e)->name);
    }
    std::fprintf(stderr, "\n");
    return 2;
  }
  const ControlEntry* type = asn1data::findControl(argv[1]);
  if (!type) {
    std::fprintf(stderr, "asn1-roundtrip: no generated type with a control class is named %s\n", argv[1]);
    return 2;
  }
  uint64_t limit = 0;
  if (!ReadSizeLimit(&limit)) {
    std::fprintf(stderr,
                 "asn1-roundtrip: the value of the environment variable SIGMORA_ROUNDTRIP_MAX_BYTES is refused: it "
                 "takes a whole number of bytes from 1 to %llu\n",
                 static_cast<unsigned long long>(kBufferLimit - 1));
    return 2;
  }
  Tally tally;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      std::vector<std::string> files;
      for (const auto& entry : fs::directory_iterator(argv[i], ec)) {
        if (entry.is_regular_file(ec)) files.push_back(entry.path().string());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) roundTrip(type, f, limit, tally);
    } else {
      roundTrip(type, argv[i], limit, tally);
    }
  }
  std::printf("%d identical, %d different, %d failed\n", tally.identical, tally.different, tally.failed);
  return tally.failed ? 1 : 0;
}
