/*
 * Turns journal entries into lines of text and back. LineOf picks an entry's two text fields by
 * kind, writes them in hex so that spaces and line feeds inside them cannot split a line, and adds
 * the mode and, for kOutside, the file numbers. ParseRecord splits the same layout at spaces and
 * line feeds, then checks each value against its kind before storing it, since the recovery moves
 * and removes files by these names. A change to one direction needs the matching change in the
 * other.
 */
#include "platform/state/record.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/base/hex.h"
#include "platform/files/atomicfile.h"

namespace platform::state {

// Empty text becomes "-" so that a field never has zero length, which Unhex refuses.
std::string Hex(const std::string& s) {
  return s.empty() ? "-" : HexUpper(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Takes upper-case digits only, as Hex writes them. On false, *out may hold the bytes decoded so
// far.
bool Unhex(const std::string& s, std::string* out) {
  out->clear();
  if (s == "-") return true;
  if (s.empty() || s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (char c : {s[i], s[i + 1]}) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      // "4F" gives 4, then 4 * 16 + 15 = 79, the letter O.
      v = v * 16 + d;
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

namespace {

// The two text fields of a line, as the record holds them.
std::pair<std::string, std::string> Fields(const Entry& e) {
  // The switch in ParseRecord reads these pairs back, so both must agree on the order.
  switch (e.kind) {
    case Kind::kBegin: return {e.token, ""};
    case Kind::kPart: return {e.journal, e.token};
    case Kind::kAlso: return {e.journal, ""};
    default: return {e.path, e.name};
  }
}

}  // namespace

std::string LineOf(const Entry& e) {
  // The longest tail fits: 11 octal digits, five numbers of up to 20 digits and five spaces make
  // 116 characters.
  char tail[128];
  if (e.kind == Kind::kOutside)
    std::snprintf(tail, sizeof tail, "%o %llu %llu %llu %llu %llu", e.mode, e.dev, e.ino, e.size, e.oldDev, e.oldIno);
  else
    std::snprintf(tail, sizeof tail, "%o", e.mode);
  const auto [a, b] = Fields(e);
  std::string line(1, static_cast<char>(e.kind));
  // A kFile entry with path "a", name "1" and mode 0644 becomes "F 61 31 644".
  for (const std::string& field : {Hex(a), Hex(b), std::string(tail)}) line.append(" ").append(field);
  if (e.kind == Kind::kOutside && !e.digest.empty()) line.append(" ").append(Hex(e.digest));
  return line.append("\n");
}

// A decimal number of at most 20 digits.
bool Decimal(const std::string& s, unsigned long long* out) {
  // The digit check also keeps out the signs and leading blanks strtoull would accept. Twenty
  // digits can still overflow, as twenty nines do, and errno then tells.
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *out = std::strtoull(s.c_str(), nullptr, 10);
  return errno == 0;
}

// A path below a state folder: parts that are plain names, no "." or "..", not absolute.
bool PlainRelative(const std::string& rel) {
  // Text decoded from hex can hold a zero byte, at which a system call would end the path early.
  if (rel.empty() || rel[0] == '/' || rel.back() == '/' || rel.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// A name of the journal's own files: letters, digits, '-' and '_'.
bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// The entries of a record. Only a last line cut short by a crash is left out (nothing it
// announced was done); any other line that does not read whole, or names what a journal may not
// name, makes the record unreadable: false, *bad the line's number.
bool ParseRecord(const std::vector<BYTE>& bytes, std::vector<Entry>* entries, size_t* bad) {
  const std::string text(bytes.begin(), bytes.end());
  size_t start = 0, number = 0;
  // Text after the last line feed is never looked at, so empty input gives true and no entries.
  for (size_t eol; (eol = text.find('\n', start)) != std::string::npos; start = eol + 1) {
    *bad = ++number;
    const std::string line = text.substr(start, eol - start);
    std::string field[10];
    size_t from = 0;
    int n = 0;
    // n ends as the index of the last field: 3 for four fields, 8 or 9 for a kOutside line without
    // or with a digest, 10 when there are too many.
    for (; n < 10; ++n) {
      const size_t space = line.find(' ', from);
      field[n] = line.substr(from, space == std::string::npos ? std::string::npos : space - from);
      if (space == std::string::npos) break;
      from = space + 1;
    }
    const bool outside = field[0] == "O";
    if (field[0].size() != 1 || (outside ? n != 8 && n != 9 : n != 3) || field[3].empty() || field[3].size() > 6 ||
        field[3].find_first_not_of("01234567") != std::string::npos)
      return false;
    Entry e;
    e.kind = static_cast<Kind>(field[0][0]);
    if (e.kind == Kind::kOutside && !(Decimal(field[4], &e.dev) && Decimal(field[5], &e.ino) &&
                                      Decimal(field[6], &e.size) && Decimal(field[7], &e.oldDev) &&
                                      Decimal(field[8], &e.oldIno)))
      return false;
    e.mode = static_cast<unsigned>(std::strtoul(field[3].c_str(), nullptr, 8));
    std::string a, b;
    if (!Unhex(field[1], &a) || !Unhex(field[2], &b)) return false;
    // Without a tenth field the digest stays empty, and the undo then compares device, inode and
    // size only.
    if (outside && n == 9 && (!Unhex(field[9], &e.digest) || e.digest.size() != kDigestSize)) return false;
    bool ok = e.mode <= 0777;  // permission bits only: no set-id, no sticky bit
    switch (e.kind) {
      case Kind::kBegin:
        ok = ok && number == 1 && PlainName(a) && b.empty();
        e.token = a;
        break;
      case Kind::kPart:
        ok = ok && number == 1 && !a.empty() && a[0] == '/' && PlainName(b);
        e.journal = a;
        e.token = b;
        break;
      case Kind::kAlso:
        ok = ok && !a.empty() && a[0] == '/';
        e.journal = a;
        break;
      case Kind::kFile:
      case Kind::kAside:
        ok = ok && PlainRelative(a) && PlainName(b);
        break;
      case Kind::kNew:
      case Kind::kFolder:
        ok = ok && PlainRelative(a) && b.empty();
        break;
      case Kind::kOutside:
        // Dropping the leading slash lets PlainRelative judge the rest, so "/a/../b" is refused.
        ok = ok && e.mode == 0 && a.size() > 1 && a[0] == '/' && PlainRelative(a.substr(1)) && IsTemporaryName(b) &&
             e.ino != 0;
        break;
      default:
        ok = false;
    }
    if (Changes(e.kind)) {
      e.path = a;
      e.name = b;
    }
    // Recovery takes the journal's role and the change's token from the first entry, so that must
    // be kBegin or kPart.
    if (!ok || (number == 1 && e.kind != Kind::kBegin && e.kind != Kind::kPart)) return false;
    entries->push_back(std::move(e));
  }
  return true;
}

}  // namespace platform::state
