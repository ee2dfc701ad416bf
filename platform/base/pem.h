// The one reader of PEM and Base64 text for every file the programs read: messages (whole or
// streamed), certificates, CRLs, the stores' files, the tools' inputs. It follows openssl's
// PEM_read_bio: text before the BEGIN line is passed over whatever its length, a BEGIN line is
// exactly "-----BEGIN label-----", the END line must come and carry the BEGIN line's label, a blank
// line inside the body is an error (one right after the BEGIN line is the empty header set), and a
// block whose label the caller does not take is read through and passed over. Where the caller
// allows it, text with no armour at all is read as bare Base64 (the program's own form).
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
bool AnyLabel(std::string_view label);
// CMS and PKCS #7 messages: CMS, PKCS7, PKCS #7 SIGNED DATA, SIGNED MESSAGE, ENCRYPTED MESSAGE.
bool MessageLabel(std::string_view label);
// CERTIFICATE, X509 CERTIFICATE and TRUSTED CERTIFICATE (whose body is the certificate followed by
// openssl's trust settings, which are not read).
bool CertificateLabel(std::string_view label);
bool CrlLabel(std::string_view label);

// How a Base64 message file is laid out, as its reader found it, so that a command that changes the
// message writes it back alike. The defaults are the program's own form: bare Base64 in lines of 64
// characters, each ending with a line feed.
struct TextForm {
  std::string label;           // the armour's label ("CMS", "PKCS7"); empty: no armour lines
  uint32_t width = 64;         // characters a line; 0: the whole text on one line
  bool crlf = false;           // lines end with CR LF
  bool byteOrderMark = false;  // a UTF-8 byte-order mark before the text
};

// Why a text was refused.
enum class Failure {
  kNone,
  kNoStartLine,  // no BEGIN line of a label taken (and no bare Base64 where it is allowed)
  kBadEndLine,   // no END line, another label, a blank line or another armour line in the body
  kBadBase64,    // a character outside the alphabet, misplaced or missing padding
};

// Reads a text given in pieces of any size (a line, a group or an armour line may go on from one
// piece into the next) in constant memory. Each Read writes the bytes its piece completes into the
// output set for it; bytes past its capacity are counted, not written.
class Reader {
 public:
  // bare: a text whose first line is Base64 (no armour) is read as bare Base64, where blank lines
  // and an unpadded last group are taken, and an armour line after the data ends it.
  explicit Reader(Labels labels, bool bare = true);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Bytes a piece of n characters may complete (held text included): always enough room.
  static constexpr uint64_t Capacity(uint64_t n) { return (n + kHeldText) / 4 * 3 + 3; }

  // Where the next decoded bytes go; the count starts again from 0.
  void SetOutput(uint8_t* out, uint64_t capacity);
  // false once the text is refused (failure() tells why); the reader then stays failed.
  bool Read(const char* text, size_t n);
  // The end of the text: bare Base64 completes its last group; armour must have been closed.
  bool Finish();

  uint64_t decoded() const;
  bool overflow() const;
  Failure failure() const;
  // The END line was read: what follows it is not. consumed(): the text up to and including that
  // line's line feed.
  bool closed() const;
  uint64_t consumed() const;
  // Where the BEGIN line of the block read starts (0 for bare Base64).
  uint64_t beginAt() const;
  // The label of the block read (empty for bare Base64) and the text's layout, learnt from its
  // first lines (complete once Finish is called).
  const TextForm& form() const;

 private:
  static constexpr uint64_t kHeldText = 1024;
  struct State;
  std::unique_ptr<State> state_;
};

// Where a whole text's reading stopped, and why.
struct Where {
  Failure why = Failure::kNone;
  size_t begin = 0;  // where the block's BEGIN line starts (0 for bare Base64)
  size_t end = 0;    // after the END line's line feed, or the text's end
  std::string label;
};
// A whole text: the first block whose label is taken, or bare Base64 where `bare`.
bool Decode(std::string_view text, Labels labels, bool bare, std::vector<uint8_t>* out, Where* where = nullptr);

// Every block of a text whose label is taken, in order (the others read through and passed over):
// false when one is malformed or none is there; *why tells.
struct Block {
  std::string label;
  std::vector<uint8_t> der;
};
bool DecodeAll(std::string_view text, Labels labels, std::vector<Block>* out, Failure* why = nullptr);

// True when the bytes read as text rather than DER: they begin with a blank or a line end, or with
// a printable character other than '0' (every DER message, certificate and CRL begins with 0x30, a
// SEQUENCE, and none with a blank), and their first kTextHead bytes hold no control character
// but blanks and zeros. Text before the armour ("Certificate:", "Bag Attributes") is text too.
inline constexpr uint64_t kTextHead = 64;
bool StartsAsText(const uint8_t* data, uint64_t length);

}  // namespace platform::pem
