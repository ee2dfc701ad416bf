// Fuzzes the PEM reader: a text read whole and the same text read in pieces of any size (the first
// byte chooses it) must agree on the verdict, the bytes, the label and where the block stands; the
// file-kind sniff and the reading of every block of a store must not crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/pem.h"
#include "platform/base/textkind.h"

namespace {

struct Read {
  bool ok;
  platform::pem::Failure why;
  std::vector<uint8_t> bytes;
  platform::pem::TextForm form;
};

Read ReadInPieces(std::string_view text, platform::pem::Kind kind, size_t piece) {
  platform::pem::Reader reader(platform::pem::MessageLabel, kind);
  Read r{true, platform::pem::Failure::kNone, {}, {}};
  for (size_t at = 0; r.ok && at < text.size(); at += piece)
    r.ok = platform::pem::Append(reader, text.substr(at, piece), false, &r.bytes);
  r.ok = r.ok && platform::pem::Append(reader, {}, true, &r.bytes);
  r.why = reader.failure();
  r.form = reader.form();
  if (!r.ok) r.bytes.clear();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const size_t piece = data[0] % 67 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  platform::pem::Tell(text);
  platform::pem::Tell(text.substr(0, text.size() / 2), text.size());
  for (const platform::pem::Kind kind : {platform::pem::Kind::kPem, platform::pem::Kind::kBare}) {
    const Read whole = ReadInPieces(text, kind, text.size() + 1), pieces = ReadInPieces(text, kind, piece);
    if (whole.ok != pieces.ok || whole.why != pieces.why || whole.bytes != pieces.bytes) std::abort();
    if (whole.ok && (whole.form.label != pieces.form.label || whole.form.begin != pieces.form.begin ||
                     whole.form.end != pieces.form.end || whole.form.width != pieces.form.width ||
                     whole.form.crlf != pieces.form.crlf || whole.form.end > text.size()))
      std::abort();
  }
  std::vector<platform::pem::Block> blocks;
  platform::pem::DecodeAll(text, platform::pem::AnyLabel, &blocks);
  return 0;
}
