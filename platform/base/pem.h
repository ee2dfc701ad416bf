// The one reader of PEM and Base64 text for every file the programs read: messages (whole or
// streamed), certificates, CRLs, the stores' files, the tools' inputs. PEM is read as openssl reads
// it: a UTF-8 byte-order mark at the start and any text before the BEGIN line are passed over, a
// BEGIN line is exactly "-----BEGIN label-----" from its first character, the END line must come
// with its label, a blank line inside the body is an error (one right after the BEGIN line is the
// empty header set), and a block whose label the caller does not take is read through and passed
// over. Text is cut into lines of which only the start is kept; a data line goes to the Base64
// codec as it comes, so that a text of any size (a line of any length) is read in constant memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::pem {

// Which labels a reader takes; a block of any other label is passed over.
using Labels = std::function<bool(std::string_view label)>;
inline bool AnyLabel(std::string_view) { return true; }
// CMS and PKCS #7 messages: CMS, PKCS7, PKCS #7 SIGNED DATA, SIGNED MESSAGE, ENCRYPTED MESSAGE.
bool MessageLabel(std::string_view label);
// CERTIFICATE, X509 CERTIFICATE and TRUSTED CERTIFICATE (whose body is the certificate followed by
// openssl's trust settings, which are not read).
bool CertificateLabel(std::string_view label);
inline bool CrlLabel(std::string_view label) { return label == "X509 CRL"; }

// What a file holds.
enum class Kind { kDer, kPem, kBare };

// A size not known (a pipe).
inline constexpr uint64_t kUnknownSize = UINT64_MAX;
// What a file of `total` bytes holds, told from its first bytes `head` (all of it when
// head.size() == total). DER: the head is one BER element, or the start of one that fills the
// file (of a pipe: one that goes on past the head). PEM: a line of the head is a BEGIN line. Else
// DER again when the head holds a control byte no text does (DER cut short or damaged, for the DER
// reader to say why), bare Base64 when it reads as that, PEM otherwise (text without armour,
// refused for that): a caller with more of the file to read looks for a BEGIN line in the rest (a
// PEM Reader's begun()) before it takes bare Base64.
Kind Tell(std::string_view head, uint64_t total);
inline Kind Tell(std::string_view file) { return Tell(file, file.size()); }
// How a whole text (no DER) is read: bare Base64 where Tell says so, else PEM.
inline Kind TextKind(std::string_view text) { return Tell(text) == Kind::kBare ? Kind::kBare : Kind::kPem; }

// How a Base64 message file is laid out, as its reader found it, so that a command that changes the
// message writes it back alike. The defaults are the program's own form: bare Base64 in lines of 64
// characters, each ending with a line feed.
struct TextForm {
  std::string label;           // the armour's label ("CMS", "PKCS7"); empty: no armour lines
  uint32_t width = 64;         // characters a line; 0: the whole text on one line
  bool crlf = false;           // lines end with CR LF
  bool byteOrderMark = false;  // a UTF-8 byte-order mark before the text
  // Where the block read stands in the text: from its BEGIN line (0 for bare Base64) to after its
  // END line's line feed (bare Base64: the end, or the zero byte that ends it).
  uint64_t begin = 0, end = 0;
};

// Why a text was refused.
enum class Failure {
  kNone,
  kNoStartLine,  // no BEGIN line of a label taken
  kBadEndLine,   // no END line, another label, a blank line or another armour line in the body
  kBadBase64,    // a character outside the alphabet, misplaced or missing padding
};

// Reads a text given in pieces of any size (a line or a group may go on from one piece into the
// next) in constant memory, as PEM or as bare Base64 (`kind`, told by Tell). Each Read writes the
// bytes its piece completes into the output set for it; bytes past its capacity are counted, not
// written.
class Reader {
 public:
  Reader(Labels labels, Kind kind);
  ~Reader();

  // Bytes a piece of n characters may complete (a group begun in an earlier piece included).
  static constexpr uint64_t Capacity(uint64_t n) { return n / 4 * 3 + 3; }

  // Where the next decoded bytes go; the count starts again from 0.
  void SetOutput(uint8_t* out, uint64_t capacity);
  // false once the text is refused (failure() tells why); the reader then stays failed. Nothing
  // after the END line of the block read is read.
  bool Read(const char* text, size_t n);
  // The end of the text: bare Base64 completes its last group; armour must have been closed.
  bool Finish();

  uint64_t decoded() const;
  bool overflow() const;
  Failure failure() const;
  bool begun() const;   // a BEGIN line was read (one who looks for it may stop there)
  bool closed() const;  // the END line of the block read was read
  // The label of the block read (empty for bare Base64), the text's layout and where the block
  // stands (complete once Finish is called).
  const TextForm& form() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads a piece (the end of the text when `last`) and appends the bytes it completes to *out.
bool Append(Reader& reader, std::string_view piece, bool last, std::vector<uint8_t>* out);

// A whole text (not DER): its first block whose label is taken when it holds a BEGIN line, else
// bare Base64 where `bare`. *why and *form (where the block stands) as the reader left them.
bool Decode(std::string_view text, Labels labels, bool bare, std::vector<uint8_t>* out, Failure* why = nullptr,
            TextForm* form = nullptr);

// A whole file as DER: the file itself when it is one DER element, else what Decode reads.
bool Load(std::string_view file, Labels labels, bool bare, std::vector<uint8_t>* der, Failure* why = nullptr);

// Every block of a text whose label is taken, in order (the others read through and passed over):
// false when one is malformed or none is there; *why tells. Memory and time stay linear in the text.
struct Block {
  std::string label;
  std::vector<uint8_t> der;
};
bool DecodeAll(std::string_view text, Labels labels, std::vector<Block>* out, Failure* why = nullptr);

}  // namespace platform::pem
