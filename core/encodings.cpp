#include "core/encodings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/SecureBuffer.h"
#include "platform/base/base64.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/msgtext.h"
#include "platform/base/oserror.h"
#include "platform/base/sizeprotocol.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/files/deferredfiles.h"
#include "platform/files/userfiles.h"

namespace {

constexpr uint64_t kMaxInputSize = 0x7FFFFFFF;
// What a pipe or a FIFO named for a whole-file read may hold: those files are certificates,
// attribute values, extensions, requests, never gigabytes; one that goes on past this is refused
// before the run has spent its time and memory on it.
constexpr uint64_t kMaxStreamInputSize = 64u << 20;
constexpr DWORD kErrorBadArguments = 160;   // ERROR_BAD_ARGUMENTS
constexpr DWORD kErrorSeekOnDevice = 132;   // ERROR_SEEK_ON_DEVICE

// Character classes of the decoders: values 0..63, then the separators and the rest.
enum : BYTE { kPad = 0x40, kBlank = 0xE0, kLineFeed = 0xF0, kReturn = 0xF1, kDash = 0xF2, kNul = 0xFE, kInvalid = 0xFF };

struct ReverseTable {
  BYTE entry[256];
  constexpr ReverseTable() : entry() {
    for (int i = 0; i < 256; ++i) {
      const BYTE value = platform::base64::kValues.value[i];
      entry[i] = value == platform::base64::kNotLetter ? static_cast<BYTE>(kInvalid) : value;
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

bool IsSpace(BYTE e) { return e == kBlank || e == kLineFeed || e == kReturn; }

// The one Base64 decoder behind Base64DecodeText and the text readers: strict about characters and
// padding, tolerant of line structure. Writes at most `capacity` bytes, counts all of them.
class Base64Decoder {
 public:
  Base64Decoder(BYTE* out, uint64_t capacity) : out_(out), capacity_(out == nullptr ? 0 : capacity) {}

  // Where the next decoded bytes go; the count starts again from 0. The text's state (a group
  // begun, the line begun, an armour line being skipped) carries on, so a text given in pieces
  // decodes as if it came whole.
  void SetOutput(BYTE* out, uint64_t capacity) {
    out_ = out;
    capacity_ = out == nullptr ? 0 : capacity;
    decoded_ = 0;
  }

  // false for text that is not Base64.
  bool Decode(const unsigned char* p, size_t n, bool skipArmour) {
    size_t i = 0;
    bool& lineStart = lineStart_;
    if (closed_) return true;  // what follows the END line is not read
    if (afterNul_) return OnlyZerosAndSpace(p, n);
    if (inArmour_) {
      i = TakeArmourLine(p, n, 0);
      if (i == n) return true;
      inArmour_ = false;
      if (!ArmourLineEnds()) return false;
      if (closed_) return true;
    }
    // The codec has looked at the text before this and stopped there: what it left (a short group,
    // blanks, the character it stopped at) goes the long way, each character once.
    size_t fastFrom = 0;
    while (i < n) {
      // Whole groups: the common case, decoded by the codec without the state below.
      if (group_.count() == 0 && !finished_ && i >= fastFrom) {
        size_t stop = 0;
        const size_t start = i;
        i += DecodeWholeGroups(p + i, n - i, &stop);
        fastFrom = start + stop;
        if (i >= n) break;
      }
      const BYTE e = kReverse.entry[p[i]];
      if (e < 64) {
        if (finished_ || pad_ > 0) return false;
        if (group_.Add(e)) {
          BYTE bytes[3];
          Put(bytes, group_.Take(bytes));
        }
        lineStart = false;
      } else if (e == kPad) {
        if (finished_ || group_.count() < 2 || group_.count() + pad_ >= 4) return false;
        ++pad_;
        if (group_.count() + pad_ == 4) FinishGroup();
        lineStart = false;
      } else if (e == kLineFeed) {
        lineStart = true;
      } else if (IsSpace(e)) {
        // blanks do not change whether a line has begun
      } else if (e == kDash && skipArmour && lineStart) {
        // An armour line after data closes it (an END line): a second block is not appended.
        if ((sawData_ || group_.count() > 0) && !finished_) {
          if (!FinishData()) return false;
          finished_ = true;
        }
        i = TakeArmourLine(p, n, i);
        inArmour_ = i == n;  // the line goes on in the next piece
        if (!inArmour_) {
          if (!ArmourLineEnds()) return false;
          if (closed_) return true;
        }
        continue;
      } else if (e == kNul) {
        // A terminating zero: only zeros and white space may follow.
        afterNul_ = true;
        return OnlyZerosAndSpace(p + i, n - i);
      } else {
        return false;
      }
      ++i;
    }
    return true;
  }

  // Completes the data at the end of the text: an unpadded last group of 2 or 3 characters counts.
  // Text opened by a BEGIN line must have had its END line.
  bool Finish() {
    if (inArmour_) {
      inArmour_ = false;
      if (!ArmourLineEnds()) return false;
    }
    if (armoured_ && !closed_) return false;
    return FinishData();
  }

  uint64_t decoded() const { return decoded_; }
  bool overflow() const { return out_ != nullptr && decoded_ > capacity_; }

 private:
  static bool OnlyZerosAndSpace(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != 0 && !IsSpace(kReverse.entry[p[i]])) return false;
    }
    return true;
  }

  bool FinishData() {
    if (group_.count() == 1) return false;
    if (group_.count() > 1) FinishGroup();
    return true;
  }

  // Keeps the start of the armour line from `from` up to its line feed (or the piece's end);
  // returns where it stopped.
  size_t TakeArmourLine(const unsigned char* p, size_t n, size_t from) {
    size_t i = from;
    while (i < n && p[i] != '\n') ++i;
    const size_t room = armourLine_.size() < kArmourKeep ? kArmourKeep - armourLine_.size() : 0;
    armourLine_.append(reinterpret_cast<const char*>(p + from), std::min(room, i - from));
    return i;
  }

  // A whole armour line was read. "-----BEGIN label-----" before any data opens armoured text,
  // which only "-----END label-----" of the same label closes; the text after it is not read, as
  // it is not in PEM readers. Any other armour line inside armoured text is an error; outside it
  // an armour line is skipped (and closes bare data).
  bool ArmourLineEnds() {
    std::string_view line = armourLine_;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    const std::string_view label = ArmourLabel(line, "-----BEGIN ");
    bool ok = true;
    if (!armoured_ && !sawData_ && group_.count() == 0 && !label.empty()) {
      armoured_ = true;
      label_ = label;
    } else if (armoured_) {
      ok = ArmourLabel(line, "-----END ") == label_;
      closed_ = ok;
    }
    armourLine_.clear();
    return ok;
  }

  // The label of "<head>label-----", empty when the line is not one.
  static std::string_view ArmourLabel(std::string_view line, std::string_view head) {
    constexpr std::string_view dashes = "-----";
    if (line.size() <= head.size() + dashes.size() || line.substr(0, head.size()) != head ||
        line.substr(line.size() - dashes.size()) != dashes)
      return {};
    return line.substr(head.size(), line.size() - head.size() - dashes.size());
  }

  // Counts the bytes and writes those the output has room for.
  void Put(const BYTE* bytes, size_t count) {
    for (size_t k = 0; k < count; ++k, ++decoded_) {
      if (decoded_ < capacity_) out_[decoded_] = bytes[k];
    }
    if (count > 0) sawData_ = true;
  }

  // Groups of letters with blanks and line ends between and inside them, up to the first other
  // character; returns the text they took, and in *stop where the codec stopped. Written straight into the output while it has room for
  // all they could give, else (measuring, or an output about to overflow) a slice at a time
  // through a scratch buffer and counted.
  size_t DecodeWholeGroups(const unsigned char* p, size_t n, size_t* stop) {
    const char* text = reinterpret_cast<const char*>(p);
    const uint64_t room = decoded_ < capacity_ ? capacity_ - decoded_ : 0;
    platform::base64::Decoded d;
    if (room >= 3) {
      d = platform::base64::DecodeSkippingBlanks(text, static_cast<size_t>(std::min<uint64_t>(n, room / 3 * 4)), out_ + decoded_);
      decoded_ += d.written;
    } else {
      BYTE scratch[3 * 1024];
      d = platform::base64::DecodeSkippingBlanks(text, std::min<size_t>(n, 4 * 1024), scratch);
      Put(scratch, d.written);
    }
    if (d.written > 0) {
      lineStart_ = false;
      sawData_ = true;
    }
    *stop = d.stop;
    return d.read;
  }

  void FinishGroup() {
    BYTE bytes[3];
    Put(bytes, group_.Take(bytes));
    finished_ = true;
  }

  BYTE* out_;
  uint64_t capacity_;
  uint64_t decoded_ = 0;
  platform::base64::Group group_;
  int pad_ = 0;
  bool finished_ = false;
  // Bytes were decoded, in this piece or an earlier one: an armour line now closes the data.
  bool sawData_ = false;
  bool lineStart_ = true;
  bool inArmour_ = false;
  bool afterNul_ = false;
  // Armour: the line being read, the BEGIN line's label, whether one opened the text and whether
  // its END line closed it.
  static constexpr size_t kArmourKeep = 128;
  std::string armourLine_;
  std::string label_;
  bool armoured_ = false;
  bool closed_ = false;
};

// Learns a Base64 text's layout from its first lines, given in pieces of any size: the armour's
// label, the first data line's width and line end. It looks at no more once two data lines (or a
// data line and the END line) have been seen.
class FormScanner {
 public:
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
      if (line_.size() < kKeep) line_ += c;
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
  static constexpr size_t kKeep = 80;          // enough of a line for an armour line
  static constexpr uint32_t kMaxWidth = 4096;  // wider lines are taken as one line

  void EndLine() {
    if (!sawLineEnd_) form_.crlf = lastCr_;  // the first line end tells them all
    sawLineEnd_ = true;
    const uint64_t width = length_ - trailing_;
    if (width > 0 && line_[0] == '-') {
      if (dataLines_ > 0) {
        Settle();  // the END line
      } else if (width <= kKeep) {
        constexpr std::string_view begin = "-----BEGIN ", dashes = "-----";
        const std::string_view text = std::string_view(line_).substr(0, width);
        if (text.size() > begin.size() + dashes.size() && text.substr(0, begin.size()) == begin &&
            text.substr(text.size() - dashes.size()) == dashes)
          form_.label = text.substr(begin.size(), text.size() - begin.size() - dashes.size());
      }
    } else if (width > 0) {
      if (++dataLines_ == 1) firstWidth_ = width;
      else Settle();
    }
    line_.clear();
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
  std::string line_;  // the start of the current line
  uint64_t length_ = 0;
  uint64_t trailing_ = 0;
  uint64_t firstWidth_ = 0;
  int dataLines_ = 0;
  bool lastCr_ = false;
  bool sawLineEnd_ = false;
  bool settled_ = false;
};

// Base64 lines of the program: 64 characters and a line feed.
uint64_t EncodedSize(uint64_t length) { return platform::base64::LinesLength(length, 64, 1); }

// Encodes `length` bytes as whole lines into text (which holds EncodedSize(length) bytes).
void EncodeLines(const BYTE* data, uint64_t length, char* text) { platform::base64::EncodeLines(data, length, 64, "\n", 1, text); }

HRESULT HresultOfLastError() {
  DWORD e = GetLastError();
  return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
}

// Writes Base64 lines of `length` bytes to the file in bounded pieces.
bool WriteBase64(platform::AtomicFile& file, const BYTE* data, uint64_t length) {
  constexpr uint64_t kPiece = 48 * 1024;
  std::vector<char> text(EncodedSize(kPiece));
  for (uint64_t done = 0; done < length;) {
    uint64_t n = std::min(kPiece, length - done);
    EncodeLines(data + done, n, text.data());
    if (!file.Write(text.data(), EncodedSize(n))) return false;
    done += n;
  }
  return true;
}

}  // namespace

BOOL Base64EncodeLines(const BYTE* data, uint64_t length, char* text, uint64_t* textLength) {
  if ((data == nullptr && length != 0) || textLength == nullptr) {
    SetLastError(kErrorBadArguments);
    return FALSE;
  }
  BOOL result = TRUE;
  if (platform::BeginOut(EncodedSize(length), text, textLength, &result)) EncodeLines(data, length, text);
  if (result) SetLastError(0);
  return result;
}

BOOL Base64DecodeText(const char* text, uint64_t length, BYTE* out, uint64_t* outLength) {
  if (text == nullptr || outLength == nullptr) {
    SetLastError(kErrorBadArguments);
    return FALSE;
  }
  Base64Decoder decoder(out, *outLength);
  if (!decoder.Decode(reinterpret_cast<const unsigned char*>(text), length, true) || !decoder.Finish()) {
    *outLength = 0;
    SetLastError(static_cast<DWORD>(CRYPT_E_BAD_ENCODE));
    return FALSE;
  }
  *outLength = decoder.decoded();
  if (decoder.overflow()) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  SetLastError(0);
  return TRUE;
}

struct Base64StreamDecoder::State {
  Base64Decoder decoder{nullptr, 0};
  FormScanner scanner;
  bool failed = false;
};

Base64StreamDecoder::Base64StreamDecoder() : state_(new State) {}
Base64StreamDecoder::~Base64StreamDecoder() = default;

bool Base64StreamDecoder::Decode(const char* text, uint64_t length, BYTE* out, uint64_t* outLength) {
  Base64Decoder& d = state_->decoder;
  d.SetOutput(out, *outLength);
  state_->scanner.Scan(text, length);
  if (state_->failed || !d.Decode(reinterpret_cast<const unsigned char*>(text), length, true) || d.overflow()) {
    state_->failed = true;
    *outLength = 0;
    return false;
  }
  *outLength = d.decoded();
  return true;
}

bool Base64StreamDecoder::Finish(BYTE* out, uint64_t* outLength) {
  Base64Decoder& d = state_->decoder;
  d.SetOutput(out, *outLength);
  state_->scanner.Finish();
  if (state_->failed || !d.Finish() || d.overflow()) {
    state_->failed = true;
    *outLength = 0;
    return false;
  }
  *outLength = d.decoded();
  return true;
}

const TextForm& Base64StreamDecoder::form() const { return state_->scanner.form(); }

DWORD Base64DecodeBlock(BYTE* out, uint64_t capacity, const char* group, uint64_t count) {
  const auto* p = reinterpret_cast<const unsigned char*>(group);
  while (count > 0 && kReverse.entry[*p] == kBlank) ++p, --count;
  while (count > 4 && kReverse.entry[p[count - 1]] >= kBlank && kReverse.entry[p[count - 1]] <= kDash) --count;
  if (count % 4 != 0 || count / 4 * 3 > 0xFFFFFFFEu) return 0xFFFFFFFF;
  uint64_t written = 0;
  for (uint64_t i = 0; i < count;) {
    // Clean groups straight into the output while it has room for them.
    const uint64_t room = out != nullptr && written < capacity ? (capacity - written) / 3 * 4 : 0;
    const size_t clean = platform::base64::DecodeGroups(reinterpret_cast<const char*>(p + i),
                                                        static_cast<size_t>(std::min(count - i, room)),
                                                        room > 0 ? out + written : nullptr);
    i += clean;
    written += clean / 4 * 3;
    if (i == count) break;
    // The next group alone: "=" reads as zero bits, and bytes past the capacity are counted only.
    platform::base64::Group group;
    for (int k = 0; k < 4; ++k) {
      const BYTE e = kReverse.entry[p[i + k]];
      if (e > kPad) return 0xFFFFFFFF;
      group.Add(e == kPad ? 0 : e);
    }
    BYTE bytes[3];
    group.Take(bytes);
    for (int k = 0; k < 3; ++k, ++written) {
      if (out != nullptr && written < capacity) out[written] = bytes[k];
    }
    i += 4;
  }
  return static_cast<DWORD>(written);
}

bool StartsAsText(const BYTE* data, uint64_t length) {
  uint64_t i = 0;
  while (i < length && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
  return i < length && (data[i] == 'M' || data[i] == '-');
}

bool IsEncodedText(const BYTE* data, uint64_t length) {
  if (data == nullptr || length == 0) return false;
  if (StartsAsText(data, length)) return true;
  if (length > 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) return true;
  if (length > 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) return true;
  return length > 1 && data[0] == 0 && (data[1] == 'M' || data[1] == '-');
}

HRESULT DecodeTextContent(const BYTE* data, DWORD length, BYTE* out, DWORD* outLength) {
  if (outLength == nullptr || (data == nullptr && length != 0)) return E_INVALIDARG;
  if (length > 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
    return DecodeNarrowText(data + 3, length - 3, out, outLength);
  }
  if (length > 2 && data[0] == 0xFF && data[1] == 0xFE) return DecodeUtf16Text(data + 2, length - 2, out, outLength);
  if (length > 2 && data[0] == 0xFE && data[1] == 0xFF) {
    return DecodeUtf16BigEndianText(data + 2, length - 2, out, outLength);
  }
  if (length > 1) {
    if ((data[0] == 'M' || data[0] == '-') && data[1] == 0) return DecodeUtf16Text(data, length, out, outLength);
    if (data[0] == 0 && (data[1] == 'M' || data[1] == '-')) {
      return DecodeUtf16BigEndianText(data, length, out, outLength);
    }
  }
  if (length == 0) {
    *outLength = 0;
    return S_OK;
  }
  if (StartsAsText(data, length)) return DecodeNarrowText(data, length, out, outLength);
  if (out != nullptr && *outLength < length) {
    *outLength = length;
    return kMoreDataResult;
  }
  if (out != nullptr) std::memcpy(out, data, length);
  *outLength = length;
  return S_OK;
}

HRESULT DecodeNarrowText(const BYTE* data, DWORD length, BYTE* out, DWORD* outLength) {
  if (data == nullptr || outLength == nullptr) return E_INVALIDARG;
  // Bare Base64, or PEM: blank lines, the BEGIN line, the body, the END line of the same label
  // and whatever follows it, unread.
  Base64Decoder decoder(out, out == nullptr ? 0 : *outLength);
  if (!decoder.Decode(data, length, true) || !decoder.Finish()) return E_FAIL;
  if (decoder.decoded() > 0xFFFFFFFFu) return E_FAIL;
  *outLength = static_cast<DWORD>(decoder.decoded());
  return decoder.overflow() ? kMoreDataResult : S_OK;
}

HRESULT DecodeUtf16Text(const BYTE* data, DWORD length, BYTE* out, DWORD* outLength) {
  if (data == nullptr || outLength == nullptr) return E_INVALIDARG;
  // An odd byte count is a truncated file, not text.
  if (length % 2 != 0) return E_INVALIDARG;
  const DWORD units = length / 2;
  if (units == 0) return DecodeNarrowText(data, 0, out, outLength);
  std::vector<char16_t> wide(units);
  std::memcpy(wide.data(), data, length);
  int needed = WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(units), nullptr, 0,
                                   nullptr, nullptr);
  if (needed <= 0) return HresultOfLastError();
  std::vector<char> narrow(static_cast<size_t>(needed));
  if (WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(units), narrow.data(), needed,
                          nullptr, nullptr) != needed) {
    return HresultOfLastError();
  }
  return DecodeNarrowText(reinterpret_cast<const BYTE*>(narrow.data()), static_cast<DWORD>(needed), out, outLength);
}

HRESULT DecodeUtf16BigEndianText(const BYTE* data, DWORD length, BYTE* out, DWORD* outLength) {
  if (data == nullptr || outLength == nullptr || length % 2 != 0) return E_INVALIDARG;
  std::vector<BYTE> swapped(data, data + length);
  for (DWORD i = 0; i + 1 < length; i += 2) std::swap(swapped[i], swapped[i + 1]);
  return DecodeUtf16Text(swapped.data(), length, out, outLength);
}

uint64_t FindLastLineEnd(const BYTE* data, uint64_t length) {
  if (data == nullptr || length == 0) return 0;
  const void* last = memrchr(data, '\n', length);
  return last == nullptr ? length : static_cast<uint64_t>(static_cast<const BYTE*>(last) - data) + 1;
}

int64_t GetOpenFileSize(FILE* file) {
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  struct stat st {};
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(kErrorSeekOnDevice);
    return 0;
  }
  SetLastError(0);
  return static_cast<int64_t>(st.st_size);
}

namespace {

// What a file without a size holds, read to its end in pieces: at most kMaxStreamInputSize bytes
// (0x20000069 beyond), a read error 0x20000065, memory 0x20000064; reported.
ErrorCode ReadStream(FILE* file, const char* name, std::unique_ptr<BYTE[]>& data, DWORD& length) {
  // Read into pieces of their own, none filled with zeros first nor copied as the content grows:
  // a content refused for its size has cost that size once, in memory and time.
  constexpr size_t kPiece = 1 << 16;
  std::vector<std::unique_ptr<BYTE[]>> pieces;
  size_t total = 0, last = kPiece;  // `last`: the bytes in the last piece
  const auto wipe = [&] {
    for (size_t i = 0; i < pieces.size(); ++i) SecureWipe(pieces[i].get(), i + 1 < pieces.size() ? kPiece : last);
  };
  try {
    while (last == kPiece) {
      pieces.emplace_back(new BYTE[kPiece]);
      last = std::fread(pieces.back().get(), 1, kPiece, file);
      total += last;
      if (total > kMaxStreamInputSize) {
        wipe();
        const std::string named = std::string("'") + name + "'.";
        PrintTextPair(("Файл из канала больше 64 МиБ: " + named).c_str(),
                      ("A file read from a pipe is larger than 64 MiB: " + named).c_str(), 1);
        return ReportError(kModuleFiles, __LINE__, ERR_FILE_TOO_LARGE, name);
      }
    }
  } catch (const std::bad_alloc&) {
    wipe();
    return ReportError(kModuleFiles, __LINE__, ERR_NO_MEMORY);
  }
  if (std::ferror(file)) {
    wipe();
    return ReportError(kModuleFiles, __LINE__, ERR_CANT_OPEN_FILE, name);
  }
  length = static_cast<DWORD>(total);
  if (length != 0) data.reset(new (std::nothrow) BYTE[length]);
  for (size_t i = 0; data && i < pieces.size(); ++i)
    std::memcpy(data.get() + i * kPiece, pieces[i].get(), i + 1 < pieces.size() ? kPiece : last);
  wipe();
  if (length != 0 && !data) return ReportError(kModuleFiles, __LINE__, ERR_NO_MEMORY);
  return 0;
}

}  // namespace

ErrorCode ReadInputFile(const char* name, std::unique_ptr<BYTE[]>& data, DWORD& length, DWORD* isBinary) {
  data.reset();
  length = 0;
  std::unique_ptr<FILE, int (*)(FILE*)> file(platform::OpenUserFile(platform::UserPath(name)), &std::fclose);
  if (!file) return ReportError(kModuleFiles, __LINE__, ERR_CANT_OPEN_FILE, name);
  const int64_t size = GetOpenFileSize(file.get());
  std::unique_ptr<BYTE[]> bytes;
  DWORD fileSize = 0;
  if (GetLastError() == kErrorSeekOnDevice) {
    // A device is refused at once: one that never ends (/dev/zero, /dev/urandom) would be read
    // for minutes into gigabytes. A pipe or a FIFO is read to its end, in pieces, up to its limit.
    struct stat st {};
    if (fstat(fileno(file.get()), &st) != 0 || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      const std::string named = std::string("'") + name + "'.";
      PrintTextPair(("Устройство не читается как файл: " + named).c_str(),
                    ("A device is not read as a file: " + named).c_str(), 1);
      return ReportError(kModuleFiles, __LINE__, ERR_CANT_OPEN_FILE, name);
    }
    if (ErrorCode rc = ReadStream(file.get(), name, bytes, fileSize)) return rc;
  } else {
    if (size < 0 || static_cast<uint64_t>(size) > kMaxInputSize) return ReportError(kModuleFiles, __LINE__, ERR_FILE_TOO_LARGE, name);
    fileSize = static_cast<DWORD>(size);
    if (fileSize > 0) {
      bytes.reset(new (std::nothrow) BYTE[fileSize]);
      if (!bytes) return ReportError(kModuleFiles, __LINE__, ERR_NO_MEMORY);
      // A file that shrank meanwhile reads short: refused rather than handed out incomplete.
      if (std::fread(bytes.get(), 1, fileSize, file.get()) != fileSize) return ReportError(kModuleFiles, __LINE__, ERR_CANT_OPEN_FILE, name);
    }
  }
  if (fileSize == 0) {
    if (isBinary != nullptr) return ReportError(kModuleFiles, __LINE__, ERR_CANT_OPEN_FILE, name);
    return 0;
  }
  if (isBinary == nullptr || !IsEncodedText(bytes.get(), fileSize)) {
    if (isBinary != nullptr) *isBinary = 1;
    data = std::move(bytes);
    length = fileSize;
    return 0;
  }
  *isBinary = 0;
  DWORD decodedLength = 0;
  HRESULT hr = DecodeTextContent(bytes.get(), fileSize, nullptr, &decodedLength);
  // Text that decodes to nothing is refused like an empty file.
  if (FAILED(hr) || decodedLength == 0) return ReportError(kModuleFiles, __LINE__, ERR_BASE64, name);
  std::unique_ptr<BYTE[]> decoded(new (std::nothrow) BYTE[decodedLength]);
  if (!decoded) return ReportError(kModuleFiles, __LINE__, ERR_NO_MEMORY);
  hr = DecodeTextContent(bytes.get(), fileSize, decoded.get(), &decodedLength);
  if (FAILED(hr)) return ReportError(kModuleFiles, __LINE__, ERR_BASE64, name);
  data = std::move(decoded);
  length = decodedLength;
  return 0;
}

namespace {

// The system's code for an output that failed with errno `e`: an I/O error while writing is a
// write fault, not the read fault errno's usual mapping gives.
DWORD WriteFailureCode(int e) { return e == EIO ? ERROR_WRITE_FAULT : platform::ErrorFromErrno(e, ERROR_WRITE_FAULT); }

}  // namespace

void SetWriteFailure(int e, const char* name) {
  SetLastError(WriteFailureCode(e));
  NameLastError(name);
}

void ExplainOutputRefusal(platform::Planted planted, const char* name) {
  if (planted == platform::Planted::kNone) return;
  const std::string named = std::string("'") + name + "'.";
  if (planted == platform::Planted::kFile) {
    PrintTextPair(("Файл другой учётной записи в общей папке не перезаписывается: " + named).c_str(),
                  ("A file of another account in a shared folder is not written: " + named).c_str(), 1);
    return;
  }
  PrintTextPair(("Ссылка, созданная другой учётной записью в общей папке, не используется: " + named).c_str(),
                ("A link another account made in a shared folder is not followed: " + named).c_str(), 1);
}

namespace {
bool RanOutOfDescriptors = false;
}  // namespace

bool DescriptorsRanOut() { return RanOutOfDescriptors; }

void ExplainUnopenedOutput(platform::Planted planted, int error, const char* name) {
  if (platform::OutOfDescriptors(error)) RanOutOfDescriptors = true;
  ExplainOutputRefusal(planted, name);
  if (planted == platform::Planted::kNone && error != 0) {
    // The system's reason, in the words a failed write has, on a line of its own before the code
    // every output that cannot be opened has always had.
    char text[1024];
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, WriteFailureCode(error), LANG_USER_DEFAULT, text,
                       sizeof text, nullptr) != 0) {
      std::string reason = std::string("'") + name + "': " + text;
      while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
      PrintTextPair(reason.c_str(), nullptr, 1);
    }
  }
}

ErrorCode ReportUnopenedOutput(const char* module, uint32_t line, platform::Planted planted, int error,
                               const char* name) {
  ExplainUnopenedOutput(planted, error, name);
  return ReportError(module, line, ERR_CANT_OPEN_FILE, name);
}

namespace {

ErrorCode WriteWhole(const char* name, const BYTE* data, DWORD length, bool base64) {
  auto file = platform::WriteUserFile(platform::UserPath(name));
  if (!file->ok()) return ReportUnopenedOutput(kModuleFiles, __LINE__, file->PlantedLinkRefused(), file->error(), name);
  if (!(base64 ? WriteBase64(*file, data, length) : file->Write(data, length)) || !file->Commit()) {
    SetWriteFailure(file->error(), name);
    return ReportError(kModuleFiles, __LINE__, REPORT_LAST_ERROR);
  }
  return 0;
}

}  // namespace

ErrorCode WriteRawFile(const char* name, const BYTE* data, DWORD length) { return WriteWhole(name, data, length, false); }

ErrorCode WriteOutputFile(const char* name, const BYTE* data, DWORD length) { return WriteWhole(name, data, length, true); }

StreamOutputContext::~StreamOutputContext() {
  if (!pending.empty()) SecureWipe(pending.data(), pending.size());
  if (!text.empty()) SecureWipe(text.data(), text.size());
}

namespace {

BOOL FailOutput(StreamOutputContext& context) {
  if (!context.pending.empty()) SecureWipe(context.pending.data(), context.pending.size());
  context.pendingLength = 0;
  const int e = context.file->error();
  context.file.reset();  // the unfinished temporary file goes; a previous file of the name stays
  SetWriteFailure(e, context.name);
  return FALSE;
}

// The Base64 lines of a form: `bytes` a line (a whole line, or 48 bytes of the one line of a form
// without line breaks), encoded with its width and line end.
struct Lines {
  explicit Lines(const TextForm& form)
      : width(form.width), eol(form.crlf ? "\r\n" : "\n"), bytes(form.width ? form.width / 4 * 3 : 48) {}
  uint64_t Size(uint64_t n) const {
    return width ? platform::base64::LinesLength(n, width, eol.size()) : platform::base64::EncodedLength(n);
  }
  // Writes Size(n) characters at text.
  void Encode(const BYTE* data, uint64_t n, char* text) const {
    if (width) platform::base64::EncodeLines(data, n, width, eol.data(), eol.size(), text);
    else platform::base64::Encode(data, n, text);
  }
  size_t width;
  std::string_view eol;
  uint64_t bytes;
};

// The armour line "-----BEGIN label-----" or "-----END label-----" with its line end.
std::string ArmourLine(const char* which, const TextForm& form) {
  return "-----" + std::string(which) + " " + form.label + "-----" + (form.crlf ? "\r\n" : "\n");
}

bool WriteStreamPiece(StreamOutputContext& context, const BYTE* data, DWORD length, bool final) {
  if (!context.base64) return length == 0 || context.file->Write(data, length);
  // One write per piece (per slice of a large one): the line completed from what the previous piece
  // left, then this piece's whole lines (all of it at the final call), encoded into one buffer that
  // stays allocated from piece to piece. The armour's lines (and a byte-order mark) go around them.
  const TextForm& form = context.form;
  const Lines lines(form);
  const uint64_t slice = lines.bytes * std::max<uint64_t>(1, 98304 / lines.bytes);  // above the engine's 64 KiB pieces
  if (context.text.empty()) {
    context.pending.assign(lines.bytes, 0);
    context.text.resize(lines.Size(lines.bytes) + lines.Size(slice));
  }
  if (!context.started) {
    context.started = true;
    std::string head = form.byteOrderMark ? "\xEF\xBB\xBF" : "";
    if (!form.label.empty()) head += ArmourLine("BEGIN", form);
    if (!head.empty() && !context.file->Write(head.data(), head.size())) return false;
  }
  char* text = context.text.data();
  uint64_t line = 0;  // the completed line's text at the front of the buffer
  if (context.pendingLength > 0) {
    DWORD take = static_cast<DWORD>(std::min<uint64_t>(lines.bytes - context.pendingLength, length));
    if (take > 0) std::memcpy(context.pending.data() + context.pendingLength, data, take);
    context.pendingLength += take;
    data += take;
    length -= take;
    if (context.pendingLength == lines.bytes || final) {
      lines.Encode(context.pending.data(), context.pendingLength, text);
      line = lines.Size(context.pendingLength);
      SecureWipe(context.pending.data(), context.pending.size());
      context.pendingLength = 0;
    }
  }
  const DWORD whole = final ? length : static_cast<DWORD>(length - length % lines.bytes);
  for (uint64_t done = 0; done < whole || line > 0;) {
    const uint64_t n = std::min<uint64_t>(slice, whole - done);
    lines.Encode(data + done, n, text + line);
    if (!context.file->Write(text, line + lines.Size(n))) return false;
    context.wroteText = true;
    line = 0;
    done += n;
  }
  if (length > whole) {
    std::memcpy(context.pending.data(), data + whole, length - whole);
    context.pendingLength = length - whole;
  }
  if (!final) return true;
  // The one line of a form without line breaks ends here; the armour closes what it opened.
  std::string tail = !lines.width && context.wroteText ? std::string(lines.eol) : std::string();
  if (!form.label.empty()) tail += ArmourLine("END", form);
  return tail.empty() || context.file->Write(tail.data(), tail.size());
}

}  // namespace

BOOL StreamOutputCallback(const void* arg, BYTE* data, DWORD length, BOOL final) {
  auto& context = *static_cast<StreamOutputContext*>(const_cast<void*>(arg));
  if (data == nullptr) length = 0;
  if (context.file) {
    if (!WriteStreamPiece(context, data, length, final != FALSE)) return FailOutput(context);
    if (final && context.commitAtFinal) {
      if (!context.file->Commit()) return FailOutput(context);
      context.file.reset();
    }
  }
  if (context.hash != nullptr && length > 0) {
    if (!CryptHashData(*context.hash, data, length, 0)) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
  }
  return TRUE;
}
