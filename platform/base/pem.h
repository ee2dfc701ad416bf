// The one reader of PEM and Base64 text for every file the programs read (messages whole or
// streamed, certificates, CRLs, the stores' files, the tools' inputs), in constant memory and with
// openssl's rules: a UTF-8 byte-order mark at the start and any text before the BEGIN line are
// passed over, a BEGIN line is exactly "-----BEGIN label-----" from its first character, the END
// line must come with its label, a blank line inside the body is an error (one right after the
// BEGIN line is the empty header set), and a block whose label the caller does not take is read
// through and passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/base64.h"

namespace platform::pem {

// Which labels a reader takes.
using Labels = std::function<bool(std::string_view label)>;
inline bool AnyLabel(std::string_view) { return true; }
inline bool MessageLabel(std::string_view label) {
  return label == "CMS" || label == "PKCS7" || label == "PKCS #7 SIGNED DATA" || label == "SIGNED MESSAGE" ||
         label == "ENCRYPTED MESSAGE";
}
// A TRUSTED CERTIFICATE is read as its certificate, not openssl's trust settings after it.
inline bool CertificateLabel(std::string_view label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
}
inline bool CrlLabel(std::string_view label) { return label == "X509 CRL"; }

// What a file holds (textkind.h); a Reader reads kPem or kBare.
enum class Kind { kDer, kPem, kBare };

// How a text was laid out, for a command that writes a message back alike; the defaults are the
// program's own form.
struct TextForm {
  std::string label;           // the armour's label; empty: no armour
  uint32_t width = 64;         // characters a line; 0: the whole text on one line
  bool crlf = false;           // lines end with CR LF
  bool byteOrderMark = false;  // a UTF-8 byte-order mark before the text
  // The block read: from its BEGIN line (bare Base64: 0) to after its END line's line feed (bare
  // Base64: the end, or the zero byte that ends it).
  uint64_t begin = 0, end = 0;
};

enum class Failure {
  kNone,
  kNoStartLine,  // no BEGIN line of a label taken
  kBadEndLine,   // no END line, another label, a blank line or another armour line in the body
  kBadBase64,    // a character outside the alphabet, misplaced or missing padding
};

// Reads a text given in pieces of any size as PEM or bare Base64. Each Read writes the bytes its
// piece completes into the output last set; bytes past its capacity are counted, not written.
class Reader {
 public:
  Reader(Labels labels, Kind kind)
      : phase_(kind == Kind::kBare ? Phase::kBare : Phase::kSeek), labels_(std::move(labels)) {}
  // Bytes a piece of n characters may complete (a group begun in an earlier piece included).
  static constexpr uint64_t Capacity(uint64_t n) { return n / 4 * 3 + 3; }
  // Where the next bytes go; decoded() counts from 0 again.
  void SetOutput(uint8_t* out, uint64_t capacity) {
    out_ = out;
    capacity_ = out == nullptr ? 0 : capacity;
    decoded_ = 0;
  }
  // false once the text is refused, and from then on. Nothing after the block's END line is read.
  bool Read(const char* text, size_t n);
  // The end of the text: bare Base64 completes its last group; armour must have been closed.
  bool Finish();
  uint64_t decoded() const { return decoded_; }
  bool overflow() const { return out_ != nullptr && decoded_ > capacity_; }
  Failure failure() const { return failure_; }
  bool begun() const { return begun_; }                   // a BEGIN line was read
  bool closed() const { return phase_ == Phase::kDone; }  // the END line of the block read was read
  const TextForm& form() const { return form_; }          // complete once Finish is called

 private:
  // kSeek: lines before a BEGIN line. kBody: inside a block. kBare: bare Base64. kZeros: after the
  // zero byte that ends bare Base64 (only zeros and blanks may follow). kDone: the END line read.
  enum class Phase { kSeek, kBody, kBare, kZeros, kDone, kFailed };
  bool Fail(Failure why);
  void Put(const uint8_t* bytes, size_t count);
  bool Data(const unsigned char* p, size_t n, uint64_t from);
  bool Part(std::string_view s, uint64_t from, uint64_t next);

  Phase phase_;
  Labels labels_;
  Failure failure_ = Failure::kNone;
  uint64_t at_ = 0;  // characters read before the piece
  uint8_t* out_ = nullptr;
  uint64_t capacity_ = 0, decoded_ = 0;
  // The line: `head_` gathers its start while it may be an armour line (read whole; any other line
  // before the armour is passed over); a data line goes to the codec as it comes. `width_`: up to
  // its last character above a blank.
  std::string head_;
  bool inLine_ = false, armour_ = false, tail_ = false, lastCr_ = false;
  uint64_t length_ = 0, width_ = 0;
  // The block: its label, whether it is passed over, openssl's line rules after an empty header
  // set (lines of 64 characters, a shorter one only last), the group being read and its padding.
  std::string label_;
  bool skipping_ = false, begun_ = false, emptyHeader_ = false, shortLine_ = false, lineSeen_ = false;
  base64::Group group_;
  int pad_ = 0;
  // The layout: the first data line's width, whether a second one follows, the first line's end.
  TextForm form_;
  uint64_t firstWidth_ = 0;
  int dataLines_ = 0;
  bool crlfKnown_ = false;
};

// Reads a piece (the end of the text when `last`) and appends the bytes it completes to *out.
bool Append(Reader& reader, std::string_view piece, bool last, std::vector<uint8_t>* out);

// A whole text read as `kind`: bare Base64, or its first PEM block whose label is taken.
bool Decode(std::string_view text, Labels labels, Kind kind, std::vector<uint8_t>* out, Failure* why = nullptr,
            TextForm* form = nullptr);

// Every block of a text whose label is taken, in order: false when a block of any label is
// malformed or none is taken.
struct Block {
  std::string label;
  std::vector<uint8_t> der;
};
bool DecodeAll(std::string_view text, Labels labels, std::vector<Block>* out, Failure* why = nullptr);

}  // namespace platform::pem
