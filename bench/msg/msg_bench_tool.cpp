// The message engine as one process per operation, for the side-by-side benchmark: streams a file
// through the message functions in 64 KiB chunks exactly as the program's commands do.
//   sign IN OUT SIGNER...              attached, indefinite length; SIGNER = provtype:container:cert.der:hashoid
//   verify IN CERT.der...              attached; the content goes nowhere, signer i is checked with CERT i
//   encrypt IN OUT ALGOID CERT.der     enveloped for one recipient
//   decrypt IN OUT PROVTYPE CONTAINER  with the container's exchange key, recipient 0
//   cipher-encrypt IN OUT ALGOID       the content cipher alone, fresh key
//   cipher-decrypt IN OUT ALGID.hex KEY.hex   the content cipher alone
//   --peak FILE PROGRAM ARGS...        runs PROGRAM, writes its peak resident KiB to FILE
// Exit status 0 on success; the failing step and its code on stderr otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/processes.h"
#include "platform/base/lasterror.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/msg/envelope_crypto.h"
#include "platform/msg/wincrypt_msg.h"

namespace {

// Both encodings go into each open call and certificate load: X.509 for certificates, PKCS #7 for
// messages.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr size_t kChunk = 65536;

// Returns 1 so that callers can write `return Failed(step)`. GetLastError is read here, so nothing
// that may set it should come between the failing call and this one. The benchmark's LastError
// shows the last non-empty line of stderr, so the step and its code stay together on one line.
int Failed(const char* step) {
  std::fprintf(stderr, "%s failed: 0x%08X\n", step, static_cast<unsigned>(GetLastError()));
  return 1;
}

// A file that cannot be opened gives an empty vector, not an error; callers check the certificate
// made from the bytes instead.
std::vector<BYTE> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Takes two digits at a time, so "301d" gives 0x30, 0x1d. Writing the bound as i + 1 < size keeps
// an empty string from wrapping around.
std::vector<BYTE> FromHex(const std::string& s) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

struct FileCloser {
  // The result of fclose is dropped here, which is why the writing operations call fflush
  // themselves before they report success.
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

Cert LoadCert(const std::string& path) {
  std::vector<BYTE> der = ReadAll(path);
  return Cert(CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size())));
}

// HCRYPTMSG is a plain void pointer, hence unique_ptr<void>. In the functions below the message is
// declared after the files, so on an early return it is closed before the FILE that its callback
// writes to.
struct MsgClose {
  void operator()(HCRYPTMSG m) const { CryptMsgClose(m); }
};
using Msg = std::unique_ptr<void, MsgClose>;

// Stream callback of all four message operations. `arg` is the output FILE, or null in Verify,
// where the content is dropped and reported as written. An empty block succeeds without a write; a
// short write returns FALSE to the engine. The final flag is ignored because the callers flush the
// file.
BOOL WriteOut(const void* arg, BYTE* data, DWORD n, BOOL) {
  FILE* f = static_cast<FILE*>(const_cast<void*>(arg));
  return !f || n == 0 || std::fwrite(data, 1, n, f) == n;
}

// Feeds the file to the message in chunks; `afterEach` runs after every update.
template <typename F>
bool Pump(HCRYPTMSG msg, FILE* in, F afterEach) {
  std::vector<BYTE> buf(kChunk);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), in);
    // A short read marks the end. 100000 bytes go in as 65536 and then 34464 with the final flag;
    // 131072 bytes go in as two full chunks and then an empty final update, so the message is
    // finished in both cases.
    bool last = n < buf.size();
    // Checked before the update, because a read error also gives a short count and would otherwise
    // finish the message over truncated content.
    if (last && std::ferror(in)) return false;
    if (!CryptMsgUpdate(msg, buf.data(), static_cast<DWORD>(n), last)) return false;
    if (!afterEach()) return false;
    if (last) return true;
  }
}

int Sign(const char* inPath, const char* outPath, int count, char** specs) {
  struct Signer {
    HCRYPTPROV prov = 0;
    Cert cert;
    std::string oid;
    std::vector<BYTE> der;
  };
  // Sized once and not grown afterwards: infos and certs keep raw pointers into these elements
  // (oid, der, the certificate's info), which a reallocation could leave dangling.
  std::vector<Signer> signers(static_cast<size_t>(count));
  std::vector<CMSG_SIGNER_ENCODE_INFO> infos(signers.size());
  std::vector<CERT_BLOB> certs;
  for (size_t i = 0; i < signers.size(); ++i) {
    std::string spec = specs[i];
    // For "24:rsa:rsa-sign.der:OID" the colons are at 2, 6 and 19, giving provider type 24,
    // container "rsa", file "rsa-sign.der" and the rest as the hash OID.
    size_t a = spec.find(':'), b = spec.find(':', a + 1), c = spec.find(':', b + 1);
    if (c == std::string::npos) return Failed("signer spec");
    Signer& s = signers[i];
    DWORD type = static_cast<DWORD>(std::stoul(spec.substr(0, a)));
    // CRYPT_SILENT keeps the provider from showing any prompt, so an unattended run fails instead
    // of waiting.
    if (!CryptAcquireContextA(&s.prov, spec.substr(a + 1, b - a - 1).c_str(), nullptr, type, CRYPT_SILENT)) {
      return Failed("CryptAcquireContext");
    }
    s.der = ReadAll(spec.substr(b + 1, c - b - 1));
    s.cert.reset(CertCreateCertificateContext(kEnc, s.der.data(), static_cast<DWORD>(s.der.size())));
    if (!s.cert) return Failed("signer certificate");
    s.oid = spec.substr(c + 1);
    CMSG_SIGNER_ENCODE_INFO& info = infos[i];
    info = CMSG_SIGNER_ENCODE_INFO{};
    info.cbSize = CMSG_SIGNER_ENCODE_INFO_BASE_SIZE;
    info.pCertInfo = s.cert->pCertInfo;
    info.hCryptProv = s.prov;
    info.dwKeySpec = AT_SIGNATURE;
    info.HashAlgorithm.pszObjId = s.oid.data();
    // A certificate shared by several signers is embedded once, compared by its DER bytes. The
    // three-signer benchmark uses the RSA certificate twice and the GOST one once: three infos,
    // two certificates.
    bool seen = false;
    for (size_t j = 0; j < i; ++j) seen = seen || signers[j].der == s.der;
    if (!seen) certs.push_back(CERT_BLOB{static_cast<DWORD>(s.der.size()), s.der.data()});
  }
  CMSG_SIGNED_ENCODE_INFO signedInfo{};
  signedInfo.cbSize = sizeof signedInfo;
  signedInfo.cSigners = static_cast<DWORD>(infos.size());
  signedInfo.rgSigners = infos.data();
  signedInfo.cCertEncoded = static_cast<DWORD>(certs.size());
  signedInfo.rgCertEncoded = certs.data();
  File in(std::fopen(inPath, "rb")), out(std::fopen(outPath, "wb"));
  if (!in || !out) return Failed("open files");
  // The indefinite length lets encoding start without knowing the file's size.
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, WriteOut, out.get()};
  Msg msg(CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &signedInfo, nullptr, &stream));
  if (!msg) return Failed("CryptMsgOpenToEncode");
  if (!Pump(msg.get(), in.get(), [] { return true; })) return Failed("CryptMsgUpdate");
  // The message was opened with the signers' provider handles, so it is closed before they are
  // released.
  msg.reset();
  for (Signer& s : signers) CryptReleaseContext(s.prov, 0);
  // Output still in the stdio buffer may fail to reach the disk, so success is reported after the
  // flush.
  return std::fflush(out.get()) == 0 ? 0 : Failed("write");
}

int Verify(const char* inPath, int count, char** certPaths) {
  File in(std::fopen(inPath, "rb"));
  if (!in) return Failed("open file");
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, WriteOut, nullptr};
  Msg msg(CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &stream));
  if (!msg) return Failed("CryptMsgOpenToDecode");
  if (!Pump(msg.get(), in.get(), [] { return true; })) return Failed("CryptMsgUpdate");
  // Signatures can be checked only once the whole content has been hashed, hence after Pump. Index
  // i picks both the signer and the certificate, so certificates must be given in the message's
  // signer order.
  for (int i = 0; i < count; ++i) {
    Cert cert = LoadCert(certPaths[i]);
    if (!cert) return Failed("signer certificate");
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{sizeof para, 0, static_cast<DWORD>(i), CMSG_VERIFY_SIGNER_CERT,
                                           const_cast<CERT_CONTEXT*>(cert.get())};
    if (!CryptMsgControl(msg.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para)) return Failed("verify");
  }
  return 0;
}

int Encrypt(const char* inPath, const char* outPath, const char* oid, const char* certPath) {
  Cert cert = LoadCert(certPath);
  if (!cert) return Failed("recipient certificate");
  // Points into `cert`, which therefore has to outlive the opening of the message.
  PCERT_INFO recipients[] = {cert->pCertInfo};
  CMSG_ENVELOPED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(oid);
  info.cRecipients = 1;
  info.rgpRecipients = recipients;
  File in(std::fopen(inPath, "rb")), out(std::fopen(outPath, "wb"));
  if (!in || !out) return Failed("open files");
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, WriteOut, out.get()};
  Msg msg(CryptMsgOpenToEncode(kEnc, 0, CMSG_ENVELOPED, &info, nullptr, &stream));
  if (!msg) return Failed("CryptMsgOpenToEncode");
  if (!Pump(msg.get(), in.get(), [] { return true; })) return Failed("CryptMsgUpdate");
  msg.reset();
  return std::fflush(out.get()) == 0 ? 0 : Failed("write");
}

int Decrypt(const char* inPath, const char* outPath, DWORD type, const char* container) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container, nullptr, type, CRYPT_SILENT)) return Failed("CryptAcquireContext");
  File in(std::fopen(inPath, "rb")), out(std::fopen(outPath, "wb"));
  if (!in || !out) return Failed("open files");
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, WriteOut, out.get()};
  Msg msg(CryptMsgOpenToDecode(kEnc, 0, 0, prov, nullptr, &stream));
  if (!msg) return Failed("CryptMsgOpenToDecode");
  // The decryption key can be set up only after the envelope's header has been parsed, and how
  // many chunks that takes is not known beforehand. The callback therefore tries after each update
  // until it succeeds once, then does nothing. A message under 64 KiB arrives in a single final
  // update, and the callback still runs after that one.
  bool started = false;
  const char* step = "CryptMsgUpdate";
  bool ok = Pump(msg.get(), in.get(), [&] {
    if (started) return true;
    DWORD cb = 0;
    if (!CryptMsgGetParam(msg.get(), CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &cb)) {
      step = "CMSG_ENVELOPE_ALGORITHM_PARAM";
      // Not ready yet means the header is incomplete, so Pump goes on feeding; any other code
      // stops it.
      return GetLastError() == static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY);
    }
    CMSG_CTRL_DECRYPT_PARA para{sizeof para, prov, AT_KEYEXCHANGE, 0};
    step = "CMSG_CTRL_DECRYPT";
    started = CryptMsgControl(msg.get(), 0, CMSG_CTRL_DECRYPT, &para) != FALSE;
    return started;
  });
  if (!ok) return Failed(step);
  // The input ended without the envelope's algorithm ever becoming available.
  if (!started) return Failed("no envelope");
  msg.reset();
  CryptReleaseContext(prov, 0);
  return std::fflush(out.get()) == 0 ? 0 : Failed("write");
}

int RunCipher(platform::msg::ContentCipher& cipher, const char* inPath, const char* outPath) {
  File in(std::fopen(inPath, "rb")), out(std::fopen(outPath, "wb"));
  if (!in || !out) return Failed("open files");
  std::vector<BYTE> buf(kChunk), result;
  // Room for a full chunk and some extra, so that output slightly longer than its input does not
  // reallocate inside the timed loop.
  result.reserve(kChunk + 64);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
    result.clear();
    if (!cipher.Update(buf.data(), n, &result)) return Failed("Update");
    if (n < buf.size()) {
      if (std::ferror(in.get())) return Failed("read");
      // `result` is not cleared between Update and Final, so the single write below covers what
      // both leave in it. With an input of exactly 65536 bytes, this is reached on a second pass
      // whose Update gets zero bytes.
      if (!cipher.Final(&result)) return Failed("Final");
    }
    if (!result.empty() && std::fwrite(result.data(), 1, result.size(), out.get()) != result.size()) return Failed("write");
    if (n < buf.size()) break;
  }
  return std::fflush(out.get()) == 0 ? 0 : Failed("write");
}

}  // namespace

int main(int argc, char** argv) {
  std::string op = argc > 1 ? argv[1] : "";
  // argv + 3 is the measured program with its own arguments, still ended by argv's null pointer.
  if (op == "--peak" && argc > 3) return benchsupport::RunMeasured(argv[2], argv + 3);
  // At least one signer is required: with argc 5 the count is 1.
  if (op == "sign" && argc > 4) return Sign(argv[2], argv[3], argc - 4, argv + 4);
  if (op == "verify" && argc > 3) return Verify(argv[2], argc - 3, argv + 3);
  if (op == "encrypt" && argc == 6) return Encrypt(argv[2], argv[3], argv[4], argv[5]);
  if (op == "decrypt" && argc == 6) return Decrypt(argv[2], argv[3], static_cast<DWORD>(std::atoi(argv[4])), argv[5]);
  if (op == "cipher-encrypt" && argc == 5) {
    auto c = platform::msg::ContentCipher::NewForEncrypt(argv[4], nullptr);
    return c ? RunCipher(*c, argv[2], argv[3]) : Failed("NewForEncrypt");
  }
  if (op == "cipher-decrypt" && argc == 6) {
    // The first argument is a whole DER AlgorithmIdentifier, which carries the IV, unlike the bare
    // OID that cipher-encrypt takes.
    std::vector<BYTE> alg = FromHex(argv[4]), key = FromHex(argv[5]);
    auto c = platform::msg::ContentCipher::NewForDecrypt(alg.data(), alg.size(), key.data(), key.size());
    return c ? RunCipher(*c, argv[2], argv[3]) : Failed("NewForDecrypt");
  }
  std::fprintf(stderr, "usage: see the head of msg_bench_tool.cpp\n");
  // Status 2 tells a bad command line from an operation that failed, which gives 1.
  return 2;
}
