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

// Character classes of the reader: values 0..63, then the separators and the rest.
enum : uint8_t { kPad = 0x40, kBlank = 0xE0, kLineFeed = 0xF0, kReturn = 0xF1, kDash = 0xF2, kNul = 0xFE, kInvalid = 0xFF };

struct ReverseTable {
  uint8_t entry[256];
  constexpr ReverseTable() : entry() {
    for (int i = 0; i < 256; ++i) {
      const uint8_t value = base64::kValues.value[i];
      entry[i] = value == base64::kNotLetter ? static_cast<uint8_t>(kInvalid) : value;
    }
    entry[static_cast<unsigned char>('=')] = kPad;
    entry[static_cast<unsigned char>(' ')] = kBlank;
    entry[static_cast<unsigned char>('\t')] = kBlank;
    entry[static_cast<unsigned char>('\v')] = kBlank;
    entry[static_cast<unsigned char>('\f')] = kBlank;
    entry[static_cast<unsigned char>('\n')] = kLineFeed;
    entry[static_cast<unsigned char>('\r')] = kReturn;
    entry[static_cast<unsigned char>('-')] = kDash;
    entry[0] = kNul;
  }
};
constexpr ReverseTable kReverse;

bool IsSpace(uint8_t e) { return e == kBlank || e == kLineFeed || e == kReturn; }
bool IsLineBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

constexpr std::string_view kBeginHead = "-----BEGIN ", kEndHead = "-----END ", kDashes = "-----";

// The label of "<head>label-----" (trailing blanks and control characters dropped, as openssl
// drops them); false when the line is not one.
bool ArmourLabel(std::string_view line, std::string_view head, std::string_view* label) {
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
  if (line.size() < head.size() + kDashes.size() || line.substr(0, head.size()) != head ||
      line.substr(line.size() - kDashes.size()) != kDashes)
    return false;
  *label = line.substr(head.size(), line.size() - head.size() - kDashes.size());
  return true;
}

// True when p[0..n) holds a line with nothing but blanks: `content` says whether the line open
// at p[0] already had a character.
bool HasBlankLine(const unsigned char* p, size_t n, bool content) {
  size_t pos = 0;
  for (;;) {
    const void* lf = std::memchr(p + pos, '\n', n - pos);
    if (lf == nullptr) return false;
    const size_t at = static_cast<size_t>(static_cast<const unsigned char*>(lf) - p);
    for (size_t k = pos; !content && k < at; ++k) content = !IsLineBlank(p[k]);
    if (!content) return true;
    content = false;
    pos = at + 1;
  }
}

// Learns a Base64 text's layout from its first lines, given in pieces of any size: the first data
// line's width and line end. It looks at no more once two data lines (or a data line and the END
// line) have been seen.
class FormScanner {
 public:
  // A BEGIN line opened the text: its label, and its line end tells the others'.
  void Begin(std::string_view label, bool crlf) {
    *this = FormScanner();
    form_.label = label;
    form_.crlf = crlf;
    sawLineEnd_ = true;
  }

  void Scan(const char* p, size_t n) {
    for (size_t i = 0; i < n && !settled_; ++i) {
      const char c = p[i];
      if (c == '\n') {
        EndLine();
        continue;
      }
      if (c == '\0') {  // a terminating zero ends the text
        Finish();
        return;
      }
      if (length_ == 0) firstChar_ = c;
      ++length_;
      // Blanks and a CR at the end of a line are not part of its width.
      trailing_ = c == '\r' || c == ' ' || c == '\t' ? trailing_ + 1 : 0;
      lastCr_ = c == '\r';
    }
  }

  void Finish() {
    if (settled_) return;
    if (length_ > 0) EndLine();
    Settle();
  }

  const TextForm& form() const { return form_; }

 private:
  static constexpr uint32_t kMaxWidth = 4096;  // wider lines are taken as one line

  void EndLine() {
    if (!sawLineEnd_) form_.crlf = lastCr_;  // the first line end tells them all
    sawLineEnd_ = true;
    const uint64_t width = length_ - trailing_;
    if (width > 0 && firstChar_ == '-') {
      if (dataLines_ > 0) Settle();  // the END line
    } else if (width > 0) {
      if (++dataLines_ == 1) firstWidth_ = width;
      else Settle();
    }
    length_ = trailing_ = 0;
    lastCr_ = false;
  }

  void Settle() {
    if (settled_) return;
    settled_ = true;
    if (dataLines_ < 2) form_.width = firstWidth_ <= 64 ? 64 : 0;
    else if (firstWidth_ > kMaxWidth) form_.width = 0;
    else form_.width = std::max<uint32_t>(4, static_cast<uint32_t>(firstWidth_) / 4 * 4);
  }

  TextForm form_;
  char firstChar_ = 0;
  uint64_t length_ = 0;
  uint64_t trailing_ = 0;
  uint64_t firstWidth_ = 0;
  int dataLines_ = 0;
  bool lastCr_ = false;
  bool sawLineEnd_ = false;
  bool settled_ = false;
};

}  // namespace

struct Reader::State {
  // kStart: only blanks so far. kFirstLine: text that is all Base64 so far, held (up to
  // kHeldText characters) until it shows whether it is bare Base64 or text before the armour. kSeek / kSeekStart: within / at the start of a line of
  // text before a BEGIN line. kBody: inside a block. kBare: bare Base64. kDone: the END line read.
  enum class Mode { kStart, kFirstLine, kSeek, kSeekStart, kBody, kBare, kDone, kFailed };

  State(Labels l, bool b) : labels(std::move(l)), bareAllowed(b) {}

  Labels labels;
  bool bareAllowed;
  Mode mode = Mode::kStart;
  Failure failure = Failure::kNone;

  // The piece being read and what came before it.
  const unsigned char* piece = nullptr;
  size_t pieceLength = 0;
  uint64_t base = 0;
  uint64_t consumed = 0;

  // Lines: at the very start of one, and whether it has had a character other than blanks.
  bool lineStart = true;
  bool lineContent = false;
  // A line that begins with '-', being read: its start (up to kKeep characters) and length.
  static constexpr size_t kKeep = 256;
  bool inArmourLine = false;
  std::string armourLine;
  uint64_t armourLength = 0;
  uint64_t armourAt = 0;  // where it starts in the text
  uint64_t beginAt = 0;   // where the BEGIN line of the block read starts
  // The text while it is undecided: all Base64 so far, it may yet be text before a BEGIN line.
  std::string held;

  // The body: output, group, padding.
  uint8_t* out = nullptr;
  uint64_t capacity = 0;
  uint64_t decoded = 0;
  base64::Group group;
  int pad = 0;
  bool finished = false;
  bool sawData = false;
  bool afterNul = false;
  bool skipping = false;     // a block of a label not taken: read through, nothing written
  bool emptyHeader = false;  // the blank line right after the BEGIN line was read
  std::string label;
  bool closed = false;
  FormScanner scanner;

  bool Fail(Failure why) {
    mode = Mode::kFailed;
    failure = why;
    return false;
  }

  void Put(const uint8_t* bytes, size_t count) {
    if (count > 0) sawData = true;
    if (skipping) return;
    for (size_t k = 0; k < count; ++k, ++decoded) {
      if (decoded < capacity) out[decoded] = bytes[k];
    }
  }

  void FinishGroup() {
    uint8_t bytes[3];
    Put(bytes, group.Take(bytes));
    finished = true;
  }

  // The end of the data: armour needs whole groups (padding included), bare Base64 takes a last
  // group of 2 or 3 characters.
  bool FinishData() {
    if (group.count() == 0) return true;
    if (mode == Mode::kBody || group.count() == 1) return Fail(Failure::kBadBase64);
    FinishGroup();
    return true;
  }

  // Groups of letters with blanks and line ends between and inside them, up to the first other
  // character; returns the text they took, and in *stop where the codec stopped. Written straight
  // into the output while it has room for all they could give, else a slice at a time through a
  // scratch buffer and counted.
  size_t DecodeWholeGroups(const unsigned char* p, size_t n, size_t* stop) {
    const char* text = reinterpret_cast<const char*>(p);
    const uint64_t room = !skipping && decoded < capacity ? capacity - decoded : 0;
    base64::Decoded d;
    if (room >= 3) {
      d = base64::DecodeSkippingBlanks(text, static_cast<size_t>(std::min<uint64_t>(n, room / 3 * 4)), out + decoded);
      decoded += d.written;
      if (d.written > 0) sawData = true;
    } else {
      uint8_t scratch[3 * 1024];
      d = base64::DecodeSkippingBlanks(text, std::min<size_t>(n, 4 * 1024), scratch);
      Put(scratch, d.written);
    }
    *stop = d.stop;
    return d.read;
  }

  static bool OnlyZerosAndSpace(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != 0 && !IsSpace(kReverse.entry[p[i]])) return false;
    }
    return true;
  }

  // Keeps the start of the armour line from `from` up to its line feed (or the piece's end);
  // returns where it stopped.
  size_t TakeArmourLine(const unsigned char* p, size_t n, size_t from) {
    const void* lf = std::memchr(p + from, '\n', n - from);
    const size_t i = lf == nullptr ? n : static_cast<size_t>(static_cast<const unsigned char*>(lf) - p);
    const size_t room = armourLine.size() < kKeep ? kKeep - armourLine.size() : 0;
    armourLine.append(reinterpret_cast<const char*>(p + from), std::min(room, i - from));
    armourLength += i - from;
    return i;
  }

  // The rest of the piece from `at` (the text after a BEGIN line, or bare Base64) goes to the
  // layout's scanner.
  void ScanRest(size_t at) {
    if (at < pieceLength) scanner.Scan(reinterpret_cast<const char*>(piece + at), pieceLength - at);
  }

  // A whole line that begins with '-' was read; `next` is where the text after its line feed
  // starts in the piece. false when the text is refused.
  bool ArmourLineEnds(size_t next) {
    inArmourLine = false;
    std::string_view line = armourLine;
    const bool whole = armourLength <= kKeep;
    std::string_view found;
    switch (mode) {
      case Mode::kFirstLine:
        // After text that is all Base64: a BEGIN line of a label taken makes it text before the
        // armour; any other armour line ends bare Base64.
        if (!(whole && ArmourLabel(line, kBeginHead, &found) && labels(found))) {
          if (!GoBare(next)) return false;
          return ArmourLineEnds(next);
        }
        held.clear();
        [[fallthrough]];
      case Mode::kStart:
      case Mode::kSeekStart:
      case Mode::kSeek:
        if (whole && ArmourLabel(line, kBeginHead, &found)) {
          label.assign(found);
          skipping = !labels(found);
          mode = Mode::kBody;
          group = base64::Group();
          pad = 0;
          finished = sawData = emptyHeader = false;
          if (!skipping) {
            beginAt = armourAt;
            scanner.Begin(found, !line.empty() && line.back() == '\r');
            ScanRest(next);
          }
        } else {
          mode = Mode::kSeekStart;  // a line of text
        }
        break;
      case Mode::kBody:
        if (!whole || !ArmourLabel(line, kEndHead, &found) || found != label) return Fail(Failure::kBadEndLine);
        if (!FinishData()) return false;
        if (skipping) {
          skipping = false;
          mode = Mode::kSeekStart;
        } else {
          closed = true;
          mode = Mode::kDone;
          consumed = base + next;
        }
        break;
      case Mode::kBare:
        // An armour line after the data ends it: a second block is not appended.
        if ((sawData || group.count() > 0) && !finished) {
          if (!FinishData()) return false;
          finished = true;
        }
        break;
      default:
        break;
    }
    armourLine.clear();
    armourLength = 0;
    lineStart = true;
    lineContent = false;
    return true;
  }

  // The held first line is Base64: it and the text from `at` on are read as bare Base64.
  bool GoBare(size_t at) {
    mode = Mode::kBare;
    scanner.Scan(held.data(), held.size());
    ScanRest(at);
    lineStart = true;
    lineContent = false;
    Body(reinterpret_cast<const unsigned char*>(held.data()), held.size(), 0);
    held.clear();
    return mode != Mode::kFailed;
  }

  // Reads body or bare text from p[i]; returns where it stopped: n, or where the mode changed
  // (an armour line begins), or failed.
  size_t Body(const unsigned char* p, size_t n, size_t i) {
    size_t fastFrom = 0;
    while (i < n) {
      // Whole groups: the common case, decoded by the codec without the state below. Before the
      // body's first character a blank line may still be the empty header, so that goes slowly.
      if (group.count() == 0 && !finished && i >= fastFrom && (lineContent || sawData || mode == Mode::kBare)) {
        size_t stop = 0;
        const size_t start = i;
        const size_t read = DecodeWholeGroups(p + i, n - i, &stop);
        if (read > 0) {
          if (mode == Mode::kBody && HasBlankLine(p + start, read, lineContent)) {
            Fail(Failure::kBadEndLine);
            return n;
          }
          lineStart = false;
          lineContent = true;
        }
        i += read;
        fastFrom = start + stop;
        if (i >= n) break;
      }
      const uint8_t e = kReverse.entry[p[i]];
      if (e < 64) {
        if (finished || pad > 0) {
          Fail(Failure::kBadBase64);
          return n;
        }
        if (group.Add(e)) {
          uint8_t bytes[3];
          Put(bytes, group.Take(bytes));
        }
        lineStart = false;
        lineContent = true;
      } else if (e == kPad) {
        if (finished || group.count() < 2 || group.count() + pad >= 4) {
          Fail(Failure::kBadBase64);
          return n;
        }
        ++pad;
        if (group.count() + pad == 4) FinishGroup();
        lineStart = false;
        lineContent = true;
      } else if (e == kLineFeed) {
        if (!lineContent && mode == Mode::kBody) {
          // A blank line: the empty header set right after the BEGIN line, else the body's end
          // before its END line.
          if (sawData || group.count() > 0 || pad > 0 || emptyHeader) {
            Fail(Failure::kBadEndLine);
            return n;
          }
          emptyHeader = true;
        }
        lineStart = true;
        lineContent = false;
      } else if (IsSpace(e)) {
        lineStart = false;
      } else if (e == kDash && lineStart) {
        inArmourLine = true;
        armourAt = base + i;
        return i;
      } else if (e == kNul && mode == Mode::kBare) {
        // A terminating zero: only zeros and white space may follow.
        afterNul = true;
        if (!OnlyZerosAndSpace(p + i, n - i)) Fail(Failure::kBadBase64);
        return n;
      } else {
        Fail(mode == Mode::kBody && e == kDash ? Failure::kBadEndLine : Failure::kBadBase64);
        return n;
      }
      ++i;
    }
    return n;
  }

  bool Read(const unsigned char* p, size_t n) {
    if (mode == Mode::kFailed) return false;
    if (mode == Mode::kDone) return true;
    if (afterNul) {
      base += n;
      return OnlyZerosAndSpace(p, n) || Fail(Failure::kBadBase64);
    }
    piece = p;
    pieceLength = n;
    if ((mode == Mode::kBody && !skipping) || mode == Mode::kBare) scanner.Scan(reinterpret_cast<const char*>(p), n);
    size_t i = 0;
    while (i < n && mode != Mode::kFailed && mode != Mode::kDone && !afterNul) {
      if (inArmourLine) {
        i = TakeArmourLine(p, n, i);
        if (i == n) break;
        ++i;
        if (!ArmourLineEnds(i)) break;
        continue;
      }
      const unsigned char c = p[i];
      const uint8_t e = kReverse.entry[c];
      switch (mode) {
        case Mode::kStart:
          if (IsSpace(e)) {
            ++i;
          } else if (c == '-') {
            inArmourLine = true;
            armourAt = base + i;
          } else if (!bareAllowed) {
            mode = Mode::kSeek;
          } else if (e == kNul) {
            GoBare(i);
          } else {
            mode = Mode::kFirstLine;
          }
          break;
        case Mode::kFirstLine:
          if (e == kNul) {
            GoBare(i);
          } else if (c == '-' && (held.empty() || held.back() == '\n')) {
            inArmourLine = true;
            armourAt = base + i;
          } else if (e < 64 || e == kPad || IsSpace(e)) {
            held += static_cast<char>(c);
            ++i;
            if (held.size() >= kHeldText) GoBare(i);
          } else {
            // Not Base64 (a colon, a period): text before the armour.
            held.clear();
            mode = Mode::kSeek;
          }
          break;
        case Mode::kSeek: {
          const void* lf = std::memchr(p + i, '\n', n - i);
          if (lf == nullptr) {
            i = n;
          } else {
            i = static_cast<size_t>(static_cast<const unsigned char*>(lf) - p) + 1;
            mode = Mode::kSeekStart;
          }
          break;
        }
        case Mode::kSeekStart:
          if (c == '-') {
            inArmourLine = true;
            armourAt = base + i;
          } else if (c == '\n') {
            ++i;
          } else {
            mode = Mode::kSeek;
          }
          break;
        case Mode::kBody:
        case Mode::kBare:
          i = Body(p, n, i);
          break;
        default:
          break;
      }
    }
    base += n;
    piece = nullptr;
    pieceLength = 0;
    return mode != Mode::kFailed;
  }

  bool Finish() {
    if (mode == Mode::kFailed) return false;
    if (inArmourLine && !ArmourLineEnds(pieceLength)) return false;
    piece = nullptr;
    pieceLength = 0;
    switch (mode) {
      case Mode::kStart:
        if (!bareAllowed) return Fail(Failure::kNoStartLine);
        break;
      case Mode::kFirstLine:
        if (!GoBare(0)) return false;
        if (!FinishData()) return false;
        break;
      case Mode::kSeek:
      case Mode::kSeekStart:
        return Fail(Failure::kNoStartLine);
      case Mode::kBody:
        return Fail(Failure::kBadEndLine);
      case Mode::kBare:
        if (!FinishData()) return false;
        break;
      default:
        break;
    }
    if (mode != Mode::kDone) consumed = base;
    scanner.Finish();
    return true;
  }
};

Reader::Reader(Labels labels, bool bare) : state_(new State(std::move(labels), bare)) {}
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
const TextForm& Reader::form() const { return state_->scanner.form(); }

bool Decode(std::string_view text, Labels labels, bool bare, std::vector<uint8_t>* out, Where* where) {
  Reader reader(labels, bare);
  out->resize(Reader::Capacity(text.size()));
  reader.SetOutput(out->data(), out->size());
  const bool ok = reader.Read(text.data(), text.size()) && reader.Finish();
  out->resize(ok ? reader.decoded() : 0);
  if (where) {
    where->why = reader.failure();
    where->begin = static_cast<size_t>(reader.beginAt());
    where->end = static_cast<size_t>(reader.consumed());
    where->label = reader.form().label;
  }
  return ok;
}

bool DecodeAll(std::string_view text, Labels labels, std::vector<Block>* out, Failure* why) {
  out->clear();
  Failure failure = Failure::kNone;
  size_t at = 0;
  while (at < text.size()) {
    Block block;
    Where where;
    const bool ok = Decode(text.substr(at), labels, false, &block.der, &where);
    failure = where.why;
    if (!ok) break;
    block.label = std::move(where.label);
    out->push_back(std::move(block));
    at += where.end;
  }
  // The text after the last block holds no other: its end is the list's end.
  if (failure == Failure::kNoStartLine && !out->empty()) failure = Failure::kNone;
  if (why) *why = failure;
  return failure == Failure::kNone && !out->empty();
}

bool StartsAsText(const uint8_t* data, uint64_t length) {
  if (data == nullptr || length == 0) return false;
  const auto blank = [](uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (!blank(data[0]) && (data[0] <= ' ' || data[0] >= 0x7F || data[0] == '0')) return false;
  // Binary bytes that happen to begin with a letter are not taken for text: the head of a text
  // holds no control character but blanks (and a terminating zero).
  for (uint64_t i = 1; i < std::min<uint64_t>(length, kTextHead); ++i) {
    if ((data[i] < ' ' && !blank(data[i]) && data[i] != 0) || data[i] == 0x7F) return false;
  }
  return true;
}

}  // namespace platform::pem
