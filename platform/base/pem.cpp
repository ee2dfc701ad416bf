#include "platform/base/pem.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
  if (line.size() < head.size() + kDashes.size() || line.substr(0, head.size()) != head ||
      line.substr(line.size() - kDashes.size()) != kDashes)
    return false;
  *label = line.substr(head.size(), line.size() - head.size() - kDashes.size());
  return true;
}

// The length of the BER element at p[0..n) that may take up to `room` bytes; kMore when the bytes
// end inside it (all there agreeing), kBad when they are no element. Constructed contents are
// walked, so that text is not taken for an element by its first two bytes alone.
constexpr int64_t kBad = -1, kMore = -2;
// `exact`: the element must take the whole room.
int64_t Element(const uint8_t* p, uint64_t n, uint64_t room, int depth, bool exact = false) {
  if (depth > 64) return kBad;
  if (n == 0) return kMore;
  uint64_t i = 1;
  const bool constructed = (p[0] & 0x20) != 0;
  if ((p[0] & 0x1F) == 0x1F) {
    for (int k = 0;; ++k) {
      if (i >= n) return kMore;
      const uint8_t b = p[i++];
      if (k == 4 || (k == 0 && b == 0x80)) return kBad;
      if ((b & 0x80) == 0) break;
    }
  }
  if (i >= n) return kMore;
  const uint8_t first = p[i++];
  if (first == 0x80) {
    if (!constructed) return kBad;
    for (uint64_t at = i;;) {
      if (at + 2 > room) return kBad;
      if (at + 2 <= n && p[at] == 0 && p[at + 1] == 0) return static_cast<int64_t>(at + 2);
      if (at >= n || (at + 1 == n && p[at] == 0)) return kMore;
      const int64_t child = Element(p + at, n - at, room - at, depth + 1);
      if (child < 0) return child;
      at += static_cast<uint64_t>(child);
    }
  }
  uint64_t length = first;
  if (first & 0x80) {
    const int count = first & 0x7F;
    if (count > 7) return kBad;
    length = 0;
    for (int k = 0; k < count; ++k) {
      if (i >= n) return kMore;
      length = length << 8 | p[i++];
    }
  }
  if (i > room || length > room - i || (exact && length != room - i)) return kBad;
  const uint64_t end = i + length;
  if (!constructed) return end <= n ? static_cast<int64_t>(end) : kMore;
  for (uint64_t at = i; at < end;) {
    if (at >= n) return kMore;
    const int64_t child = Element(p + at, n - at, end - at, depth + 1);
    if (child < 0) return child;
    at += static_cast<uint64_t>(child);
  }
  return static_cast<int64_t>(end);
}

// Whether bare Base64 may hold the character: the alphabet, padding, blanks, line ends and the
// zeros that may end it.
bool BareCharacter(unsigned char c) {
  return base64::kValues.value[c] != base64::kNotLetter || c == '=' || Blank(c) || c == '\n' || c == '\0';
}

}  // namespace

bool BeginLineFinder::Feed(const char* text, size_t n) {
  size_t i = 0;
  while (i < n && !found_) {
    const char c = text[i];
    if (at_ < kByteOrderMark.size() && line_.size() == at_ && c == kByteOrderMark[at_]) {
      // The byte-order mark before the first line is no part of it.
      line_ += c;
      ++i, ++at_;
      if (line_ == kByteOrderMark) line_.clear();
      continue;
    }
    if (c == '\n') {
      std::string_view label;
      found_ = candidate_ && ArmourLabel(line_, kBeginHead, &label);
      line_.clear();
      candidate_ = true;
      ++i, ++at_;
      continue;
    }
    if (!candidate_) {
      // The rest of a line that is no BEGIN line.
      const void* lf = std::memchr(text + i, '\n', n - i);
      const size_t stop = lf == nullptr ? n : static_cast<size_t>(static_cast<const char*>(lf) - text);
      at_ += stop - i;
      i = stop;
      continue;
    }
    line_ += c;
    ++i, ++at_;
    candidate_ = line_.size() <= kArmourLine &&
                 (line_.size() <= kBeginHead.size() ? kBeginHead.substr(0, line_.size()) == line_
                                                    : line_.compare(0, kBeginHead.size(), kBeginHead) == 0);
    if (!candidate_) line_.clear();
  }
  return found_;
}

bool BeginLineFinder::Finish() {
  std::string_view label;
  if (!found_ && candidate_ && ArmourLabel(line_, kBeginHead, &label)) found_ = true;
  return found_;
}

Kind Tell(std::string_view head, uint64_t total) {
  const auto* p = reinterpret_cast<const uint8_t*>(head.data());
  const uint64_t n = head.size();
  const bool whole = total == n;
  const int64_t der = Element(p, n, total == kUnknownSize ? UINT64_MAX : total, 0, total != kUnknownSize);
  // Of a whole file the element fills it; of a longer one it goes on past the head (and to the
  // file's end where its size is known). Only a constructed element is told by its shape: the
  // contents of a primitive one are not looked at, so a line of text could pass for one (a
  // primitive DER file begins with a control byte, below).
  const bool constructed = n > 0 && (p[0] & 0x20) != 0;
  if (constructed && ((whole && der == static_cast<int64_t>(n)) || (!whole && der == kMore))) return Kind::kDer;
  BeginLineFinder finder;
  if (finder.Feed(head.data(), head.size()) || (whole && finder.Finish())) return Kind::kPem;
  if (head.substr(0, kByteOrderMark.size()) == kByteOrderMark) head.remove_prefix(kByteOrderMark.size());
  bool bare = true;
  for (const char c : head) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes no text holds: DER that is cut short or damaged, or no encoding at all, for the DER
    // reader to say why.
    if ((u < ' ' && !Blank(u) && u != '\n' && u != '\v' && u != '\f' && u != '\0') || u == 0x7F) return Kind::kDer;
    bare = bare && BareCharacter(u);
  }
  return bare ? Kind::kBare : Kind::kPem;
}

struct Reader::State {
  // kSeek: lines before a BEGIN line. kBody: inside a block. kBare: bare Base64. kDone: the END
  // line of the block read.
  enum class Phase { kSeek, kBody, kBare, kDone, kFailed };
  // The line being read: not begun, an armour line (it began with '-'), text, or data.
  enum class Line { kNone, kArmour, kText, kData };

  State(Labels l, Kind kind) : labels(std::move(l)), phase(kind == Kind::kBare ? Phase::kBare : Phase::kSeek) {}

  Labels labels;
  Phase phase;
  Failure failure = Failure::kNone;
  uint64_t at = 0;  // characters read before the piece
  size_t markMatched = 0;
  bool markDone = false;

  Line line = Line::kNone;
  uint64_t lineAt = 0;
  std::string armour;  // an armour line, up to kArmourLine characters
  uint64_t armourLength = 0;
  uint64_t lineRaw = 0;    // characters of a data line so far
  uint64_t lineWidth = 0;  // up to its last character that is no blank
  bool lineTail = false;   // a control character was read: only blanks may follow in the line
  bool lastCr = false;     // its last character was a CR

  // The block: its label, whether it is passed over, and openssl's line rules after an empty
  // header set (lines of 64 characters, a shorter one only last).
  std::string label;
  bool skipping = false;
  uint64_t bodyLines = 0;
  bool emptyHeader = false;
  bool shortLine = false;
  uint64_t beginAt = 0;
  bool closed = false;
  uint64_t consumed = 0;
  bool afterNul = false;  // bare Base64 ended by a zero: only zeros and blanks follow

  base64::Group group;
  int pad = 0;
  bool finished = false;  // the padding closed the data

  uint8_t* out = nullptr;
  uint64_t capacity = 0;
  uint64_t decoded = 0;

  // The layout, from the first two data lines.
  TextForm form;
  uint64_t firstWidth = 0;
  int dataLines = 0;
  bool settled = false;
  bool sawLineEnd = false;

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

  void Settle() {
    if (settled) return;
    settled = true;
    if (dataLines < 2) form.width = firstWidth <= 64 ? 64 : 0;
    else if (firstWidth > 4096) form.width = 0;
    else form.width = std::max<uint32_t>(4, static_cast<uint32_t>(firstWidth) / 4 * 4);
  }

  void LearnLine(bool data) {
    if (settled || skipping) return;
    if (!data) {
      if (dataLines > 0) Settle();
      return;
    }
    if (++dataLines == 1) firstWidth = lineWidth;
    else Settle();
  }

  // Groups of letters (blanks inside them passed over) from p[0..n), a part of one line: whole
  // groups through the codec, the rest a character at a time. false when the text is refused.
  bool Data(const unsigned char* p, size_t n) {
    size_t i = 0;
    while (i < n) {
      if (group.count() == 0 && !finished && !lineTail && pad == 0) {
        const uint64_t room = !skipping && decoded < capacity ? capacity - decoded : 0;
        base64::Decoded d;
        if (room >= 3) {
          d = base64::DecodeSkippingBlanks(reinterpret_cast<const char*>(p + i),
                                           static_cast<size_t>(std::min<uint64_t>(n - i, room / 3 * 4)), out + decoded);
          decoded += d.written;
        } else {
          uint8_t scratch[3 * 1024];
          d = base64::DecodeSkippingBlanks(reinterpret_cast<const char*>(p + i), std::min<size_t>(n - i, 4 * 1024),
                                           scratch);
          Put(scratch, d.written);
        }
        i += d.read;
        if (i >= n) break;
      }
      const unsigned char c = p[i++];
      const uint8_t value = base64::kValues.value[c];
      if (value != base64::kNotLetter) {
        if (lineTail || finished || pad > 0) return Fail(Failure::kBadBase64);
        if (group.Add(value)) {
          uint8_t bytes[3];
          Put(bytes, group.Take(bytes));
        }
      } else if (c == '=') {
        if (lineTail || finished || group.count() < 2 || group.count() + pad >= 4) return Fail(Failure::kBadBase64);
        if (group.count() + ++pad == 4) {
          uint8_t bytes[3];
          Put(bytes, group.Take(bytes));
          finished = true;
        }
      } else if (Blank(c)) {
      } else if (c == '\0' && phase == Phase::kBare) {
        afterNul = true;
        return Zeros(p + i, n - i);
      } else if (c < ' ' && phase == Phase::kBody) {
        lineTail = true;  // openssl drops control characters at a line's end
      } else {
        return Fail(Failure::kBadBase64);
      }
    }
    return true;
  }

  bool Zeros(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] != 0 && !Blank(p[i]) && p[i] != '\n') return Fail(Failure::kBadBase64);
    return true;
  }

  // The data ends: armour needs whole groups (padding included), bare Base64 takes a last group
  // of 2 or 3 characters.
  bool EndData() {
    if (group.count() == 0) return true;
    if (phase == Phase::kBody || group.count() == 1) return Fail(Failure::kBadBase64);
    uint8_t bytes[3];
    Put(bytes, group.Take(bytes));
    finished = true;
    return true;
  }

  // A whole line has been read; `next` is where the text after its line feed starts.
  bool LineEnds(uint64_t next) {
    const Line kind = line;
    line = Line::kNone;
    if (kind == Line::kArmour) {
      std::string_view found;
      const bool whole = armourLength <= kArmourLine;
      const std::string text = std::move(armour);
      armour.clear();
      armourLength = 0;
      if (phase == Phase::kSeek) {
        if (whole && ArmourLabel(text, kBeginHead, &found)) Begin(found, text);
        return true;
      }
      if (phase == Phase::kBare) return Fail(Failure::kBadBase64);
      if (!whole || !ArmourLabel(text, kEndHead, &found) || found != label) return Fail(Failure::kBadEndLine);
      LearnLine(false);
      if (!EndData()) return false;
      if (skipping) {
        skipping = false;
        phase = Phase::kSeek;
      } else {
        closed = true;
        phase = Phase::kDone;
        consumed = next;
      }
      return true;
    }
    if (kind != Line::kData) return true;
    const bool content = lineWidth > 0;
    if (!sawLineEnd && phase == Phase::kBare) form.crlf = lineRaw > 0 && lastCr;
    sawLineEnd = true;
    if (phase == Phase::kBody) {
      if (!content) {
        // The empty header set right after the BEGIN line; anywhere else the body's end before
        // its END line.
        if (bodyLines > 0 || emptyHeader) return Fail(Failure::kBadEndLine);
        emptyHeader = true;
      } else if (emptyHeader && (shortLine || lineWidth > 64)) {
        return Fail(Failure::kBadEndLine);
      } else {
        shortLine = lineWidth < 64;
        ++bodyLines;
      }
    }
    if (content) LearnLine(true);
    return true;
  }

  void Begin(std::string_view found, const std::string& text) {
    label.assign(found);
    skipping = !labels(found);
    phase = Phase::kBody;
    group = base64::Group();
    pad = 0;
    finished = emptyHeader = shortLine = false;
    bodyLines = 0;
    if (!skipping) {
      beginAt = lineAt;
      form.label = label;
      form.crlf = !text.empty() && text.back() == '\r';
      sawLineEnd = true;
    }
  }

  bool Read(const unsigned char* p, size_t n) {
    if (phase == Phase::kFailed) return false;
    size_t i = 0;
    while (i < n && phase != Phase::kDone && phase != Phase::kFailed) {
      if (afterNul) {
        if (!Zeros(p + i, n - i)) return false;
        break;
      }
      if (!markDone) {
        // A UTF-8 byte-order mark before the text is passed over.
        if (p[i] == static_cast<unsigned char>(kByteOrderMark[markMatched])) {
          ++i;
          if (++markMatched == kByteOrderMark.size()) {
            markDone = true;
            form.byteOrderMark = true;
          }
          continue;
        }
        markDone = true;
        if (markMatched > 0) {
          // Bytes of a mark cut short begin the first line: text, never Base64 or armour.
          if (phase == Phase::kBare) return Fail(Failure::kBadBase64);
          line = Line::kText;
          lineAt = 0;
        }
      }
      if (line == Line::kNone) {
        lineAt = at + i;
        lineRaw = lineWidth = 0;
        lineTail = lastCr = false;
        if (p[i] == '-') line = Line::kArmour;
        else line = phase == Phase::kSeek ? Line::kText : Line::kData;
      }
      const void* lf = std::memchr(p + i, '\n', n - i);
      const size_t end = lf == nullptr ? n : static_cast<size_t>(static_cast<const unsigned char*>(lf) - p);
      switch (line) {
        case Line::kArmour: {
          const size_t room = armour.size() < kArmourLine + 1 ? kArmourLine + 1 - armour.size() : 0;
          armour.append(reinterpret_cast<const char*>(p + i), std::min(room, end - i));
          armourLength += end - i;
          break;
        }
        case Line::kData: {
          if (!Data(p + i, end - i)) return false;
          if (afterNul) return true;
          size_t last = end;
          while (last > i && Trailing(p[last - 1])) --last;
          if (last > i) lineWidth = lineRaw + (last - i);
          lineRaw += end - i;
          if (end > i) lastCr = p[end - 1] == '\r';
          break;
        }
        default:
          break;
      }
      i = end;
      if (i < n) {
        ++i;  // the line feed
        if (!LineEnds(at + i)) return false;
      }
    }
    at += n;
    return phase != Phase::kFailed;
  }

  bool Finish() {
    if (phase == Phase::kFailed) return false;
    if (!markDone && markMatched > 0 && phase == Phase::kBare) return Fail(Failure::kBadBase64);
    if (line != Line::kNone && !LineEnds(at)) return false;
    switch (phase) {
      case Phase::kSeek:
        return Fail(Failure::kNoStartLine);
      case Phase::kBody:
        return Fail(Failure::kBadEndLine);
      case Phase::kBare:
        if (!EndData()) return false;
        consumed = at;
        break;
      default:
        break;
    }
    Settle();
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
bool Reader::closed() const { return state_->closed; }
uint64_t Reader::consumed() const { return state_->consumed; }
uint64_t Reader::beginAt() const { return state_->beginAt; }
const TextForm& Reader::form() const { return state_->form; }

namespace {

// Reads the first block of `text` (kind kPem) or the whole of it (kBare) into *out. With
// `measure`, a first pass counts the block's bytes and finds its end, and the second reads only its
// own text into an output of its size; else the output is sized for the whole text.
bool ReadInto(std::string_view text, const Labels& labels, Kind kind, bool measure, std::vector<uint8_t>* out,
              Where* where) {
  Reader first(labels, kind);
  bool ok = true;
  if (measure) {
    first.SetOutput(nullptr, 0);
    ok = first.Read(text.data(), text.size()) && first.Finish();
    if (ok) text = text.substr(0, static_cast<size_t>(first.consumed()));
  }
  Reader second(labels, kind);
  Reader& reader = measure ? second : first;
  if (ok) {
    out->resize(static_cast<size_t>(measure ? first.decoded() : Reader::Capacity(text.size())));
    reader.SetOutput(out->data(), out->size());
    ok = reader.Read(text.data(), text.size()) && reader.Finish();
  }
  out->resize(ok ? static_cast<size_t>(reader.decoded()) : 0);
  const Reader& told = measure ? first : reader;
  if (ok && told.form().label == "TRUSTED CERTIFICATE") {
    // The certificate alone: openssl's trust settings after it are not read.
    const int64_t certificate = Element(out->data(), out->size(), out->size(), 0);
    if (certificate > 0) out->resize(static_cast<size_t>(certificate));
  }
  if (where) {
    where->why = told.failure();
    where->begin = static_cast<size_t>(told.beginAt());
    where->end = static_cast<size_t>(told.consumed());
    where->label = told.form().label;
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
  return ReadInto(text, labels, pem ? Kind::kPem : Kind::kBare, false, out, where);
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
    // The block, rest form: each block is read from the text after the one before.
    Block block;
    Where where;
    if (!ReadInto(text.substr(at), labels, Kind::kPem, true, &block.der, &where)) {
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
