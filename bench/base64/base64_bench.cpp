// Base64 both ways on 8 MiB, ours against OpenSSL's EVP codec in the same run: flat text (no line
// breaks) through the certificate text functions, and 64-character lines through the message
// commands' reader and writer, fed in the 64 KiB pieces the commands read.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/encodings.h"
#include "platform/cert/wincrypt_cert.h"

namespace {

// 8388608 is 2 more than a multiple of 3, so the Base64 has 2796203 groups, 11184812 characters,
// and ends with one padding sign.
constexpr size_t kContentSize = 8 << 20;
constexpr size_t kPiece = 65536;

const std::vector<BYTE>& Content() {
  // Filled on the first call and shared by reference afterwards. The seed is fixed, so each run
  // codes the same bytes; it must not be 0, because shifts and XORs would then give only zeros.
  static std::vector<BYTE> data = [] {
    std::vector<BYTE> d(kContentSize);
    uint32_t x = 2463534242u;
    for (auto& b : d) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<BYTE>(x);
    }
    return d;
  }();
  return data;
}

// The content as one line of Base64 without breaks.
const std::string& Flat() {
  static std::string text = [] {
    const auto& d = Content();
    // EVP_EncodeBlock also writes a terminating zero, hence the extra character. Its return value
    // leaves that zero out, so the resize cuts the string to the text alone.
    std::string t((d.size() + 2) / 3 * 4 + 1, '\0');
    t.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(t.data()), d.data(), static_cast<int>(d.size()))));
    return t;
  }();
  return text;
}

// The content in lines of 64 characters, each ending with a line feed.
const std::string& Lines() {
  static std::string text = [] {
    const auto& d = Content();
    uint64_t size = 0;
    // The first call has no output buffer and only asks for the size; the second fills a string of
    // that size.
    Base64EncodeLines(d.data(), d.size(), nullptr, &size);
    std::string t(size, '\0');
    Base64EncodeLines(d.data(), d.size(), t.data(), &size);
    return t;
  }();
  return text;
}

// Both directions are rated by the length of the Base64 text, not by the content, so encoding and
// decoding figures can be compared.
void Count(benchmark::State& state, size_t textSize) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * textSize));
}

void BM_EncodeFlat_ours(benchmark::State& state) {
  const auto& d = Content();
  // One character more than the text, for the terminating zero.
  std::string text(Flat().size() + 1, '\0');
  for (auto _ : state) {
    // The call takes the capacity and gives back the length through the same variable, so it is
    // set again on each pass. The length leaves out the terminating zero and would be too small as
    // the next capacity.
    DWORD size = static_cast<DWORD>(text.size());
    if (!CryptBinaryToStringA(d.data(), static_cast<DWORD>(d.size()), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                              text.data(), &size)) {
      state.SkipWithError("encode failed");
    }
    benchmark::DoNotOptimize(text.data());
  }
  Count(state, Flat().size());
}

void BM_EncodeFlat_peer(benchmark::State& state) {
  const auto& d = Content();
  std::string text(Flat().size() + 1, '\0');
  for (auto _ : state) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), d.data(), static_cast<int>(d.size()));
    benchmark::DoNotOptimize(text.data());
  }
  Count(state, Flat().size());
}

void BM_DecodeFlat_ours(benchmark::State& state) {
  const std::string& text = Flat();
  std::vector<BYTE> out(kContentSize);
  for (auto _ : state) {
    DWORD size = static_cast<DWORD>(out.size());
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, out.data(), &size,
                              nullptr, nullptr) ||
        size != kContentSize) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  Count(state, text.size());
}

void BM_DecodeFlat_peer(benchmark::State& state) {
  const std::string& text = Flat();
  // EVP_DecodeBlock writes whole groups of 3 bytes: 2796203 groups make 8388609 bytes, one more
  // than the content.
  std::vector<BYTE> out(kContentSize + 3);
  for (auto _ : state) {
    // EVP_DecodeBlock counts the zero bytes of the padding too.
    if (EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) !=
        static_cast<int>((kContentSize + 2) / 3 * 3)) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  Count(state, text.size());
}

// The lines as the signature reader decodes them: 64 KiB pieces cut after a line end.
void BM_DecodeLines_ours(benchmark::State& state) {
  const std::string& text = Lines();
  std::vector<BYTE> out(kPiece / 4 * 3 + 3);
  for (auto _ : state) {
    uint64_t total = 0;
    for (size_t at = 0; at < text.size();) {
      size_t n = std::min(kPiece, text.size() - at);
      // A line takes 65 characters with its line feed, so the first 65536 hold 1008 whole lines
      // and n drops to 65520. The next piece then starts at a line start. As 64 is a multiple of
      // 4, no group is split and each piece decodes on its own. The last piece is taken as it is.
      if (at + n < text.size()) n = text.rfind('\n', at + n - 1) + 1 - at;
      // Capacity going in and decoded length coming out, so it is set again for each piece.
      uint64_t size = out.size();
      if (!Base64DecodeText(text.data() + at, n, out.data(), &size)) state.SkipWithError("decode failed");
      total += size;
      at += n;
    }
    if (total != kContentSize) state.SkipWithError("wrong length");
    benchmark::DoNotOptimize(out.data());
  }
  Count(state, text.size());
}

// The lines as a stream decoder takes them: 64 KiB pieces wherever they fall.
void BM_DecodeStream_ours(benchmark::State& state) {
  const std::string& text = Lines();
  std::vector<BYTE> out(platform::pem::Reader::Capacity(kPiece));
  for (auto _ : state) {
    // The decoder carries state from piece to piece, so each pass over the text needs a new one.
    Base64StreamDecoder decoder(platform::pem::AnyLabel, platform::pem::Kind::kBare);
    uint64_t total = 0;
    // These cuts ignore lines and groups. The first falls 16 characters into a line, the fifth 15
    // characters in, which is inside a group of 4, so the decoder has to hold the odd characters
    // until the next piece.
    for (size_t at = 0; at < text.size(); at += kPiece) {
      uint64_t size = out.size();
      if (!decoder.Decode(text.data() + at, std::min(kPiece, text.size() - at), out.data(), &size)) {
        state.SkipWithError("decode failed");
      }
      total += size;
    }
    // Finish can still deliver bytes, so its size is added before the length is checked.
    uint64_t size = out.size();
    decoder.Finish(out.data(), &size);
    if (total + size != kContentSize) state.SkipWithError("wrong length");
    benchmark::DoNotOptimize(out.data());
  }
  Count(state, text.size());
}

void BM_DecodeLines_peer(benchmark::State& state) {
  const std::string& text = Lines();
  // The space beyond three quarters of a piece is for characters that the context holds over from
  // the piece before.
  std::vector<BYTE> out(kPiece / 4 * 3 + 80);
  for (auto _ : state) {
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    size_t total = 0;
    int n = 0;
    // Cut at fixed distances like the stream benchmark, not at line ends.
    for (size_t at = 0; at < text.size(); at += kPiece) {
      const int piece = static_cast<int>(std::min(kPiece, text.size() - at));
      // Only a negative result is an error: 0 means that the end of the data was seen, as happens
      // with the padding in the last piece.
      if (EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text.data() + at), piece) < 0) {
        state.SkipWithError("decode failed");
      }
      total += static_cast<size_t>(n);
    }
    EVP_DecodeFinal(ctx, out.data(), &n);
    total += static_cast<size_t>(n);
    EVP_ENCODE_CTX_free(ctx);
    if (total != kContentSize) state.SkipWithError("wrong length");
    benchmark::DoNotOptimize(out.data());
  }
  Count(state, text.size());
}

}  // namespace

// The names are set by hand because a function name can't contain the slash that pairs ours with
// peer.
BENCHMARK(BM_EncodeFlat_ours)->Name("BM_EncodeFlat/ours");
BENCHMARK(BM_EncodeFlat_peer)->Name("BM_EncodeFlat/peer");
BENCHMARK(BM_DecodeFlat_ours)->Name("BM_DecodeFlat/ours");
BENCHMARK(BM_DecodeFlat_peer)->Name("BM_DecodeFlat/peer");
BENCHMARK(BM_DecodeLines_ours)->Name("BM_DecodeLines/ours");
BENCHMARK(BM_DecodeStream_ours)->Name("BM_DecodeStream/ours");
BENCHMARK(BM_DecodeLines_peer)->Name("BM_DecodeLines/peer");

BENCHMARK_MAIN();
