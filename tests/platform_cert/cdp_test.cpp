// Revocation from the CRLs a certificate's distribution points name: a loopback HTTP server
// started by each test serves them (and logs every request), and the certificates pointing at it
// are made with openssl in the test's folder.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "tests/platform_cert/pki.h"

extern char** environ;

using namespace certtest;

namespace {

constexpr DWORD kEnd = CERT_CHAIN_REVOCATION_CHECK_END_CERT;
constexpr DWORD kUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

// Serves the files of a folder by the last part of the path, plus answers made up on the spot:
// "big-length" and "big-stream" are the CA's PEM CRL after 65 MiB of line feeds, with and without
// announcing their length,
// "to-file" redirects to a file:// URL of the CA's CRL.
const char kServer[] = R"(import http.server, os, sys
root, portfile, log = sys.argv[1:4]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *a): pass
    def do_GET(self):
        with open(log, "a") as f: f.write(self.path + "\n")
        name = self.path.rsplit("/", 1)[-1]
        try:
            if name in ("big-length", "big-stream"):
                pem = open(os.path.join(root, "ca-pem.crl"), "rb").read()
                self.send_response(200)
                if name == "big-length": self.send_header("Content-Length", str((65 << 20) + len(pem)))
                self.end_headers()
                for _ in range(65): self.wfile.write(b"\n" * (1 << 20))
                self.wfile.write(pem)
            elif name == "to-file":
                self.send_response(302)
                self.send_header("Location", "file://" + os.path.join(root, "ca.crl"))
                self.end_headers()
            elif os.path.isfile(os.path.join(root, name)):
                data = open(os.path.join(root, name), "rb").read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            else:
                self.send_error(404)
        except OSError:
            pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
with open(portfile + ".tmp", "w") as f: f.write(str(s.server_address[1]))
os.rename(portfile + ".tmp", portfile)
s.serve_forever()
)";

// A loopback port nobody listens on (bound, then released).
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string UtcText(time_t t) {
  struct tm v;
  gmtime_r(&t, &v);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &v);
  return buf + 2;  // the two-digit year of UTCTime
}

struct Row {
  const char* name;
  std::vector<std::string> urls;  // "{srv}" is the test server, "{down}" a closed port, "{dir}" the folder
  int serial;                     // 102 is on the CA's CRL
  DWORD flags;
  bool offlineEnv;                // SIGMORA_OFFLINE=1 while the chain is built
  DWORD expect;                   // the leaf's error status
  int requests;                   // requests the server sees for /<name>/...
};

const Row kRows[] = {
    {"good", {"{srv}/good/ca.crl"}, 200, kEnd, false, 0, 1},
    {"revoked", {"{srv}/revoked/ca.crl"}, 102, kEnd, false, CERT_TRUST_IS_REVOKED, 1},
    {"revoked_pem", {"{srv}/revoked_pem/ca-pem.crl"}, 102, kEnd, false, CERT_TRUST_IS_REVOKED, 1},
    {"whole_chain", {"{srv}/whole_chain/ca.crl"}, 102, CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, false,
     CERT_TRUST_IS_REVOKED, 1},
    {"second_point", {"{srv}/second_point/garbage.bin", "{srv}/second_point/ca.crl"}, 102, kEnd, false,
     CERT_TRUST_IS_REVOKED, 2},
    {"server_down", {"{down}/ca.crl"}, 102, kEnd, false, kUnknown, 0},
    {"other_key", {"{srv}/other_key/evil.crl"}, 102, kEnd, false, kUnknown, 1},
    {"stale_crl", {"{srv}/stale_crl/stale.crl"}, 102, kEnd, false, kUnknown, 1},
    {"cache_only", {"{srv}/cache_only/ca.crl"}, 102, kEnd | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY, false, kUnknown, 0},
    {"offline_env", {"{srv}/offline_env/ca.crl"}, 102, kEnd, true, kUnknown, 0},
    {"declared_too_large", {"{srv}/declared_too_large/big-length"}, 102, kEnd, false, kUnknown, 1},
    {"streamed_too_large", {"{srv}/streamed_too_large/big-stream"}, 102, kEnd, false, kUnknown, 1},
    {"garbage", {"{srv}/garbage/garbage.bin"}, 102, kEnd, false, kUnknown, 1},
    {"not_found", {"{srv}/not_found/none.crl"}, 102, kEnd, false, kUnknown, 1},
    {"redirect_to_file", {"{srv}/redirect_to_file/to-file"}, 102, kEnd, false, kUnknown, 1},
    {"other_schemes", {"file://{dir}/ca.crl", "ftp://127.0.0.1/ca.crl", "ldap://127.0.0.1/cn=CDP%20CA"}, 102, kEnd,
     false, kUnknown, 0},
    {"no_points", {}, 102, kEnd, false, kUnknown, 0},
};

class CdpTest : public CertTest {
 protected:
  void SetUp() override {
    CertTest::SetUp();
    setenv("no_proxy", "*", 1);  // the loopback server is reached directly
    unsetenv("SIGMORA_OFFLINE");
    WriteText(tmp_ + "/server.py", kServer);
    std::string script = tmp_ + "/server.py", portfile = tmp_ + "/port", log = tmp_ + "/requests.log";
    WriteText(log, "");
    const char* argv[] = {"python3", script.c_str(), tmp_.c_str(), portfile.c_str(), log.c_str(), nullptr};
    ASSERT_EQ(posix_spawnp(&server_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    for (int i = 0; i < 3000 && port_ == 0; ++i) {  // a minute for a slow start
      std::ifstream in(portfile);
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(port_, 0) << "the test server did not start";
    MakePki();
  }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    unsetenv("SIGMORA_OFFLINE");
    CertTest::TearDown();
  }

  std::string Url(std::string u) const {
    const std::pair<std::string, std::string> subst[] = {
        {"{srv}", "http://127.0.0.1:" + std::to_string(port_)},
        {"{down}", "http://127.0.0.1:" + std::to_string(ClosedPort())},
        {"{dir}", tmp_}};
    for (const auto& [from, to] : subst)
      if (size_t at = u.find(from); at != std::string::npos) u.replace(at, from.size(), to);
    return u;
  }

  void Must(const std::string& cmd) { ASSERT_EQ(Shell("cd " + tmp_ + " && { " + cmd + "; }"), 0) << cmd; }

  // EC root and CA, a key with the CA's name that is not the CA's, the CA's CRL (serial 102
  // revoked an hour ago; DER and PEM), that name's CRL signed by the other key, a CRL of the CA
  // that expired yesterday, and one leaf per row whose distribution points are the row's URLs.
  void MakePki() {
    std::string ext =
        "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
        "[cacnf]\ndefault_ca=d\n[d]\ndatabase=index.txt\ncrlnumber=crlnumber\ndefault_md=sha256\n";
    for (const Row& r : kRows) {
      ext += std::string("[") + r.name + "]\nbasicConstraints=CA:FALSE\nextendedKeyUsage=critical,timeStamping\n";
      std::string points;
      for (const std::string& u : r.urls) points += (points.empty() ? "URI:" : ",URI:") + Url(u);
      if (!points.empty()) ext += "crlDistributionPoints=" + points + "\n";
    }
    WriteText(tmp_ + "/ext.cnf", ext);
    const std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
    const std::string ca = " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    Must(key + "root.key & " + key + "ca.key & " + key + "evil.key & " + key + "leaf.key & wait");
    Must("openssl req -x509 -new -key root.key -out root.pem -days 30 -subj '/CN=CDP Root'" + ca);
    Must("openssl req -x509 -new -key evil.key -out evil.pem -days 30 -subj '/CN=CDP CA'" + ca);
    Must("openssl req -new -key ca.key -out ca.csr -subj '/CN=CDP CA' && openssl x509 -req -in ca.csr -CA root.pem "
         "-CAkey root.key -set_serial 2 -days 30 -extfile ext.cnf -extensions ca -out ca.pem");
    Must("openssl req -new -key leaf.key -out leaf.csr -subj '/CN=CDP Leaf'");
    std::string leaves;  // signed side by side; each is checked when it is loaded
    for (const Row& r : kRows)
      leaves += std::string("openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -days 30 -set_serial ") +
                std::to_string(r.serial) + " -extfile ext.cnf -extensions " + r.name + " -out leaf-" + r.name + ".pem & ";
    Must(leaves + "wait");
    time_t now = time(nullptr);
    WriteText(tmp_ + "/index.txt", "R\t" + UtcText(now + 30 * 86400) + "\t" + UtcText(now - 3600) + "\t66\tunknown\t/CN=CDP Leaf\n");
    WriteText(tmp_ + "/crlnumber", "01\n");
    const std::string gencrl = "openssl ca -gencrl -config ext.cnf -name d ";
    Must(gencrl + "-keyfile ca.key -cert ca.pem -crldays 30 -out ca-pem.crl");
    Must(gencrl + "-keyfile evil.key -cert evil.pem -crldays 30 -out evil-pem.crl");
    Must(gencrl + "-keyfile ca.key -cert ca.pem -crl_lastupdate " + UtcText(now - 2 * 86400) + " -crl_nextupdate " +
         UtcText(now - 86400) + " -out stale-pem.crl");
    for (const char* n : {"ca", "evil", "stale"})
      Must(std::string("openssl crl -in ") + n + "-pem.crl -outform DER -out " + n + ".crl");
    Must("head -c 3000 /dev/urandom > garbage.bin");
    Put("Root", "root.pem");
    Put("CA", "ca.pem");
  }

  void Put(const char* store, const std::string& name, bool crl = false) { InstallFile(store, tmp_ + "/" + name, crl); }

  // Error status of the leaf of a chain built now.
  DWORD LeafStatus(const std::string& row, DWORD flags, PCCERT_CHAIN_CONTEXT* keep = nullptr) {
    Bytes der = Der(tmp_ + "/leaf-" + row + ".pem");
    PCCERT_CONTEXT leaf = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    EXPECT_NE(leaf, nullptr) << row;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(nullptr, leaf, nullptr, nullptr, &para, flags, nullptr, &chain));
    CertFreeCertificateContext(leaf);
    if (!chain) return ~0u;
    EXPECT_EQ(chain->rgpChain[0]->cElement, 3u) << row;
    DWORD status = chain->rgpChain[0]->rgpElement[0]->TrustStatus.dwErrorStatus;
    if (keep)
      *keep = chain;
    else
      CertFreeCertificateChain(chain);
    return status;
  }

  int Requests(const std::string& row) {
    std::ifstream in(tmp_ + "/requests.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind("/" + row + "/", 0) == 0;
    return n;
  }

  pid_t server_ = 0;
  int port_ = 0;
};

TEST_F(CdpTest, RevocationFromTheDistributionPoints) {
  // The second round finds every answer, failures included, in the run's memory.
  for (int round = 0; round < 2; ++round) {
    for (const Row& r : kRows) {
      if (r.offlineEnv) setenv("SIGMORA_OFFLINE", "1", 1);
      DWORD status = LeafStatus(r.name, r.flags);
      unsetenv("SIGMORA_OFFLINE");
      EXPECT_EQ(status, r.expect) << r.name << " round " << round << std::hex << " status " << status;
      EXPECT_EQ(Requests(r.name), r.requests) << r.name << " round " << round;
    }
  }
}

TEST_F(CdpTest, FetchedOncePerRunAndOnlyWhenTheStoresHaveNoCurrentCrl) {
  // A current CRL of the issuer in the stores: the distribution point is not asked.
  Put("CA", "ca-pem.crl", true);
  EXPECT_EQ(LeafStatus("good", kEnd), 0u);
  EXPECT_EQ(LeafStatus("revoked", kEnd), static_cast<DWORD>(CERT_TRUST_IS_REVOKED));
  EXPECT_EQ(Requests("good") + Requests("revoked"), 0);

  // Only a stale one: the distribution point is asked, once for the whole run.
  HCERTSTORE s = CertOpenSystemStoreA(0, "CA");
  CertDeleteCRLFromStore(CertEnumCRLsInStore(s, nullptr));
  CertCloseStore(s, 0);
  Put("CA", "stale-pem.crl", true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(LeafStatus("revoked", kEnd), static_cast<DWORD>(CERT_TRUST_IS_REVOKED));
  EXPECT_EQ(Requests("revoked"), 1);

  // Cache only uses what this run fetched and fetches nothing new, also when the time-stamp
  // policy judges the chain again.
  EXPECT_EQ(LeafStatus("revoked", kEnd | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY),
            static_cast<DWORD>(CERT_TRUST_IS_REVOKED));
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  EXPECT_EQ(LeafStatus("cache_only", kEnd | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY, &chain), kUnknown);
  ASSERT_NE(chain, nullptr);
  FILETIME now = At(time(nullptr));
  SIGMORA_TSP_POLICY_PARA extra{sizeof extra, &now};
  CERT_CHAIN_POLICY_PARA para{sizeof para, 0x20000, &extra};
  CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
  EXPECT_TRUE(CertVerifyCertificateChainPolicy(SIGMORA_TSP_CHAIN_POLICY, chain, &para, &status));
  EXPECT_EQ(status.dwError, static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE));
  CertFreeCertificateChain(chain);
  EXPECT_EQ(Requests("cache_only"), 0);
}

}  // namespace
