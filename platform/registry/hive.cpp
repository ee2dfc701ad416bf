/*
 * Turns registry export text into a tree of keys and values and writes such a tree back as text.
 * ParseHive decodes the bytes, joins continued lines, then works line by line: a bracketed path
 * selects, creates or deletes a key, and the value lines after it change the selected key.
 * WriteHive walks the same tree recursively and picks forms that the parser accepts.
 * AddBuiltinDefaults fills in provider type keys flagged builtin, whose own sections WriteHive
 * omits; it has to run after ParseHive, which begins by resetting the root. Names compare with
 * ASCII case folded.
 */
#include "platform/registry/hive.h"

#include <cstring>

#include "platform/registry/provider_types.h"
#include "platform/registry/wide.h"

namespace platform::registry {

// Relative to the machine root: SplitPath cuts it into parts, so it must not begin with a root
// name or a backslash.
const char* const kProviderTypesPath = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types";

namespace {

constexpr char kHeader[] = "Windows Registry Editor Version 5.00";

// Folds ASCII letters only, independent of locale; bytes of multi-byte UTF-8 characters pass
// unchanged.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and count as
// control characters.
bool HasControlChars(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// Reads a quoted text starting at s[pos] == '"' with the escapes \\ and \"; pos ends after the quote.
bool ReadQuoted(const std::string& s, size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  out.clear();
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') return true;
    if (c == '\\') {
      if (pos >= s.size() || (s[pos] != '\\' && s[pos] != '"')) return false;
      c = s[pos++];
    }
    out.push_back(c);
  }
  return false;
}

// Reads comma-separated pairs of exactly two digits, blanks allowed around each: "01, 0a" gives
// the bytes 1 and 10. An empty list is valid and gives no bytes, but a trailing comma fails
// because a pair must follow it.
bool ParseHexList(const std::string& s, std::vector<BYTE>& out) {
  out.clear();
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipBlanks();
  if (i == s.size()) return true;
  for (;;) {
    skipBlanks();
    if (i + 2 > s.size()) return false;
    int h = HexDigit(s[i]), l = HexDigit(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<BYTE>(h * 16 + l));
    i += 2;
    skipBlanks();
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

// Writes the low byte of each unit first, whatever the host's byte order; `terminate` adds the two
// zero bytes that end a stored string.
std::vector<BYTE> Utf16Bytes(const std::u16string& w, bool terminate) {
  std::vector<BYTE> out;
  out.reserve((w.size() + 1) * 2);
  for (char16_t c : w) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  if (terminate) {
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

// The name limits are counted in UTF-16 units, not in UTF-8 bytes.
size_t Utf16Length(const std::string& s) { return Utf8ToUtf16(s).size(); }

// Expects text already trimmed by the caller and tells the forms apart by their prefix, which is
// case-sensitive. A lone "-" sets `remove` and leaves `v` alone. On failure `v` may already carry
// a type or some of the data, so it must be discarded.
bool ParseValueData(const std::string& text, Value& v, bool& remove) {
  remove = false;
  if (text == "-") {
    remove = true;
    return true;
  }
  if (!text.empty() && text[0] == '"') {
    size_t pos = 0;
    std::string str;
    // Nothing but blanks may follow the closing quote.
    if (!ReadQuoted(text, pos, str) || !Trim(text.substr(pos)).empty()) return false;
    v.type = 1;  // REG_SZ
    v.data = Utf16Bytes(Utf8ToUtf16(str), true);
    return true;
  }
  if (text.compare(0, 6, "dword:") == 0) {
    std::string digits = Trim(text.substr(6));
    // Eight digits fill a DWORD exactly, so the accumulation below cannot overflow.
    if (digits.empty() || digits.size() > 8) return false;
    DWORD d = 0;
    for (char c : digits) {
      int h = HexDigit(c);
      if (h < 0) return false;
      d = d * 16 + static_cast<DWORD>(h);
    }
    v.type = 4;  // REG_DWORD
    // Stored least significant byte first: "dword:00000102" becomes 02 01 00 00.
    v.data = {static_cast<BYTE>(d), static_cast<BYTE>(d >> 8), static_cast<BYTE>(d >> 16), static_cast<BYTE>(d >> 24)};
    return true;
  }
  if (text.compare(0, 4, "hex:") == 0) {
    v.type = 3;  // REG_BINARY
    return ParseHexList(text.substr(4), v.data);
  }
  if (text.compare(0, 4, "hex(") == 0) {
    size_t close = text.find("):", 4);
    // `close` is the index of the parenthesis, and the type's digits start at 4, so this admits
    // one to eight digits. For "hex(2):" close is 5 and the type is 2.
    if (close == std::string::npos || close == 4 || close > 12) return false;
    DWORD t = 0;
    for (size_t i = 4; i < close; ++i) {
      int h = HexDigit(text[i]);
      if (h < 0) return false;
      t = t * 16 + static_cast<DWORD>(h);
    }
    v.type = t;
    return ParseHexList(text.substr(close + 2), v.data);
  }
  return false;
}

// Splits the file into logical lines: CR LF or LF, with a trailing backslash joining the next line.
std::vector<std::string> LogicalLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  bool continuing = false;
  size_t pos = 0;
  // With <=, empty text still yields one empty line, and text ending in a newline yields a final
  // empty one.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Drops the indentation of a continued line, so "hex:01,\" followed by "  02" joins to
    // "hex:01,02".
    if (continuing) line = Trim(line);
    std::string trimmed = Trim(line);
    // Only hexadecimal data continues: string values end with a quote and keys with a bracket.
    bool more = !trimmed.empty() && trimmed.back() == '\\';
    if (more) {
      current += trimmed.substr(0, trimmed.size() - 1);
      continuing = true;
      continue;
    }
    current += line;
    lines.push_back(std::move(current));
    current.clear();
    continuing = false;
  }
  // The text ended on a backslash; what was gathered is still handed over as a line.
  if (continuing) lines.push_back(std::move(current));
  return lines;
}

// Returns UTF-8 without a byte order mark, which would otherwise keep the first line from matching
// the header. FF FE selects little-endian UTF-16, where an odd last byte is dropped; without a
// mark the bytes are taken as they are.
std::string DecodeFileText(const char* data, size_t size) {
  if (size >= 2 && static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xFE) {
    std::u16string w;
    w.reserve(size / 2);
    for (size_t i = 2; i + 1 < size; i += 2) {
      w.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                        (static_cast<unsigned char>(data[i + 1]) << 8)));
    }
    return Utf16ToUtf8(w);
  }
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) return std::string(data + 3, size - 3);
  return std::string(data, size);
}

}  // namespace

// A strict ordering in which two names are equivalent exactly when NameEquals holds; both must
// fold case the same way. A name that is a prefix of another sorts first.
bool NameLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(Upper(a[i])), y = static_cast<unsigned char>(Upper(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool NameEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// The result points into `values`, so adding or removing a value can invalidate it.
Value* Key::FindValue(const std::string& valueName) {
  for (auto& v : values) {
    if (NameEquals(v.name, valueName)) return &v;
  }
  return nullptr;
}

// Creates nothing: a missing part gives null. An empty path gives this key itself.
Key* Key::Find(const std::vector<std::string>& path) {
  Key* k = this;
  for (const auto& part : path) {
    auto it = k->subkeys.find(part);
    if (it == k->subkeys.end()) return nullptr;
    k = it->second.get();
  }
  return k;
}

// An empty path is valid and means the root, with no parts. Leading, trailing or doubled
// backslashes make an empty part and fail, as in "A\". On failure `parts` may hold the pieces read
// so far.
bool SplitPath(const std::string& path, std::vector<std::string>& parts) {
  parts.clear();
  if (path.empty()) return true;
  size_t pos = 0;
  while (true) {
    size_t bs = path.find('\\', pos);
    std::string part = path.substr(pos, bs == std::string::npos ? std::string::npos : bs - pos);
    if (part.empty() || Utf16Length(part) > kMaxKeyNameChars || HasControlChars(part)) return false;
    parts.push_back(std::move(part));
    if (parts.size() > kMaxDepth) return false;
    if (bs == std::string::npos) return true;
    pos = bs + 1;
  }
}

// Replaces the whole content of `root`. The first bad line stops the parse with false, leaving in
// `root` whatever was read before it, so the tree is complete only on true.
bool ParseHive(const char* data, size_t size, const std::string& rootName, Key& root) {
  root = Key{};
  root.name = rootName;
  if (size > kMaxHiveBytes) return false;
  std::vector<std::string> lines = LogicalLines(DecodeFileText(data, size));
  bool headerSeen = false;
  Key* current = nullptr;
  for (const std::string& raw : lines) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    if (!headerSeen) {
      if (line != kHeader) return false;
      headerSeen = true;
      continue;
    }
    if (line[0] == '[') {
      // Also rejects a lone "[", so the length below cannot wrap around.
      if (line.back() != ']') return false;
      std::string path = line.substr(1, line.size() - 2);
      bool remove = !path.empty() && path[0] == '-';
      if (remove) path.erase(0, 1);
      size_t bs = path.find('\\');
      std::string first = path.substr(0, bs);
      if (!NameEquals(first, rootName)) return false;
      std::vector<std::string> parts;
      if (!SplitPath(bs == std::string::npos ? std::string() : path.substr(bs + 1), parts)) return false;
      // "[ROOT\]" is refused, although SplitPath accepts the empty remainder; only "[ROOT]" names
      // the root.
      if (bs != std::string::npos && parts.empty()) return false;
      if (remove) {
        // The root itself cannot be deleted.
        if (parts.empty()) return false;
        std::vector<std::string> parent(parts.begin(), parts.end() - 1);
        if (Key* p = root.Find(parent)) p->subkeys.erase(parts.back());
        // The erased subtree may contain the current key, so the pointer must not survive. Value
        // lines need a new key line first.
        current = nullptr;
        continue;
      }
      Key* k = &root;
      for (const auto& part : parts) {
        auto& slot = k->subkeys[part];
        // Missing parents are created on the way, so a file need not list them.
        if (!slot) {
          slot = std::make_unique<Key>();
          slot->name = part;
        }
        k = slot.get();
      }
      current = k;
      continue;
    }
    if (!current) return false;
    Value v;
    size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (!ReadQuoted(line, pos, v.name) || v.name.empty()) {
      return false;
    }
    if (HasControlChars(v.name) || Utf16Length(v.name) > kMaxValueNameChars) return false;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') return false;
    bool remove = false;
    if (!ParseValueData(Trim(line.substr(pos + 1)), v, remove)) return false;
    Value* existing = current->FindValue(v.name);
    if (remove) {
      if (existing) {
        // The pointer's distance from the start of the array gives the index to erase.
        current->values.erase(current->values.begin() + (existing - current->values.data()));
      }
    } else if (existing) {
      // A repeated name overwrites the data in place, keeping the earlier position and the earlier
      // spelling of the name.
      existing->type = v.type;
      existing->data = std::move(v.data);
    } else {
      current->values.push_back(std::move(v));
    }
  }
  // Empty input counts as an empty hive even without a header.
  return headerSeen || lines.empty() || (lines.size() == 1 && Trim(lines[0]).empty());
}

namespace {

void WriteQuoted(std::string& out, const std::string& s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// A REG_SZ that reads back the same from its quoted form: whole UTF-16 units, one terminator at the
// end, no other zero, no control characters, no unpaired surrogates.
bool PlainString(const std::vector<BYTE>& data, std::string& text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  std::u16string w;
  for (size_t i = 0; i + 1 < data.size(); i += 2) w.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  if (w.back() != 0) return false;
  w.pop_back();
  for (char16_t c : w) {
    if (c < 0x20) return false;
  }
  return Utf16ToUtf8Strict(w, &text);
}

void WriteValue(std::string& out, const Value& v) {
  static const char kHex[] = "0123456789abcdef";
  if (v.name.empty()) {
    out += "@";
  } else {
    WriteQuoted(out, v.name);
  }
  out += "=";
  std::string text;
  // A string that quoting could not reproduce falls through to the hex form, which keeps its bytes
  // exactly: type 1 becomes "hex(1):". A type 4 value not four bytes long does likewise.
  if (v.type == 1 && PlainString(v.data, text)) {
    WriteQuoted(out, text);
  } else if (v.type == 4 && v.data.size() == 4) {
    DWORD d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<DWORD>(v.data[3]) << 24);
    char buf[16];
    // Highest digit first: i = 0 shifts by 28, i = 7 by 0, giving eight digits with leading zeros.
    for (int i = 0; i < 8; ++i) buf[i] = kHex[(d >> (28 - 4 * i)) & 0xF];
    out += "dword:";
    out.append(buf, 8);
  } else {
    if (v.type == 3) {
      out += "hex:";
    } else {
      char buf[24];
      std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
      out += buf;
    }
    for (size_t i = 0; i < v.data.size(); ++i) {
      // Breaks the line before every 25th byte after the first; LogicalLines removes the backslash
      // and the indentation when reading it back.
      if (i) out += (i % 25 == 0) ? ",\\\n  " : ",";
      out.push_back(kHex[v.data[i] >> 4]);
      out.push_back(kHex[v.data[i] & 0xF]);
    }
  }
  out += "\n";
}

// A builtin key gets no section, but its subkeys are still visited, so a key added beneath one is
// written under its full path. The root gets a section only if it has values.
void WriteKey(std::string& out, const Key& k, const std::string& path, bool isRoot) {
  if (!k.builtin && (!isRoot || !k.values.empty())) {
    out += "\n[" + path + "]\n";
    for (const auto& v : k.values) WriteValue(out, v);
  }
  for (const auto& [name, sub] : k.subkeys) WriteKey(out, *sub, path + "\\" + sub->name, false);
}

}  // namespace

std::string WriteHive(const Key& root, const std::string& rootName) {
  std::string out = std::string(kHeader) + "\n";
  WriteKey(out, root, rootName, true);
  return out;
}

void AddBuiltinDefaults(Key& machineRoot) {
  std::vector<std::string> parts;
  SplitPath(kProviderTypesPath, parts);
  // When the key is already there, from the file or an earlier call, nothing is added or changed.
  if (machineRoot.Find(parts)) return;
  Key* k = &machineRoot;
  for (const auto& part : parts) {
    auto& slot = k->subkeys[part];
    // Only keys created here are flagged; parents that came from the file stay as they are and
    // continue to be written.
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = part;
      slot->builtin = true;
    }
    k = slot.get();
  }
  for (const auto& d : kProviderTypeDefaults) {
    char name[16];
    // Pads the number to three digits, so type 1 becomes "Type 001".
    std::snprintf(name, sizeof name, "Type %03u", static_cast<unsigned>(d.type));
    auto sub = std::make_unique<Key>();
    sub->name = name;
    sub->builtin = true;
    sub->values.push_back(Value{"Name", 1, Utf16Bytes(Utf8ToUtf16(d.providerName), true)});
    sub->values.push_back(Value{"TypeName", 1, Utf16Bytes(Utf8ToUtf16(d.typeName), true)});
    k->subkeys[name] = std::move(sub);
  }
}

}  // namespace platform::registry
