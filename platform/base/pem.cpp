#include "platform/base/pem.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "asn1/runtime/rtbersrc/rttaglen.h"
#include "platform/base/base64.h"

namespace platform::pem {

bool AnyLabel(std::string_view) { return true; }

bool MessageLabel(std::string_view label) {
  return label == "CMS" || label == "PKCS7" || label == "PKCS #7 SIGNED DATA" || label == "SIGNED MESSAGE" ||
         label == "ENCRYPTED MESSAGE";
}

bool CertificateLabel(std::string_view label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
}

bool CrlLabel(std::string_view label) { return label == "X509 CRL"; }

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kBeginHead = "-----BEGIN ", kEndHead = "-----END ", kDashes = "-----";
// An armour line is kept up to this many characters; a longer one is no armour line.
constexpr size_t kArmourLine = 256;

// Blanks and control characters: what openssl drops from the end of a line.
bool Trailing(unsigned char c) { return c <= ' '; }
// What openssl's Base64 decoder passes over inside a line.
bool Blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The label of "<head>label-----" (what ends the line from its last dash on dropped, as openssl
// drops it); false when the line is not one.
bool ArmourLabel(std::string_view line, std::string_view head, std::string_view* label) {
  while (!line.empty() && Trailing(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (line.size() < head.size() + kDashes.size() || !line.starts_with(head) || !line.ends_with(kDashes)) return false;
  *label = line.substr(head.size(), line.size() - head.size() - kDashes.size());
  return true;
}

// How far the BER element at the front of `v` goes, where it may take `room` bytes (exactly that
// many when `exact`): its length when `v` holds it whole, kMore when `v` ends inside it with all it
// holds agreeing, kBad when the bytes are no such element. Constructed contents are walked, so that
// text is not taken for an element by its first two bytes alone.
constexpr int64_t kBad = -1, kMore = -2;
int64_t Element(asn1rt::ByteView v, uint64_t room, int depth, bool exact = false) {
  const uint8_t* start = v.p;
  ASN1Tag tag = 0;
  uint64_t length = 0;
  bool indefinite = false;
  int stat = asn1rt::ReadTag(v, &tag);
  if (stat == 0) stat = asn1rt::ReadLenValue(v, &length, &indefinite);
  if (stat != 0 || depth > 64) return stat == ASN_E_END_OF_BUF ? kMore : kBad;
  const uint64_t header = static_cast<uint64_t>(v.p - start), have = header + v.left;
  const bool constructed = (tag & TM_CONS) != 0;
  if (indefinite ? !constructed : header > room || length > room - header || (exact && length != room - header))
    return kBad;
  if (!constructed) return length <= v.left ? static_cast<int64_t>(header + length) : kMore;
  const uint64_t end = indefinite ? room : header + length;
  for (uint64_t at = header; indefinite || at < end;) {
    if (at >= have || (indefinite && at + 1 == have && start[at] == 0)) return kMore;
    if (indefinite && at + 2 <= have && start[at] == 0 && start[at + 1] == 0) return static_cast<int64_t>(at + 2);
    const int64_t child = Element({start + at, static_cast<uint32_t>(have - at)}, end - at, depth + 1);
    if (child < 0) return child;
    at += static_cast<uint64_t>(child);
  }
  return static_cast<int64_t>(end);
}

}  // namespace

Kind Tell(std::string_view head, uint64_t total) {
  const auto* p = reinterpret_cast<const uint8_t*>(head.data());
  const uint64_t n = std::min<uint64_t>(head.size(), UINT32_MAX);
  const bool whole = total == head.size();
  // Of a whole file the element fills it; of a longer one it goes on past the head (and to the
  // file's end where its size is known). Only a constructed element is told by its shape: a
  // primitive one's contents could be a line of text (a primitive DER file begins with a control
  // byte, below).
  const int64_t der = Element({p, static_cast<uint32_t>(n)}, total, 0, total != kUnknownSize);
  if (n > 0 && (p[0] & 0x20) != 0 && (whole ? der == static_cast<int64_t>(n) : der == kMore)) return Kind::kDer;
  Reader finder(AnyLabel, Kind::kPem);
  for (size_t at = 0; at < head.size() && !finder.begun(); at += 1 << 16)
    finder.Read(head.data() + at, std::min<size_t>(1 << 16, head.size() - at));
  if (whole && !finder.begun()) finder.Finish();  // a BEGIN line that ends the text
  if (finder.begun()) return Kind::kPem;
  // Bytes no text holds: DER that is cut short or damaged, or no encoding at all, for the DER
  // reader to say why.
  for (const char c : head) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < ' ' && !Blank(u) && u != '\n' && u != '\v' && u != '\f' && u != '\0') || u == 0x7F) return Kind::kDer;
  }
  Reader bare(AnyLabel, Kind::kBare);
  return bare.Read(head.data(), head.size()) ? Kind::kBare : Kind::kPem;
}

struct Reader::State {
  // kSeek: lines before a BEGIN line. kBody: inside a block. kBare: bare Base64. kDone: the END
  // line of the block read.
  enum class Phase { kSeek, kBody, kBare, kDone, kFailed };

  State(Labels l, Kind kind) : labels(std::move(l)), phase(kind == Kind::kBare ? Phase::kBare : Phase::kSeek) {}

  Labels labels;
  Phase phase;
  Failure failure = Failure::kNone;
  uint64_t at = 0;         // characters cut into lines before the piece
  size_t markRead = 0;     // bytes of a byte-order mark at the start, while it may be one
  bool markDone = false;

  // The line being read: one before the armour or one that begins with a dash is read whole, the
  // latter kept (up to kArmourLine + 1 characters); a data line goes to the decoder as it comes.
  bool inLine = false, kept = false, dash = false;
  std::string line;
  uint64_t lineAt = 0, lineLength = 0, lineWidth = 0;  // width: up to its last character that is no blank
  bool tail = false;  // a control character ended the data: only blanks may follow in the line
  bool lastCr = false;

  // The block: its label, whether it is passed over, and openssl's line rules after an empty
  // header set (lines of 64 characters, a shorter one only last).
  std::string label;
  bool skipping = false, begun = false, closed = false, emptyHeader = false, shortLine = false, afterNul = false;
  uint64_t bodyLines = 0;

  base64::Group group;
  int pad = 0;
  bool padded = false;  // the padding closed the data

  uint8_t* out = nullptr;
  uint64_t capacity = 0, decoded = 0;

  // The layout: the width from the first two data lines.
  TextForm form;
  uint64_t firstWidth = 0;
  int dataLines = 0;
  bool crlfKnown = false;

  bool Fail(Failure why) {
    phase = Phase::kFailed;
    failure = why;
    return false;
  }

  void Put(const uint8_t* bytes, size_t count) {
    if (skipping) return;
    for (size_t k = 0; k < count; ++k, ++decoded)
      if (decoded < capacity) out[decoded] = bytes[k];
  }
  void TakeGroup() {
    uint8_t bytes[3];
    Put(bytes, group.Take(bytes));
  }

  // Part of a data line: whole groups through the codec, what stops it one character at a time.
  bool Data(const unsigned char* p, size_t n, uint64_t pos) {
    for (size_t i = 0; i < n;) {
      if (group.count() == 0 && pad == 0 && !padded && !tail) {
        uint8_t scratch[3 * 1024];
        const uint64_t room = !skipping && decoded < capacity ? capacity - decoded : 0;
        uint8_t* to = room >= 3 ? out + decoded : scratch;
        const size_t most = static_cast<size_t>(std::min<uint64_t>(n - i, room >= 3 ? room / 3 * 4 : 4 * 1024));
        const base64::Decoded d = base64::DecodeSkippingBlanks(reinterpret_cast<const char*>(p + i), most, to);
        if (to == scratch) Put(scratch, d.written);
        else decoded += d.written;
        i += d.read;
        if (i >= n || d.read == most) continue;
      }
      const unsigned char c = p[i++];
      const uint8_t value = base64::kValues.value[c];
      const bool open = !tail && !padded && pad == 0;
      if (value != base64::kNotLetter && open) {
        if (group.Add(value)) TakeGroup();
      } else if (c == '=' && !tail && !padded && group.count() >= 2 && group.count() + pad < 4) {
        if (group.count() + ++pad == 4) TakeGroup(), padded = true;
      } else if (c == '\0' && phase == Phase::kBare) {
        afterNul = true;
        form.end = pos + i - 1;
        return Zeros(p + i, n - i);
      } else if (!Blank(c)) {
        if (c >= ' ' || phase != Phase::kBody) return Fail(Failure::kBadBase64);
        tail = true;  // openssl drops control characters at a line's end
      }
    }
    return true;
  }

  // After a zero byte that ends bare Base64: only zeros, blanks and line ends.
  bool Zeros(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] != 0 && !Blank(p[i]) && p[i] != '\n') return Fail(Failure::kBadBase64);
    return true;
  }

  void Begin(std::string_view found) {
    label.assign(found);
    skipping = !labels(found);
    begun = true;
    phase = Phase::kBody;
    group = base64::Group();
    pad = 0;
    padded = emptyHeader = shortLine = false;
    bodyLines = 0;
    if (!skipping) {
      form.begin = lineAt;
      form.label = label;
      form.crlf = !line.empty() && line.back() == '\r';
      crlfKnown = true;
    }
  }

  // A kept line is whole; `next` is where the text after it starts.
  bool Armour(uint64_t next) {
    std::string_view found;
    const bool whole = line.size() <= kArmourLine;
    if (phase == Phase::kSeek) {
      if (whole && ArmourLabel(line, kBeginHead, &found)) Begin(found);
      return true;
    }
    if (phase == Phase::kBare) return Fail(Failure::kBadBase64);
    if (!whole || !ArmourLabel(line, kEndHead, &found) || found != label) return Fail(Failure::kBadEndLine);
    // Armour needs whole groups, padding included.
    if (group.count() != 0) return Fail(Failure::kBadBase64);
    if (skipping) {
      skipping = false;
      phase = Phase::kSeek;
    } else {
      closed = true;
      phase = Phase::kDone;
      form.end = next;
    }
    return true;
  }

  bool LineEnds(uint64_t next) {
    inLine = false;
    if (kept) return Armour(next);
    if (!crlfKnown && !afterNul) form.crlf = lastCr, crlfKnown = true;  // what follows a zero is not read
    const bool content = lineWidth > 0;
    if (phase == Phase::kBody) {
      // The empty header set right after the BEGIN line; anywhere else the body's end before its
      // END line.
      if (!content && (bodyLines > 0 || emptyHeader)) return Fail(Failure::kBadEndLine);
      if (!content) emptyHeader = true;
      else if (emptyHeader && (shortLine || lineWidth > 64)) return Fail(Failure::kBadEndLine);
      else {
        shortLine = lineWidth < 64;
        ++bodyLines;
      }
    }
    if (content && !skipping && dataLines < 2 && ++dataLines == 1) firstWidth = lineWidth;
    return true;
  }

  // Cuts text into lines.
  bool Lines(const unsigned char* p, size_t n) {
    size_t i = 0;
    while (i < n && phase != Phase::kDone && phase != Phase::kFailed) {
      if (afterNul) return Zeros(p + i, n - i);
      if (!inLine) {
        inLine = true;
        dash = p[i] == '-';
        kept = phase == Phase::kSeek || dash;
        line.clear();
        lineAt = at + i;
        lineLength = lineWidth = 0;
        tail = lastCr = false;
      }
      const void* lf = std::memchr(p + i, '\n', n - i);
      const size_t end = lf == nullptr ? n : static_cast<size_t>(static_cast<const unsigned char*>(lf) - p);
      if (dash) {
        line.append(reinterpret_cast<const char*>(p + i), std::min(end - i, kArmourLine + 1 - line.size()));
      } else if (!kept) {
        if (!Data(p + i, end - i, at + i)) return false;
        size_t last = end;
        while (last > i && Trailing(p[last - 1])) --last;
        if (last > i) lineWidth = lineLength + (last - i);
        lineLength += end - i;
        if (end > i) lastCr = p[end - 1] == '\r';
      }
      i = end;
      if (i < n && !LineEnds(at + ++i)) return false;
    }
    return phase != Phase::kFailed;
  }

  bool Cut(const unsigned char* p, size_t n) {
    const bool ok = Lines(p, n);
    at += n;
    return ok;
  }

  bool Read(const unsigned char* p, size_t n) {
    if (phase == Phase::kFailed) return false;
    size_t i = 0;
    // A UTF-8 byte-order mark at the start is passed over; the bytes of one cut short begin the
    // first line.
    while (!markDone && i < n && p[i] == static_cast<unsigned char>(kByteOrderMark[markRead])) {
      ++i;
      if (++markRead == kByteOrderMark.size()) markDone = form.byteOrderMark = true, at = markRead;
    }
    if (!markDone && i < n) {
      markDone = true;
      if (!Cut(reinterpret_cast<const unsigned char*>(kByteOrderMark.data()), markRead)) return false;
    }
    return Cut(p + i, n - i);
  }

  bool Finish() {
    if (!markDone && markRead > 0 && !Cut(reinterpret_cast<const unsigned char*>(kByteOrderMark.data()), markRead))
      return false;
    markDone = true;
    if (phase == Phase::kFailed || (inLine && !LineEnds(at))) return false;
    if (phase == Phase::kSeek) return Fail(Failure::kNoStartLine);
    if (phase == Phase::kBody) return Fail(Failure::kBadEndLine);
    if (phase == Phase::kBare) {
      if (group.count() == 1) return Fail(Failure::kBadBase64);
      if (group.count() > 1) TakeGroup();
      if (!afterNul) form.end = at;
    }
    if (dataLines < 2) form.width = firstWidth <= 64 ? 64 : 0;
    else form.width = firstWidth > 4096 ? 0 : std::max<uint32_t>(4, static_cast<uint32_t>(firstWidth) / 4 * 4);
    return true;
  }
};

Reader::Reader(Labels labels, Kind kind) : state_(new State(std::move(labels), kind)) {}
Reader::~Reader() = default;

void Reader::SetOutput(uint8_t* out, uint64_t capacity) {
  state_->out = out;
  state_->capacity = out == nullptr ? 0 : capacity;
  state_->decoded = 0;
}

bool Reader::Read(const char* text, size_t n) { return state_->Read(reinterpret_cast<const unsigned char*>(text), n); }
bool Reader::Finish() { return state_->Finish(); }
uint64_t Reader::decoded() const { return state_->decoded; }
bool Reader::overflow() const { return state_->out != nullptr && state_->decoded > state_->capacity; }
Failure Reader::failure() const { return state_->failure; }
bool Reader::begun() const { return state_->begun; }
bool Reader::closed() const { return state_->closed; }
const TextForm& Reader::form() const { return state_->form; }

bool Append(Reader& reader, std::string_view piece, bool last, std::vector<uint8_t>* out) {
  // The end may complete a last group of its own.
  const uint64_t room = Reader::Capacity(piece.size()) + (last ? 3 : 0);
  const size_t had = out->size();
  out->resize(had + room);
  reader.SetOutput(out->data() + had, room);
  const bool ok = reader.Read(piece.data(), piece.size()) && (!last || reader.Finish());
  out->resize(had + reader.decoded());
  return ok;
}

namespace {

// The first block of `text` taken by `labels` (kind kPem) or the whole of it (kBare), read in
// pieces that double from 1 KiB to 64 KiB into an output that grows with the block: a small block
// of a long text costs its own size.
bool ReadBlock(std::string_view text, const Labels& labels, Kind kind, std::vector<uint8_t>* out, Where* where) {
  constexpr size_t kPiece = 1 << 16;
  Reader reader(labels, kind);
  out->clear();
  bool ok = true;
  for (size_t at = 0, piece = 1 << 10; ok && at < text.size() && !reader.closed(); piece = std::min(piece * 2, kPiece)) {
    ok = Append(reader, text.substr(at, piece), false, out);
    at += piece;
  }
  ok = ok && Append(reader, {}, true, out);
  if (!ok) out->clear();
  out->shrink_to_fit();
  if (ok && reader.form().label == "TRUSTED CERTIFICATE" && out->size() <= UINT32_MAX) {
    // The certificate alone: openssl's trust settings after it are not read.
    asn1rt::ByteView v{out->data(), static_cast<uint32_t>(out->size())}, certificate{nullptr, 0};
    if (asn1rt::ReadElement(v, nullptr, nullptr, &certificate, true) == 0) out->resize(certificate.left);
  }
  if (where) {
    const TextForm& form = reader.form();
    *where = Where{reader.failure(), static_cast<size_t>(form.begin), static_cast<size_t>(form.end), form.label};
  }
  return ok;
}

}  // namespace

bool Decode(std::string_view text, Labels labels, bool bare, std::vector<uint8_t>* out, Where* where) {
  const bool pem = TextKind(text) == Kind::kPem;
  if (!pem && !bare) {
    out->clear();
    if (where) *where = Where{Failure::kNoStartLine, 0, 0, {}};
    return false;
  }
  return ReadBlock(text, labels, pem ? Kind::kPem : Kind::kBare, out, where);
}

bool Load(std::string_view file, Labels labels, bool bare, std::vector<uint8_t>* der, Failure* why) {
  if (why) *why = Failure::kNone;
  if (Tell(file) == Kind::kDer) {
    der->assign(file.begin(), file.end());
    return true;
  }
  Where where;
  const bool ok = Decode(file, std::move(labels), bare, der, &where);
  if (why) *why = where.why;
  return ok;
}

bool DecodeAll(std::string_view text, Labels labels, std::vector<Block>* out, Failure* why) {
  out->clear();
  Failure failure = Failure::kNone;
  for (size_t at = 0; at < text.size();) {
    // Each block is read from the text after the one before.
    Block block;
    Where where;
    if (!ReadBlock(text.substr(at), labels, Kind::kPem, &block.der, &where)) {
      failure = where.why;
      break;
    }
    block.label = std::move(where.label);
    out->push_back(std::move(block));
    at += where.end;
  }
  // The text after the last block holds no other: its end is the list's end.
  if (failure == Failure::kNoStartLine && !out->empty()) failure = Failure::kNone;
  if (out->empty() && failure == Failure::kNone) failure = Failure::kNoStartLine;
  if (why) *why = failure;
  return failure == Failure::kNone;
}

}  // namespace platform::pem
