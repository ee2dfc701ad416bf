#include "platform/base/pem.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "asn1/runtime/rtbersrc/rttaglen.h"
#include "platform/base/base64.h"

namespace platform::pem {

bool MessageLabel(std::string_view label) {
  return label == "CMS" || label == "PKCS7" || label == "PKCS #7 SIGNED DATA" || label == "SIGNED MESSAGE" ||
         label == "ENCRYPTED MESSAGE";
}

bool CertificateLabel(std::string_view label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kBeginHead = "-----BEGIN ", kEndHead = "-----END ", kDashes = "-----";
// An armour line has at most kArmourLine characters. A line's start is read whole up to kLine
// characters (a byte-order mark and one character more than an armour line) where it may be one.
constexpr size_t kArmourLine = 256, kLine = kArmourLine + 4;

// What openssl's Base64 decoder passes over inside a line.
bool Blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The label of "<head>label-----" (blanks and control characters after the last dash dropped, as
// openssl drops them); false when the line is not one.
bool ArmourLabel(std::string_view line, std::string_view head, std::string_view* label) {
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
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
  if (n > 0 && (p[0] & 0x20) != 0 && (whole ? der == static_cast<int64_t>(n) : der == kMore))
    return Kind::kDer;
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
  // kSeek: lines before a BEGIN line. kBody: inside a block. kBare: bare Base64. kZeros: after the
  // zero byte that ends bare Base64 (only zeros and blanks may follow). kDone: the END line read.
  enum class Phase { kSeek, kBody, kBare, kZeros, kDone, kFailed } phase;
  Labels labels;
  Failure failure = Failure::kNone;
  uint64_t at = 0;  // characters read before the piece

  // The line: a line before the armour, or one in the body that begins with a dash, is an armour
  // line or passed over; a data line goes to the decoder as it comes. `head` keeps the start of a
  // line that goes on into the next piece until it tells which. `width`: up to its last character
  // above a blank.
  std::string head;
  bool inLine = false, armour = false, tail = false, lastCr = false;
  uint64_t lineAt = 0, length = 0, width = 0;

  // The block: its label, whether it is passed over, openssl's line rules after an empty header set
  // (lines of 64 characters, a shorter one only last), the group being read and its padding.
  std::string label;
  bool skipping = false, begun = false, emptyHeader = false, shortLine = false, dataSeen = false;
  base64::Group group;
  int pad = 0;

  uint8_t* out = nullptr;
  uint64_t capacity = 0, decoded = 0;

  // The layout: the first data line's width, whether a second one follows, the first line's end.
  TextForm form;
  uint64_t firstWidth = 0;
  int dataLines = 0;
  bool crlfKnown = false;

  State(Labels l, Kind kind) : phase(kind == Kind::kBare ? Phase::kBare : Phase::kSeek), labels(std::move(l)) {}

  bool Fail(Failure why) {
    phase = Phase::kFailed;
    failure = why;
    return false;
  }

  void Put(const uint8_t* bytes, size_t count) {
    if (skipping) return;
    if (decoded < capacity) std::memcpy(out + decoded, bytes, std::min<uint64_t>(count, capacity - decoded));
    decoded += count;
  }
  void TakeGroup() {
    uint8_t bytes[3];
    Put(bytes, group.Take(bytes));
  }

  // Data characters (`from`: where they stand): whole groups through the codec, straight into the
  // output where it has room; what stops the codec one character at a time.
  bool Data(const unsigned char* p, size_t n, uint64_t from) {
    for (size_t i = 0; i < n;) {
      if (phase == Phase::kZeros) {
        if (p[i] != 0 && !Blank(p[i])) return Fail(Failure::kBadBase64);
        ++i;
        continue;
      }
      if (group.count() == 0 && pad == 0 && !tail) {
        uint8_t scratch[3 * 1024];
        const uint64_t room = !skipping && decoded < capacity ? capacity - decoded : 0;
        const size_t most = static_cast<size_t>(std::min<uint64_t>(n - i, room >= 3 ? room / 3 * 4 : 4 * 1024));
        const base64::Decoded d =
            base64::DecodeSkippingBlanks(reinterpret_cast<const char*>(p + i), most, room >= 3 ? out + decoded : scratch);
        if (room >= 3) decoded += d.written;
        else Put(scratch, d.written);
        i += d.read;
        if (i >= n || d.read == most) continue;
      }
      const unsigned char c = p[i++];
      const uint8_t value = base64::kValues.value[c];
      if (value != base64::kNotLetter && pad == 0 && !tail) {
        if (group.Add(value)) TakeGroup();
      } else if (c == '=' && !tail && group.count() >= 2 && group.count() + pad < 4) {
        if (group.count() + ++pad == 4) TakeGroup();
      } else if (c == '\0' && phase == Phase::kBare) {
        phase = Phase::kZeros;
        form.end = from + i - 1;
      } else if (!Blank(c)) {
        if (c >= ' ' || phase != Phase::kBody) return Fail(Failure::kBadBase64);
        tail = true;  // openssl drops control characters at a line's end: only blanks may follow
      }
    }
    return true;
  }

  // An armour line; `whole` when all of it is there and no longer than one.
  bool Armour(std::string_view line, bool whole, uint64_t next) {
    std::string_view found;
    if (phase == Phase::kSeek) {
      if (!whole || !ArmourLabel(line, kBeginHead, &found)) return true;
      label.assign(found);
      skipping = !labels(found);
      begun = true;
      phase = Phase::kBody;
      group = base64::Group();
      pad = 0;
      emptyHeader = shortLine = dataSeen = false;
      if (!skipping) form.begin = lineAt, form.label = label, form.crlf = line.back() == '\r';
      return true;
    }
    if (!whole || !ArmourLabel(line, kEndHead, &found) || found != label) return Fail(Failure::kBadEndLine);
    if (group.count() != 0) return Fail(Failure::kBadBase64);  // armour needs whole groups, padding included
    if (!skipping) form.end = next;
    phase = skipping ? Phase::kSeek : Phase::kDone;
    skipping = false;
    return true;
  }

  // The end of a data line: the layout, and in a body the empty header set right after the BEGIN
  // line (anywhere else a blank line is the body's end before its END line).
  bool LineEnds() {
    if (phase == Phase::kBare && !crlfKnown) form.crlf = lastCr, crlfKnown = true;
    if (width > 0 && !skipping && dataLines < 2 && ++dataLines == 1) firstWidth = width;
    if (phase != Phase::kBody) return true;
    if (width == 0) {
      if (dataSeen || emptyHeader) return Fail(Failure::kBadEndLine);
      emptyHeader = true;
    } else {
      if (emptyHeader && (shortLine || width > 64)) return Fail(Failure::kBadEndLine);
      shortLine = width < 64;
      dataSeen = true;
    }
    return true;
  }

  // A line, or a part of one: first the whole line or its first kLine characters, then the rest as
  // it comes. `from`: where the part stands; `next`: where the text after the line starts (after
  // its line feed), 0 while the line goes on. A byte-order mark at the start is passed over here.
  bool Part(std::string_view s, uint64_t from, uint64_t next) {
    if (!inLine) {
      if (from == 0 && s.starts_with(kByteOrderMark)) {
        s.remove_prefix(kByteOrderMark.size());
        from = kByteOrderMark.size();
        form.byteOrderMark = true;
      }
      lineAt = from;
      length = width = 0;
      tail = lastCr = false;
      armour = phase == Phase::kSeek || (phase == Phase::kBody && s.starts_with('-'));
      if (armour && !Armour(s, next != 0 && s.size() <= kArmourLine, next)) return false;
    }
    inLine = next == 0;
    if (armour) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    if (!Data(p, s.size(), from)) return false;
    size_t last = s.size();
    while (last > 0 && p[last - 1] <= ' ') --last;
    if (last > 0) width = length + last;
    length += s.size();
    if (!s.empty()) lastCr = s.back() == '\r';
    return next != 0 ? LineEnds() : true;
  }

  // Whether the start of a line read so far tells what it is: a data line is read as it comes; a line
  // that may be an armour line, or a byte-order mark at the text's start, is gathered first.
  bool Told(std::string_view start, uint64_t from) const {
    if (from == 0 && start.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(start)) return false;
    return phase == Phase::kBare || phase == Phase::kZeros || (phase == Phase::kBody && !start.empty() && start[0] != '-');
  }

  // Cuts a piece into lines; the start of a line still untold when the piece ends is kept in `head`.
  bool Read(const char* p, size_t n) {
    for (size_t i = 0; i < n && phase != Phase::kDone && phase != Phase::kFailed;) {
      const auto* lf = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
      const size_t end = lf != nullptr ? static_cast<size_t>(lf - p) : n;
      const std::string_view rest(p + i, end - i);
      if (inLine || (head.empty() && (lf != nullptr || rest.size() >= kLine || Told(rest, at + i)))) {
        if (!Part(rest, at + i, lf != nullptr ? at + end + 1 : 0)) return false;
        i = end + (lf != nullptr);
        continue;
      }
      const size_t take = std::min(rest.size(), kLine - head.size());
      head.append(p + i, take);
      i += take;
      const bool ends = lf != nullptr && i == end;
      if (!ends && head.size() < kLine && !Told(head, at + i - head.size())) break;
      const bool ok = Part(head, at + i - head.size(), ends ? at + i + 1 : 0);
      head.clear();
      if (!ok) return false;
      i += ends;
    }
    at += n;
    return phase != Phase::kFailed;
  }

  bool Finish() {
    if (phase == Phase::kFailed || ((inLine || !head.empty()) && !Part(head, at - head.size(), at))) return false;
    if (phase == Phase::kSeek) return Fail(Failure::kNoStartLine);
    if (phase == Phase::kBody) return Fail(Failure::kBadEndLine);
    if (phase != Phase::kDone) {  // bare Base64: a last group of 2 or 3 letters gives 1 or 2 bytes
      if (group.count() == 1) return Fail(Failure::kBadBase64);
      TakeGroup();
      if (phase == Phase::kBare) form.end = at;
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

bool Reader::Read(const char* text, size_t n) { return state_->Read(text, n); }
bool Reader::Finish() { return state_->Finish(); }
uint64_t Reader::decoded() const { return state_->decoded; }
bool Reader::overflow() const { return state_->out != nullptr && state_->decoded > state_->capacity; }
Failure Reader::failure() const { return state_->failure; }
bool Reader::begun() const { return state_->begun; }
bool Reader::closed() const { return state_->phase == State::Phase::kDone; }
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
bool ReadBlock(std::string_view text, const Labels& labels, Kind kind, std::vector<uint8_t>* out, Failure* why,
               TextForm* form) {
  Reader reader(labels, kind);
  out->clear();
  bool ok = true;
  for (size_t at = 0, piece = 1 << 10; ok && at < text.size() && !reader.closed();
       at += piece, piece = std::min<size_t>(piece * 2, 1 << 16))
    ok = Append(reader, text.substr(at, piece), false, out);
  ok = ok && Append(reader, {}, true, out);
  if (!ok) out->clear();
  out->shrink_to_fit();
  if (ok && reader.form().label == "TRUSTED CERTIFICATE" && out->size() <= UINT32_MAX) {
    // The certificate alone: openssl's trust settings after it are not read.
    asn1rt::ByteView v{out->data(), static_cast<uint32_t>(out->size())}, certificate{nullptr, 0};
    if (asn1rt::ReadElement(v, nullptr, nullptr, &certificate, true) == 0) out->resize(certificate.left);
  }
  if (why) *why = reader.failure();
  if (form) *form = reader.form();
  return ok;
}

}  // namespace

bool Decode(std::string_view text, Labels labels, bool bare, std::vector<uint8_t>* out, Failure* why, TextForm* form) {
  const Kind kind = TextKind(text);
  if (kind == Kind::kPem || bare) return ReadBlock(text, labels, kind, out, why, form);
  out->clear();
  if (why) *why = Failure::kNoStartLine;
  return false;
}

bool Load(std::string_view file, Labels labels, bool bare, std::vector<uint8_t>* der, Failure* why) {
  if (Tell(file) != Kind::kDer) return Decode(file, std::move(labels), bare, der, why);
  der->assign(file.begin(), file.end());
  if (why) *why = Failure::kNone;
  return true;
}

bool DecodeAll(std::string_view text, Labels labels, std::vector<Block>* out, Failure* why) {
  out->clear();
  Failure failure = Failure::kNone;
  TextForm form;
  // Each block is read from the text after the one before; the text after the last holds no other.
  for (size_t at = 0; at < text.size() && failure == Failure::kNone; at += form.end) {
    std::vector<uint8_t> der;
    if (ReadBlock(text.substr(at), labels, Kind::kPem, &der, &failure, &form)) out->push_back({form.label, std::move(der)});
  }
  if (failure == Failure::kNoStartLine && !out->empty()) failure = Failure::kNone;
  if (out->empty() && failure == Failure::kNone) failure = Failure::kNoStartLine;
  if (why) *why = failure;
  return failure == Failure::kNone;
}

}  // namespace platform::pem
