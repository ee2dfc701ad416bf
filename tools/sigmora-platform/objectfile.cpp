#include "tools/sigmora-platform/objectfile.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "platform/base/pem.h"
#include "platform/base/textkind.h"
#include "tools/sigmora-platform/legacy_read.h"

namespace sigmora_platform {

namespace {

constexpr size_t kPiece = 1 << 16;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The file read from where it stands: DER whole, PEM and bare Base64 (`kind`) through the reader
// up to the block's END line, the bytes into *bytes. `head` is what was read of it already.
bool ReadAs(std::FILE* f, platform::pem::Kind kind, bool crl, std::vector<char>& piece, size_t got,
            std::vector<uint8_t>* bytes, int* readError) {
  platform::pem::Reader reader(crl ? platform::pem::CrlLabel : platform::pem::CertificateLabel, kind);
  bytes->clear();
  for (bool ok = true;;) {
    const std::string_view text(piece.data(), got);
    const bool last = got < piece.size();
    if (kind == platform::pem::Kind::kDer) bytes->insert(bytes->end(), text.begin(), text.end());
    else ok = platform::pem::Append(reader, text, last || reader.closed(), bytes);
    if (!ok) return false;
    if (bytes->size() > kMaxObjectSize) {
      *readError = EFBIG;
      return false;
    }
    if (last || reader.closed()) return true;
    got = std::fread(piece.data(), 1, piece.size(), f);
    if (std::ferror(f)) {
      *readError = errno != 0 ? errno : EIO;
      return false;
    }
  }
}

}  // namespace

bool LoadObject(const std::string& file, bool crl, std::vector<unsigned char>* der, int* readError) {
  *readError = 0;
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(file.c_str(), "rb"));
  if (!f) {
    *readError = errno;
    return false;
  }
  // On the heap: the stack of a run under a small limit has no room for a piece this size.
  std::vector<char> piece(kPiece);
  const size_t got = std::fread(piece.data(), 1, piece.size(), f.get());
  if (std::ferror(f.get())) {
    *readError = errno != 0 ? errno : EIO;
    return false;
  }
  struct stat st {};
  const bool regular = fstat(fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t total = got < piece.size() ? got : regular ? static_cast<uint64_t>(st.st_size) : platform::pem::kUnknownSize;
  using platform::pem::Kind;
  const Kind kind = platform::pem::Tell(std::string_view(piece.data(), got), total);
  if (kind == Kind::kDer && regular && static_cast<uint64_t>(st.st_size) > kMaxObjectSize) {
    *readError = EFBIG;
    return false;
  }
  std::vector<uint8_t> bytes;
  // Letters at the head of a longer file may be text before a BEGIN line: PEM first, and bare
  // Base64 from the start again when the file holds no BEGIN line.
  const bool longer = kind == Kind::kBare && got == piece.size();
  bool read = ReadAs(f.get(), longer ? Kind::kPem : kind, crl, piece, got, &bytes, readError);
  if (!read && longer && *readError == 0 && regular && std::fseek(f.get(), 0, SEEK_SET) == 0) {
    const size_t again = std::fread(piece.data(), 1, piece.size(), f.get());
    read = !std::ferror(f.get()) && ReadAs(f.get(), Kind::kBare, crl, piece, again, &bytes, readError);
  }
  if (!read) return false;
  const unsigned char* p = bytes.data();
  if (crl) {
    X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size()));
    unsigned char* out = nullptr;
    const int n = c ? i2d_X509_CRL(c, &out) : 0;
    if (n > 0) der->assign(out, out + n);
    OPENSSL_free(out);
    X509_CRL_free(c);
  } else {
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    if (x) *der = CertDer(x);
    X509_free(x);
  }
  return !der->empty();
}

}  // namespace sigmora_platform
