// Decoding a large PEM file and encoding Base64 lines: ours against OpenSSL's EVP codec, which is
// what its PEM reader and base64 BIO run on.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/encodings.h"

namespace {

constexpr size_t kContentSize = 8 << 20;

// A linear congruential generator with a fixed seed gives the same bytes in every run. The
// unsigned arithmetic wraps modulo 2^32, and the byte is taken from bits 16 to 23 because the low
// bits of such a generator repeat quickly.
const std::vector<BYTE>& Content() {
  static std::vector<BYTE> data = [] {
    std::vector<BYTE> d(kContentSize);
    uint32_t x = 12345;
    for (auto& b : d) {
      x = x * 1103515245 + 12345;
      b = static_cast<BYTE>(x >> 16);
    }
    d[0] = 0x30;
    return d;
  }();
  return data;
}

const std::string& Pem() {
  static std::string pem = [] {
    const auto& d = Content();
    uint64_t size = 0;
    // With a null output the encoder only reports the size needed; the second call fills a string
    // of exactly that size.
    Base64EncodeLines(d.data(), d.size(), nullptr, &size);
    std::string body(size, '\0');
    Base64EncodeLines(d.data(), d.size(), body.data(), &size);
    // The END line is appended with no break of its own, so the body has to finish with a newline.
    return "-----BEGIN PKCS7-----\n" + body + "-----END PKCS7-----\n";
  }();
  return pem;
}

void BM_DecodePem_ours(benchmark::State& state) {
  const std::string& pem = Pem();
  std::vector<BYTE> out(kContentSize);
  for (auto _ : state) {
    // Passes the capacity in and gets the decoded length back, so it is set anew in each
    // iteration. The buffer has exactly the content's size, with no slack.
    DWORD length = static_cast<DWORD>(out.size());
    if (DecodeTextContent(reinterpret_cast<const BYTE*>(pem.data()), static_cast<DWORD>(pem.size()), out.data(), &length) != 0 ||
        length != kContentSize) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts the PEM text read, not the bytes decoded, and the peer counts the same way.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pem.size()));
}

void BM_DecodePem_peer(benchmark::State& state) {
  const std::string& pem = Pem();
  std::vector<BYTE> out(kContentSize + 64);
  for (auto _ : state) {
    // The armour lines are found as a PEM reader finds them, then the body goes through EVP.
    const char* body = std::strchr(pem.c_str(), '\n') + 1;
    const char* end = std::strstr(body, "-----END");
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    int n = 0, total = 0;
    // Only a negative result is an error. 8388608 bytes leave a remainder of 2 when divided by 3,
    // so the text ends in a padded group, and EVP reports that end of data with 0.
    if (EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(body), static_cast<int>(end - body)) < 0) {
      state.SkipWithError("decode failed");
    }
    total += n;
    EVP_DecodeFinal(ctx, out.data() + total, &n);
    total += n;
    EVP_ENCODE_CTX_free(ctx);
    // The result of EVP_DecodeFinal is not looked at; this length check is what catches a short
    // decode.
    if (static_cast<size_t>(total) != kContentSize) state.SkipWithError("wrong length");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pem.size()));
}

void BM_EncodeLines_ours(benchmark::State& state) {
  const auto& d = Content();
  uint64_t size = 0;
  // The size is asked for once, outside the timed loop, so only the real encoding is measured.
  Base64EncodeLines(d.data(), d.size(), nullptr, &size);
  std::string text(size, '\0');
  for (auto _ : state) {
    uint64_t length = size;
    Base64EncodeLines(d.data(), d.size(), text.data(), &length);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void BM_EncodeLines_peer(benchmark::State& state) {
  const auto& d = Content();
  // Twice the input is ample: EVP turns each 48 bytes into 64 characters and a newline, so 8388608
  // bytes need 11359575 characters, against 16777216 available.
  std::string text(d.size() * 2, '\0');
  for (auto _ : state) {
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_EncodeInit(ctx);
    int n = 0, total = 0;
    EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char*>(text.data()), &n, d.data(), static_cast<int>(d.size()));
    total += n;
    // Writes the last partial line: 8388608 bytes are 174762 full lines of 48 and 32 bytes over,
    // which EncodeUpdate holds back until this call.
    EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char*>(text.data()) + total, &n);
    EVP_ENCODE_CTX_free(ctx);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

}  // namespace

// A bundle of 1,000 blocks of a certificate's size (a line of text before each), every block
// read: ours one block at a time from the rest of the text, openssl's PEM_read_bio in a loop.
const std::string& Bundle() {
  static std::string bundle = [] {
    const auto& d = Content();
    std::string text;
    for (size_t i = 0; i < 1000; ++i) {
      uint64_t size = 0;
      // Each block encodes its own 700-byte slice of Content(). The last slice ends at 999 * 700 +
      // 700 = 700000, well inside the 8 MiB; a larger count or slice has to keep within that.
      Base64EncodeLines(d.data() + i * 700, 700, nullptr, &size);
      std::string body(size, '\0');
      Base64EncodeLines(d.data() + i * 700, 700, body.data(), &size);
      text += "subject=CN = leaf " + std::to_string(i) + "\n-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
    }
    return text;
  }();
  return bundle;
}

void BM_DecodePemBundle_ours(benchmark::State& state) {
  const std::string& text = Bundle();
  for (auto _ : state) {
    // Built inside the loop, so each iteration starts from no blocks and pays for their storage,
    // as the peer pays for the allocations of PEM_read_bio.
    std::vector<platform::pem::Block> blocks;
    if (!platform::pem::DecodeAll(text, platform::pem::CertificateLabel, &blocks) || blocks.size() != 1000)
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DecodePemBundle_peer(benchmark::State& state) {
  const std::string& text = Bundle();
  for (auto _ : state) {
    // The BIO reads the string in place without copying it, and reading uses it up, hence a new
    // one per iteration.
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    size_t count = 0;
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long length = 0;
      // End of text and a malformed block both end the loop here; the count after it tells them
      // apart.
      if (PEM_read_bio(in, &name, &header, &data, &length) <= 0) break;
      ++count;
      // PEM_read_bio allocates all three results for the caller, so they are freed for each block.
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    BIO_free(in);
    if (count != 1000) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A line of Base64 followed by 4 MiB of spaces, as a text editor or a padded transfer leaves it:
// the blanks after the last whole group cost what any other characters cost.
const std::string& Padded() {
  // The eight characters are two whole groups of four, which decode to 2 * 3 = 6 bytes, the length
  // both benchmarks check.
  static std::string text = std::string("QUJDREVG") + std::string(4 << 20, ' ') + "\n";
  return text;
}

void BM_DecodePadded_ours(benchmark::State& state) {
  const std::string& text = Padded();
  // 64 bytes suffice because blanks produce no output, however long the text is.
  std::vector<BYTE> out(64);
  for (auto _ : state) {
    DWORD length = static_cast<DWORD>(out.size());
    if (DecodeTextContent(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), out.data(), &length) != 0 ||
        length != 6) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DecodePadded_peer(benchmark::State& state) {
  const std::string& text = Padded();
  std::vector<BYTE> out(64);
  for (auto _ : state) {
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    int n = 0, total = 0;
    if (EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) < 0) {
      state.SkipWithError("decode failed");
    }
    total += n;
    EVP_DecodeFinal(ctx, out.data() + total, &n);
    total += n;
    EVP_ENCODE_CTX_free(ctx);
    if (total != 6) state.SkipWithError("wrong length");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Name() replaces the function's name in the report, so each pair shares a prefix and one filter
// such as BM_DecodePem/ selects both sides.
BENCHMARK(BM_DecodePemBundle_ours)->Name("BM_DecodePemBundle/ours");
BENCHMARK(BM_DecodePemBundle_peer)->Name("BM_DecodePemBundle/peer");
BENCHMARK(BM_DecodePem_ours)->Name("BM_DecodePem/ours");
BENCHMARK(BM_DecodePem_peer)->Name("BM_DecodePem/peer");
BENCHMARK(BM_DecodePadded_ours)->Name("BM_DecodePadded/ours");
BENCHMARK(BM_DecodePadded_peer)->Name("BM_DecodePadded/peer");
BENCHMARK(BM_EncodeLines_ours)->Name("BM_EncodeLines/ours");
BENCHMARK(BM_EncodeLines_peer)->Name("BM_EncodeLines/peer");

BENCHMARK_MAIN();
