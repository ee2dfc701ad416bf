// The least a small -hash can cost in this build: a C++ program linked as sigmora is (the same
// flags, the same C++ run-time, static or shared), which starts the crypto library as sigmora
// does (configuration read, error texts not loaded), digests FILE with SHA-256 and writes the
// 32 bytes to OUT, and does nothing else: no arguments to parse, no state, no durable output.
// The benchmarks time it beside openssl dgst, so the share of openssl's time that loading the
// run-time and the crypto library takes is measured, not guessed.
//
// usage: start_floor FILE OUT
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: start_floor FILE OUT\n");
    return 2;
  }
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
  // The paths and the buffer as C++ objects: the program then needs the C++ run-time as sigmora
  // does, which is what it is here to count.
  const std::string in = argv[1], out = argv[2];
  std::vector<unsigned char> buffer(65536);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (md == nullptr || ctx == nullptr || fd < 0 || EVP_DigestInit_ex(ctx, md, nullptr) != 1) return 1;
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0) return 1;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n)) != 1) return 1;
  }
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return 1;
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (o < 0 || write(o, digest, length) != static_cast<ssize_t>(length) || close(o) != 0) return 1;
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return 0;
}
