// Test fixtures of the certificate and CRL codecs: certificates and CRLs made with the openssl
// command in a temporary folder, DER/PEM reading, BER re-shaping, and decode/encode helpers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asn1/runtime/asn1rt.h"
#include "asn1data/PKIX1Explicit88.h"
#include "tests/support/temp_home.h"

namespace asn1test {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// A file that cannot be opened gives empty bytes and no error, so callers check for emptiness or
// let the decoding fail.
inline Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces a file that is already there. Nothing is reported on failure; the command that reads
// the file next would show it.
inline void writeFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The first PEM block of a file as DER (empty when there is none).
inline Bytes pemToDer(const Bytes& pem) {
  std::string text(pem.begin(), pem.end());
  size_t begin = text.find("-----BEGIN");
  size_t body = text.find('\n', begin);
  size_t end = text.find("-----END", begin);
  Bytes der;
  // body is the end of the BEGIN line, so the label is not decoded. A search that starts at npos
  // finds nothing, so testing the three positions together here is enough.
  if (begin == std::string::npos || body == std::string::npos || end == std::string::npos) return der;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = body; i < end; ++i) {
    char c = text[i];
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26
          : c >= '0' && c <= '9' ? c - '0' + 52 : c == '+' ? 62 : c == '/' ? 63 : -1;
    // Skips line breaks and the padding sign, which carry no bits.
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each character adds six bits and a byte leaves once eight are there. For "QU", 16 and 20
    // give 16 * 64 + 20 = 1044 in 12 bits; 1044 >> 4 is 65, the letter A, and four bits wait for
    // the next character. Older bits stay in acc, but the cast keeps the low eight. Bits left at
    // the end come from padding and are dropped.
    if (bits >= 8) {
      bits -= 8;
      der.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return der;
}

// A fresh temporary folder, removed with the object.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("asn1data") {}
};

// DER builders: tlv(tag, contents) with a definite length; seq of the concatenated parts.
inline Bytes tlv(uint8_t tag, const Bytes& contents) {
  Bytes out;
  out.reserve(contents.size() + 4);
  out.push_back(tag);
  // DER wants the shortest length form, so the branches go by size: 5 bytes give 05, 200 give 81
  // C8, 300 give 82 01 2C. The three-octet form reaches up to 0xFFFFFF.
  size_t n = contents.size();
  if (n >= 0x10000) {
    out.push_back(0x83);
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
  } else if (n >= 0x100) {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
  } else if (n >= 0x80) {
    out.push_back(0x81);
  }
  // The lowest length octet is common to all forms; below 0x80 it is the whole length.
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
// Keeps the parts in the order given and does not sort them. A test that expects DER back must
// pass them in DER order itself.
inline Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, cat(parts)); }
inline Bytes text(uint8_t tag, const std::string& s) { return tlv(tag, Bytes(s.begin(), s.end())); }

// An OBJECT IDENTIFIER value in dotted form.
inline std::string oidText(const ASN1ObjIdValue& oid) {
  std::string s;
  // Only the first numids entries of subid count; an OID without arcs gives an empty string.
  for (uint32_t i = 0; i < oid.numids; ++i) {
    if (i != 0) s += '.';
    s += std::to_string(oid.subid[i]);
  }
  return s;
}

// Runs a shell command line in dir; true on exit status 0.
inline bool run(const fs::path& dir, const std::string& command) {
  // The parentheses put a whole chain such as "a && b" under one redirection, and the && before
  // them keeps the command from running elsewhere if cd fails.
  std::string line = "cd '" + dir.string() + "' && (" + command + ") >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// Probes by generating a real key, because the engine may be absent from the installed openssl.
// The key file stays in dir.
inline bool gostAvailable(const fs::path& dir) {
  return run(dir, "openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out gost-probe.key");
}

// PEM to DER with openssl (x509 or crl).
inline Bytes derOf(const TempDir& dir, const std::string& kind, const fs::path& pem) {
  fs::path out = dir / (pem.filename().string() + ".der");
  // The output goes into dir even when the input lies elsewhere. A failed conversion returns empty
  // bytes.
  if (!run(dir.path(), "openssl " + kind + " -in '" + pem.string() + "' -outform DER -out '" + out.string() + "'")) {
    return {};
  }
  return readFile(out);
}

// A CA with a configuration that puts many extensions into what it issues, and helpers to issue
// certificates and CRLs with it.
class OpenSslCa {
 public:
  // Only a reference to dir is kept, so the folder must outlive this object. Construction does not
  // throw when openssl fails; callers have to ask ok() before issuing.
  explicit OpenSslCa(const TempDir& dir) : dir_(dir) {
    fs::create_directories(dir / "ca/newcerts");
    writeText("ca/index.txt", "");
    writeText("ca/serial", "1000\n");
    writeText("ca/crlnumber", "01\n");
    writeText("ca.cnf",
              "[ca]\ndefault_ca = CA_default\n"
              "[CA_default]\ndir = ./ca\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/newcerts\n"
              "serial = $dir/serial\ncrlnumber = $dir/crlnumber\ncertificate = ./ca.pem\n"
              "private_key = ./ca.key\ndefault_md = sha256\ndefault_days = 30\ndefault_crl_days = 7\n"
              "policy = policy_any\nunique_subject = no\nx509_extensions = leaf\ncrl_extensions = crlext\n"
              "preserve = yes\n"
              "[policy_any]\ncommonName = optional\n"
              "[leaf]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage = clientAuth,emailProtection\nsubjectKeyIdentifier = hash\n"
              "authorityKeyIdentifier = keyid,issuer\n"
              "subjectAltName = email:user@example.org,DNS:example.org,IP:192.0.2.1,URI:http://example.org/\n"
              "crlDistributionPoints = URI:http://example.org/ca.crl\n"
              "authorityInfoAccess = OCSP;URI:http://ocsp.example.org/\n"
              "certificatePolicies = 1.2.643.100.113.1,2.5.29.32.0\n"
              "[crlext]\nauthorityKeyIdentifier = keyid\n"
              "[req]\ndistinguished_name = dn\nstring_mask = utf8only\n[dn]\n"
              "[bmpreq]\ndistinguished_name = dn\nstring_mask = default\n");
    ok_ = run(dir.path(),
              "openssl req -new -x509 -newkey rsa:2048 -nodes -keyout ca.key -config ca.cnf "
              "-subj '/C=RU/O=Test CA/CN=Test Root' -days 30 -addext basicConstraints=critical,CA:TRUE -out ca.pem");
  }
  bool ok() const { return ok_; }

  // Issues a certificate for the request made by keyArgs with subject subj; returns its PEM file.
  fs::path issue(const std::string& name, const std::string& keyArgs, const std::string& subj,
                 const std::string& reqExtra = "") {
    // keyArgs and reqExtra go into the shell line unquoted, so that each may hold several options,
    // while subj is quoted as one word. name becomes the stem of the .key, .csr and .pem files, so
    // reusing it overwrites the earlier ones.
    std::string req = "openssl req -new " + keyArgs + " -nodes -multivalue-rdn -keyout " + name + ".key -config ca.cnf " +
                      reqExtra + " -subj '" + subj + "' -out " + name + ".csr";
    if (!run(dir_.path(), req)) return {};
    // openssl ca verifies the signature of the request, so a key made through the engine needs the
    // same engine here.
    std::string engine = keyArgs.find("-engine gost") != std::string::npos ? "-engine gost " : "";
    if (!run(dir_.path(), "openssl ca " + engine + "-batch -config ca.cnf -utf8 -multivalue-rdn -in " + name +
                              ".csr -out " + name + ".pem")) {
      return {};
    }
    return dir_ / (name + ".pem");
  }
  // Changes only the CA's database; the certificate appears in CRLs made by crl() after this call.
  // The reason is passed on as openssl spells it.
  bool revoke(const fs::path& cert, const std::string& reason) {
    return run(dir_.path(), "openssl ca -config ca.cnf -revoke '" + cert.string() + "' -crl_reason " + reason);
  }
  fs::path crl(const std::string& name) {
    if (!run(dir_.path(), "openssl ca -config ca.cnf -gencrl -crlexts crlext -out " + name)) return {};
    return dir_ / name;
  }

 private:
  void writeText(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  const TempDir& dir_;
  bool ok_ = false;
};

// Rewrites a DER encoding with every constructed length indefinite (BER), recursively.
inline void toIndefinite(const uint8_t* p, size_t n, Bytes& out) {
  // Takes well-formed DER with one-octet tags and appends to out. For example 30 03 02 01 05
  // becomes 30 80 02 01 05 00 00.
  size_t i = 0;
  while (i < n) {
    size_t header = i;
    uint8_t id = p[i++];
    size_t len = p[i++];
    // Long form: the low seven bits give the number of length octets that follow, so 82 01 2C
    // yields 300.
    if (len & 0x80) {
      size_t k = len & 0x7F;
      len = 0;
      while (k--) len = (len << 8) | p[i++];
    }
    // Bit 0x20 marks a constructed encoding. Only these may have an indefinite length in BER,
    // which the two zero octets then close.
    if (id & 0x20) {
      out.push_back(id);
      out.push_back(0x80);
      toIndefinite(p + i, len, out);
      out.push_back(0);
      out.push_back(0);
    } else {
      out.insert(out.end(), p + header, p + i + len);   // primitive: unchanged
    }
    i += len;
  }
}

// status is the decoder's result. When it is negative, encoding is not tried, and reencoded and
// reencodeStatus keep their defaults.
struct Decoded {
  int status = 0;
  Bytes reencoded;
  int reencodeStatus = 0;
  int errorLocations = 0;
};

// Decodes der as T through its control class and encodes the value again.
template <typename T, typename C>
Decoded roundTrip(const Bytes& der) {
  Decoded r;
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  T value;
  C decoder(in, value);
  r.status = decoder.Decode();
  // Read before the early return, so that failed decodings report their error locations too.
  r.errorLocations = in.getErrorInfo().count;
  if (r.status < 0) return r;
  ASN1BEREncodeBuffer out;
  C encoder(out, value);
  int len = encoder.Encode();
  // Encode returns a length or a negative status in one number. It is split here, so
  // reencodeStatus is 0 on success whatever the length.
  r.reencodeStatus = len < 0 ? len : 0;
  // The message lies in the buffer of out, so it is copied before out goes away.
  if (len > 0) r.reencoded.assign(out.getMsgPtr(), out.getMsgPtr() + len);
  return r;
}

}  // namespace asn1test
