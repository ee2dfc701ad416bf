// The Base64 alphabet and its bit-packing, for every Base64 text the program reads or writes
// (certificate and request text, PEM bodies, attached Base64 messages). Line structure, armour and
// each reader's rules about padding and stray characters belong to the callers; this core turns
// groups of 3 bytes into 4 characters and back through tables, a whole group at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::base64 {

inline constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each character; kNotLetter for one outside the alphabet ('=' included).
inline constexpr uint8_t kNotLetter = 0xFF;
struct ValueTable {
  uint8_t value[256];
  constexpr ValueTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = kNotLetter;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
};
inline constexpr ValueTable kValues;
inline uint8_t Value(char c) { return kValues.value[static_cast<unsigned char>(c)]; }

// Characters of n bytes: 4 a group of 3, the last group padded with '='.
constexpr size_t EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

// Writes the EncodedLength(n) characters of n bytes at text; returns the end of what it wrote.
char* Encode(const uint8_t* data, size_t n, char* text);

// Size of the text of n bytes in lines of lineLength characters (a multiple of 4; a length that is
// not is rounded down to one), each line (the last, shorter one too) followed by an end of line of
// eolLength characters; lineLength 0 is one line with no end of line. No bytes, no text.
size_t LinesLength(size_t n, size_t lineLength, size_t eolLength);
// Writes that text at text; returns the end of what it wrote.
char* EncodeLines(const uint8_t* data, size_t n, size_t lineLength, const char* eol, size_t eolLength, char* text);

// Strict: decodes whole groups of 4 letters from the start of text, 3 bytes a group into out, up to
// the first group that holds a character outside the alphabet or the last fewer than 4
// characters. Returns the characters read, a multiple of 4; the first character it did not read
// that is no letter is the caller's to find in the next group.
size_t DecodeGroups(const char* text, size_t n, uint8_t* out);

// Skipping blanks: decodes groups of 4 letters with blanks (space, tab, CR, LF) anywhere between
// and inside them, 3 bytes a group into out, up to the first character that is neither letter nor
// blank ('=' too) or the end.
struct Decoded {
  size_t read;     // text used by whole groups: up to just after the fourth letter of the last one
  size_t written;  // bytes written, 3 a group
  size_t stop;     // where the first character that is neither letter nor blank stands; n if none
};
Decoded DecodeSkippingBlanks(const char* text, size_t n, uint8_t* out);

// A group gathered one letter at a time: the last, short group of a text, or one that a caller
// assembles across its own separators. Padding is read by the caller (as the end of the group, or
// as a zero value).
class Group {
 public:
  // Adds a letter's 6-bit value; true when the group holds 4.
  bool Add(uint8_t value) {
    bits_ = (bits_ << 6) | value;
    return ++count_ == 4;
  }
  int count() const { return count_; }
  // Writes the bytes the letters complete (2 letters: 1 byte, 3: 2, 4: 3; fewer: none), returns
  // how many, and starts an empty group.
  size_t Take(uint8_t* out);

 private:
  uint32_t bits_ = 0;
  int count_ = 0;
};

}  // namespace platform::base64
