#include "platform/base/pem.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "asn1/runtime/rtbersrc/rttaglen.h"
#include "platform/base/base64.h"

namespace platform::pem {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// An armour line has at most kArmourLine characters. A line's start is gathered up to kLine
// characters (a byte-order mark and one character more than an armour line) while it may be one.
constexpr size_t kArmourLine = 256, kLine = kArmourLine + 4;

// What openssl's Base64 decoder passes over inside a line.
bool Blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The label of "<head>label-----" (blanks and control characters after the last dash dropped, as
// openssl drops them); false when the line is not one.
bool ArmourLabel(std::string_view line, std::string_view head, std::string_view* label) {
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
  if (line.size() < head.size() + 5 || !line.starts_with(head) || !line.ends_with("-----")) return false;
  *label = line.substr(head.size(), line.size() - head.size() - 5);
  return true;
}

}  // namespace

bool Reader::Fail(Failure why) {
  phase_ = Phase::kFailed;
  failure_ = why;
  return false;
}

void Reader::Put(const uint8_t* bytes, size_t count) {
  if (skipping_) return;
  if (decoded_ < capacity_) std::memcpy(out_ + decoded_, bytes, std::min<uint64_t>(count, capacity_ - decoded_));
  decoded_ += count;
}

// Data characters (`from`: where they stand): whole groups through the codec, straight into the
// output where it has room; what stops the codec one character at a time.
bool Reader::Data(const unsigned char* p, size_t n, uint64_t from) {
  if (phase_ == Phase::kZeros)
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0 || Blank(c); }) || Fail(Failure::kBadBase64);
  uint8_t scratch[3 * 1024];
  for (size_t i = 0; i < n;) {
    if (group_.count() == 0 && pad_ == 0 && !tail_) {
      const uint64_t room = !skipping_ && decoded_ < capacity_ ? capacity_ - decoded_ : 0;
      const size_t most = static_cast<size_t>(std::min<uint64_t>(n - i, room >= 3 ? room / 3 * 4 : 4 * 1024));
      const base64::Decoded d = base64::DecodeSkippingBlanks(reinterpret_cast<const char*>(p + i), most,
                                                             room >= 3 ? out_ + decoded_ : scratch);
      if (room >= 3)
        decoded_ += d.written;
      else
        Put(scratch, d.written);
      i += d.read;
      // Blanks the codec left (it reads whole groups only) are passed over here at once: taken one
      // at a time, each would send the rest of the window through the codec again, and a line
      // padded with a few megabytes of spaces would take minutes.
      while (i < n && Blank(p[i])) ++i;
      if (i >= n || d.read == most) continue;
    }
    const unsigned char c = p[i++];
    const uint8_t value = base64::kValues.value[c];
    if (value != base64::kNotLetter && pad_ == 0 && !tail_) {
      if (group_.Add(value)) Put(scratch, group_.Take(scratch));
    } else if (c == '=' && !tail_ && group_.count() >= 2 && group_.count() + pad_ < 4) {
      if (group_.count() + ++pad_ == 4) Put(scratch, group_.Take(scratch));
    } else if (c == '\0' && phase_ == Phase::kBare) {
      phase_ = Phase::kZeros;
      form_.end = from + i - 1;
      return Data(p + i, n - i, from + i);
    } else if (!Blank(c)) {
      if (c >= ' ' || phase_ != Phase::kBody) return Fail(Failure::kBadBase64);
      tail_ = true;  // openssl drops control characters at a line's end: only blanks may follow
    }
  }
  return true;
}

// The state machine, fed a line or a part of one standing at `from`: first the whole line or its
// first kLine characters, then the rest as it comes. `next`: where the text after the line
// starts, 0 while the line goes on. The one place where a byte-order mark is passed over.
bool Reader::Part(std::string_view s, uint64_t from, uint64_t next) {
  if (!inLine_) {
    if (from == 0 && s.starts_with(kByteOrderMark)) {
      s.remove_prefix(kByteOrderMark.size());
      from = kByteOrderMark.size();
      form_.byteOrderMark = true;
    }
    length_ = width_ = 0;
    tail_ = lastCr_ = false;
    armour_ = phase_ == Phase::kSeek || (phase_ == Phase::kBody && s.starts_with('-'));
    const bool whole = next != 0 && s.size() <= kArmourLine;
    std::string_view found;
    if (phase_ == Phase::kSeek && whole && ArmourLabel(s, "-----BEGIN ", &found)) {
      label_.assign(found);
      skipping_ = !labels_(found);
      begun_ = true;
      phase_ = Phase::kBody;
      pad_ = 0;
      emptyHeader_ = shortLine_ = lineSeen_ = false;
      if (!skipping_) form_.begin = from, form_.label = label_, form_.crlf = s.back() == '\r';
    } else if (phase_ == Phase::kBody && armour_) {
      if (!whole || !ArmourLabel(s, "-----END ", &found) || found != label_) return Fail(Failure::kBadEndLine);
      if (group_.count() != 0) return Fail(Failure::kBadBase64);  // armour needs whole groups, padding included
      if (!skipping_) form_.end = next;
      phase_ = skipping_ ? Phase::kSeek : Phase::kDone;
    }
  }
  inLine_ = next == 0;
  if (armour_) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (!Data(p, s.size(), from)) return false;
  size_t last = s.size();
  while (last > 0 && p[last - 1] <= ' ') --last;
  if (last > 0) width_ = length_ + last;
  length_ += s.size();
  if (!s.empty()) lastCr_ = s.back() == '\r';
  if (next == 0) return true;
  // The line's end: the layout, and in a body openssl's rules: a blank line only right after the
  // BEGIN line (the empty header set), and after that set lines of 64 characters, a shorter one last.
  if (phase_ == Phase::kBare && !crlfKnown_) form_.crlf = lastCr_, crlfKnown_ = true;
  if (width_ > 0 && !skipping_ && dataLines_ < 2 && ++dataLines_ == 1) firstWidth_ = width_;
  if (phase_ != Phase::kBody) return true;
  if (width_ == 0 ? lineSeen_ : emptyHeader_ && (shortLine_ || width_ > 64)) return Fail(Failure::kBadEndLine);
  if (width_ == 0)
    emptyHeader_ = true;
  else
    shortLine_ = width_ < 64;
  lineSeen_ = true;
  return true;
}

// Cuts a piece into lines; the start of a line not yet told when the piece ends is kept in `head_`.
bool Reader::Read(const char* p, size_t n) {
  // A line's start tells a data line, read as it comes, in bare Base64 (once it is no byte-order
  // mark's start) and in a body (once it begins with anything but a dash).
  const auto told = [this](std::string_view start, uint64_t from) {
    if (from == 0 && start.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(start)) return false;
    return phase_ == Phase::kBare || phase_ == Phase::kZeros ||
           (phase_ == Phase::kBody && !start.empty() && start[0] != '-');
  };
  for (size_t i = 0; i < n && phase_ < Phase::kDone;) {
    const auto* lf = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
    const size_t end = lf != nullptr ? static_cast<size_t>(lf - p) : n;
    if (inLine_ || (head_.empty() && told({p + i, end - i}, at_ + i))) {
      if (!Part({p + i, end - i}, at_ + i, lf != nullptr ? at_ + end + 1 : 0)) return false;
      i = end + (lf != nullptr);
      continue;
    }
    const size_t take = std::min(end - i, kLine - head_.size());
    head_.append(p + i, take);
    i += take;
    const bool ends = lf != nullptr && i == end;
    if (!ends && head_.size() < kLine && !told(head_, at_ + i - head_.size())) break;
    const bool ok = Part(head_, at_ + i - head_.size(), ends ? at_ + i + 1 : 0);
    head_.clear();
    if (!ok) return false;
    i += ends;
  }
  at_ += n;
  return phase_ != Phase::kFailed;
}

bool Reader::Finish() {
  if (phase_ == Phase::kFailed || ((inLine_ || !head_.empty()) && !Part(head_, at_ - head_.size(), at_))) return false;
  if (phase_ == Phase::kSeek) return Fail(Failure::kNoStartLine);
  if (phase_ == Phase::kBody) return Fail(Failure::kBadEndLine);
  if (phase_ != Phase::kDone) {  // bare Base64: a last group of 2 or 3 letters gives 1 or 2 bytes
    if (group_.count() == 1) return Fail(Failure::kBadBase64);
    uint8_t bytes[3];
    Put(bytes, group_.Take(bytes));
    if (phase_ == Phase::kBare) form_.end = at_;
  }
  // One line: the program's 64 where it fits, else one line; more: the first's width, a multiple of 4.
  const auto first = static_cast<uint32_t>(std::min<uint64_t>(firstWidth_, 4097));
  form_.width = dataLines_ < 2 ? (first <= 64 ? 64 : 0) : first > 4096 ? 0 : std::max<uint32_t>(4, first / 4 * 4);
  return true;
}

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

bool Decode(std::string_view text, Labels labels, Kind kind, std::vector<uint8_t>* out, Failure* why, TextForm* form) {
  // Read in pieces that double from 1 KiB to 64 KiB into an output that grows with the block: a
  // small block of a long text costs its own size.
  Reader reader(std::move(labels), kind);
  out->clear();
  bool ok = true;
  for (size_t at = 0, piece = 1 << 10; ok && at < text.size() && !reader.closed();
       at += piece, piece = std::min<size_t>(piece * 2, 1 << 16))
    ok = Append(reader, text.substr(at, piece), false, out);
  ok = ok && Append(reader, {}, true, out);
  if (!ok) out->clear();
  out->shrink_to_fit();
  if (ok && reader.form().label == "TRUSTED CERTIFICATE" && out->size() <= UINT32_MAX) {
    asn1rt::ByteView v{out->data(), static_cast<uint32_t>(out->size())}, certificate{nullptr, 0};
    if (asn1rt::ReadElement(v, nullptr, nullptr, &certificate, true) == 0) out->resize(certificate.left);
  }
  if (why) *why = reader.failure();
  if (form) *form = reader.form();
  return ok;
}

bool DecodeAll(std::string_view text, Labels labels, std::vector<Block>* out, Failure* why) {
  out->clear();
  Failure failure = Failure::kNone;
  // Each block is read from the text after the one before, until the rest holds none.
  for (TextForm form; failure == Failure::kNone; text.remove_prefix(form.end)) {
    std::vector<uint8_t> der;
    if (Decode(text, labels, Kind::kPem, &der, &failure, &form)) out->push_back({form.label, std::move(der)});
  }
  if (failure == Failure::kNoStartLine && !out->empty()) failure = Failure::kNone;
  if (why) *why = failure;
  return failure == Failure::kNone;
}

}  // namespace platform::pem
