/*
 * Builds a throwaway certificate hierarchy by running the openssl command, and gives tests its
 * files as certificate contexts or as store contents. The first GetPki call in a process either
 * adopts the folder recorded by an earlier process or has MakeRsa and then MakeGost fill a new
 * one; that order matters, since MakeGost signs with the ext.cnf that MakeRsa writes. Load and
 * Install look names up in that folder, and Der turns each PEM file into the bytes that the Cert
 * functions take. Generation steps report trouble as test failures, except the first GOST step,
 * which merely leaves the GOST part out.
 */
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tests/platform_cert/pki.h"
#include <fcntl.h>
#include <strings.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace certtest {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void WriteText(const std::string& path, const std::string& text) { WriteFile(path, Bytes(text.begin(), text.end())); }

int Shell(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  // A shell ended by a signal, or one that could not be started, gives -1, so zero still means
  // success alone.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

Bytes Der(const std::string& pemPath, bool crl) {
  FILE* f = fopen(pemPath.c_str(), "r");
  if (!f) return {};
  Bytes out;
  // Starting from null makes the i2d call allocate the buffer itself, hence the OPENSSL_free
  // below.
  unsigned char* buf = nullptr;
  // Stays negative when the PEM does not parse, so the result is then empty, as for a file that
  // does not open.
  int n = -1;
  if (crl) {
    X509_CRL* c = PEM_read_X509_CRL(f, nullptr, nullptr, nullptr);
    if (c) n = i2d_X509_CRL(c, &buf);
    X509_CRL_free(c);
  } else {
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    if (x) n = i2d_X509(x, &buf);
    X509_free(x);
  }
  fclose(f);
  if (n > 0) out.assign(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

namespace {

// The quotes let the folder's path hold blanks; the path must not hold a single quote itself. The
// cd is what makes the bare file names in the commands, and in ext.cnf, resolve inside the fixture
// folder.
std::string Sh(const std::string& dir, const std::string& cmd) { return "cd '" + dir + "' && " + cmd; }

void Must(const std::string& dir, const std::string& cmd) {
  // ASSERT_EQ returns from this function only, so the caller still goes on to its next step after
  // a failed command.
  ASSERT_EQ(0, Shell(Sh(dir, cmd))) << cmd;
}

void MakeRsa(Pki* p) {
  const std::string& d = p->dir;
  // The first four sections are chosen by -extensions when a certificate is signed, and [d] by
  // -name when a CRL is made. The two bytes of the odd extension, 01 02, announce two content
  // bytes that do not follow, so its value is not valid DER.
  WriteText(d + "/ext.cnf",
            "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
            "[tsa]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
            "[server]\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
            "[badext]\nbasicConstraints=CA:FALSE\n1.2.3.4.5=critical,DER:0102\n"
            "[cacnf]\ndefault_ca=d\n[d]\ndatabase=index.txt\ncrlnumber=crlnumber\ndefault_md=sha256\n");
  Must(d, "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 "
          "-subj '/CN=Sigmora Test Root/O=Sigmora' -addext basicConstraints=critical,CA:TRUE "
          "-addext keyUsage=critical,keyCertSign,cRLSign");
  Must(d, "openssl req -new -newkey rsa:2048 -nodes -keyout ca.key -out ca.csr -subj '/CN=Sigmora Test CA/O=Sigmora'");
  Must(d, "openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -set_serial 2 -days 3000 -sha256 "
          "-extfile ext.cnf -extensions ca -out ca.pem");
  // One key serves all the leaves, so a search by public key or key identifier matches each leaf
  // in the store, not just one.
  Must(d, "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out leaf.key");
  struct Leaf {
    const char* name;
    const char* cn;
    const char* ext;
    int serial;
  } leaves[] = {{"tsa", "Sigmora TSA", "tsa", 100}, {"server", "Sigmora Server", "server", 101},
                {"revoked", "Sigmora Revoked", "tsa", 102}, {"badext", "Sigmora Odd", "badext", 103}};
  for (const auto& l : leaves) {
    Must(d, std::string("openssl req -new -key leaf.key -out ") + l.name + ".csr -subj '/CN=" + l.cn + "/O=Sigmora/C=RU'");
    Must(d, std::string("openssl x509 -req -in ") + l.name + ".csr -CA ca.pem -CAkey ca.key -set_serial " +
                std::to_string(l.serial) + " -days 365 -sha256 -extfile ext.cnf -extensions " + l.ext + " -out " +
                l.name + ".pem");
  }
  // The revoked leaf (serial 102 = 0x66) in the CA database, revoked an hour from now.
  time_t revokeAt = time(nullptr) + 3600, later = time(nullptr) + 400 * 86400;
  // Formats a time as YYMMDDHHMMSSZ in UTC, the form the CA database uses: 9 March 2025, 04:05:06
  // becomes 250309040506Z, from tm_year 125 % 100 = 25 and the zero-based month 2 + 1.
  auto utc = [](time_t t) {
    struct tm v;
    gmtime_r(&t, &v);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", v.tm_year % 100, v.tm_mon + 1, v.tm_mday, v.tm_hour,
             v.tm_min, v.tm_sec);
    return std::string(buf);
  };
  std::string revoked = utc(revokeAt), expiry = utc(later);
  // Tab-separated fields: status, expiry, revocation time, serial in hex, file name, subject. The
  // serial has to match the one given to the "revoked" leaf, or the CRL would name another
  // certificate.
  WriteText(d + "/index.txt", std::string("R\t") + expiry + "\t" + revoked + "\t66\tunknown\t/CN=Sigmora Revoked\n");
  WriteText(d + "/crlnumber", "01\n");
  Must(d, "openssl ca -gencrl -config ext.cnf -name d -keyfile ca.key -cert ca.pem -crldays 30 -out ca.crl");
  WriteText(d + "/index.txt", "");
  Must(d, "openssl ca -gencrl -config ext.cnf -name d -keyfile root.key -cert root.pem -crldays 30 -out root.crl");
  // A leaf whose signature is damaged: flip a byte near the end of its DER.
  Bytes bad = Der(d + "/tsa.pem");
  ASSERT_GT(bad.size(), 20u);
  // The signature of an RSA-2048 certificate is the last 256 bytes of its DER, so the tenth byte
  // from the end lies inside it. The structure stays intact, which lets the next command still
  // parse the file and write it as PEM.
  bad[bad.size() - 10] ^= 0x55;
  WriteFile(d + "/badsig.der", bad);
  Must(d, "openssl x509 -inform DER -in badsig.der -out badsig.pem");
  Must(d, "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 30 -subj '/CN=Lonely'");
  X509* x = nullptr;
  if (FILE* f = fopen((d + "/tsa.pem").c_str(), "r")) {
    x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
  }
  ASSERT_NE(x, nullptr);
  struct tm tb{}, ta{};
  ASN1_TIME_to_tm(X509_get0_notBefore(x), &tb);
  ASN1_TIME_to_tm(X509_get0_notAfter(x), &ta);
  // timegm reads the fields as UTC, as ASN1_TIME_to_tm gives them; mktime would shift them by the
  // local time zone. The times come from tsa.pem, and leaves signed a moment later may differ by
  // seconds.
  p->leafFrom = timegm(&tb);
  p->leafTo = timegm(&ta);
  X509_free(x);
}

void MakeGost(Pki* p) {
  const std::string& d = p->dir;
  // Run through Shell, not Must: where openssl has no GOST engine this fails, gost stays false and
  // no test failure is recorded. From here on a failing command does count as one.
  if (Shell(Sh(d, "openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out groot.key")) != 0) return;
  Must(d, "openssl req -engine gost -x509 -new -key groot.key -md_gost12_256 -subj '/CN=GOST Root' -days 3650 "
          "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out groot.pem");
  Must(d, "openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out gleaf.key");
  Must(d, "openssl req -engine gost -new -key gleaf.key -md_gost12_256 -subj '/CN=GOST TSA' -out gleaf.csr");
  Must(d, "openssl x509 -engine gost -req -in gleaf.csr -CA groot.pem -CAkey groot.key -set_serial 7 -days 365 "
          "-md_gost12_256 -extfile ext.cnf -extensions tsa -out gleaf.pem");
  p->gost = true;
}

}  // namespace

// The PKI is shared by the test processes of one build (ctest runs each test in its own process):
// it is made under a lock in the build folder and made anew, in a new folder, once it is older
// than 20 minutes, since the tests judge it against the current time. A folder still in use by
// a running test is never removed; folders older than two hours are.
const Pki& GetPki() {
  // Initialised once per process, and never deleted, so the returned reference holds until exit.
  static Pki* pki = [] {
    auto* p = new Pki;
    std::string base = SIGMORA_BINARY_DIR;
    base += "/test-data";
    fs::create_directories(base);
    std::string current = base + "/platform_cert-pki.current";
    // Close-on-exec matters because a flock lasts while any copy of its descriptor is open: one
    // inherited by a child could hold the lock past the close below.
    int lock = open((base + "/platform_cert-pki.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // Held while the files are made, so a process that waited here then finds the finished folder
    // recorded and reuses it.
    if (lock >= 0) flock(lock, LOCK_EX);
    long long created = 0, from = 0, to = 0;
    int gost = 0;
    char dir[4096] = "";
    if (FILE* f = fopen(current.c_str(), "r")) {
      // Numbers on the first line, the folder (which may hold blanks) on the second.
      if (fscanf(f, "%lld %lld %lld %d\n", &created, &from, &to, &gost) != 4 || !fgets(dir, sizeof dir, f)) created = 0;
      dir[strcspn(dir, "\n")] = 0;
      fclose(f);
    }
    long long now = time(nullptr);
    // A creation time in the future, after the clock went back, is refused too. Created at 1000,
    // the folder is reused up to 2199 and replaced from 2200. The exists check covers a folder
    // deleted while its record remained.
    if (created > 0 && now - created >= 0 && now - created < 20 * 60 && fs::exists(dir)) {
      p->dir = dir;
      p->leafFrom = from;
      p->leafTo = to;
      p->gost = gost != 0;
    } else {
      for (const auto& e : fs::directory_iterator(base)) {
        std::string name = e.path().filename().string();
        long long stamp = 0;
        // The prefix is 18 characters long, and the number after it ends at the dash before the
        // process id: platform_cert-pki-1000-42 gives 1000 and is removed once now passes 8200.
        // The .current and .lock files have a dot where the prefix ends in a dash, so they never
        // match.
        if (name.rfind("platform_cert-pki-", 0) == 0 && sscanf(name.c_str() + 18, "%lld", &stamp) == 1 &&
            now - stamp > 2 * 3600) {
          std::error_code ec;
          fs::remove_all(e.path(), ec);
        }
      }
      p->dir = base + "/platform_cert-pki-" + std::to_string(now) + "-" + std::to_string(getpid());
      fs::create_directories(p->dir);
      MakeRsa(p);
      MakeGost(p);
      // Written aside and renamed into place only after generation, so the record is replaced in
      // one step and a run that dies midway leaves the earlier one standing.
      std::string tmp = current + ".tmp";
      if (FILE* f = fopen(tmp.c_str(), "w")) {
        fprintf(f, "%lld %lld %lld %d\n%s\n", now, static_cast<long long>(p->leafFrom),
                static_cast<long long>(p->leafTo), p->gost ? 1 : 0, p->dir.c_str());
        fclose(f);
        rename(tmp.c_str(), current.c_str());
      }
    }
    // Closing the only descriptor releases the lock.
    if (lock >= 0) close(lock);
    return p;
  }();
  return *pki;
}

void CertTest::SetUp() {
  GetPki();
  temp_ = std::make_unique<testsupport::TempHome>("sigmora-cert");
  tmp_ = temp_->str();
  home_ = temp_->user().string();
  machine_ = temp_->machine().string();
  fs::create_directories(home_);
  fs::create_directories(machine_);
}

void CertTest::TearDown() { temp_.reset(); }

PCCERT_CONTEXT Load(const std::string& name) {
  Bytes der = Der(GetPki().dir + "/" + name);
  // Null stands for a missing file as well as for one without a readable certificate.
  if (der.empty()) return nullptr;
  return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
}

FILETIME At(int64_t t) {
  // FILETIME counts 100 ns steps from 1601, which is 11644473600 seconds before the Unix epoch. So
  // t = 0 gives 116444736000000000, split into 0xD53E8000 (low) and 0x019DB1DE (high).
  uint64_t v = static_cast<uint64_t>(t + 11644473600LL) * 10000000ULL;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

void Install(const char* store, const std::string& name, bool crl) { InstallFile(store, GetPki().dir + "/" + name, crl); }

void InstallFile(const char* store, const std::string& path, bool crl) {
  // Roots go to the machine's "Root": a root added to the user's would be asked about.
  const DWORD location = strcasecmp(store, "Root") == 0 ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location, store);
  ASSERT_NE(s, nullptr);
  // The flag must suit the file: a certificate read as a CRL, or the reverse, gives no bytes and
  // fails the next check.
  Bytes der = Der(path, crl);
  ASSERT_FALSE(der.empty()) << path;
  // Both branches replace an entry already there, so installing the same file twice succeeds,
  // where ADD_NEW would fail with CRYPT_E_EXISTS.
  if (crl)
    ASSERT_TRUE(CertAddEncodedCRLToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  else
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  CertCloseStore(s, 0);
}

}  // namespace certtest
