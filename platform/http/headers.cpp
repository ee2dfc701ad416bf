// Header lines in and out of the HTTP engine (see headers.h).
#include "platform/http/headers.h"

#include <cstdlib>
#include <cstring>

namespace platform::http {

namespace {

// The `| 0x20` folds upper case onto lower, so one range test covers both. Zero is ruled out first
// because strchr would otherwise match the string's own terminator and accept it.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Line endings come off the back only: a CR at the front stays, so ParseHeaderLines still sees it
// and rejects the value.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// ASCII only and independent of the locale; other bytes compare as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// All or nothing: `out` is replaced only once every line has passed, and keeps its old content on
// false. Empty lines are skipped. A folded line or a blank before the colon fails, since a blank
// is no token character.
bool ParseHeaderLines(std::string_view text, std::vector<HeaderLine>* out) {
  std::vector<HeaderLine> result;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its '\n'; `text` then becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name)
      if (!IsTokenChar(c)) return false;
    std::string_view value = Trim(line.substr(colon + 1));
    // Read as unsigned, so bytes from 0x80 up pass instead of looking like negative control
    // characters.
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F) return false;  // a lone CR among them
    result.push_back({std::string(name), std::string(value)});
  }
  *out = std::move(result);
  return true;
}

// Takes one line per call. False means only that the size limit was passed; lines it cannot use
// are dropped and still return true.
bool ResponseHead::Feed(std::string_view line) {
  bytes_ += line.size();
  if (bytes_ > kMaxBytes) return false;
  std::string_view body = line;
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  if (body.size() >= 5 && body.substr(0, 5) == "HTTP/") {
    // A new status line discards the head before it but not its size: with 300 bytes counted and a
    // 17-byte line, Clear() zeroes the count and 317 is put back. A run of heads thus shares one
    // limit.
    size_t keep = bytes_ - line.size();
    Clear();
    bytes_ = keep + line.size();
    statusLine_ = std::string(body);
    size_t sp = body.find(' ');
    status_ = 0;
    if (sp != std::string_view::npos) {
      // Reads at most three digits, stopping at the first other character; with no digit the
      // status stays 0.
      for (size_t i = sp + 1; i < body.size() && i < sp + 4 && body[i] >= '0' && body[i] <= '9'; ++i)
        status_ = status_ * 10 + static_cast<unsigned>(body[i] - '0');
    }
    return true;
  }
  if (body.empty() && !statusLine_.empty()) complete_ = true;
  if (body.empty() || statusLine_.empty()) return true;  // end of a head, or noise before one
  if (IsBlank(body.front())) {  // an obsolete folded continuation
    if (!lines_.empty()) {
      lines_.back().value += ' ';
      lines_.back().value += std::string(Trim(body));
    }
    return true;
  }
  size_t colon = body.find(':');
  if (colon == std::string_view::npos) return true;  // not a header: ignored, as browsers do
  lines_.push_back({std::string(Trim(body.substr(0, colon))), std::string(Trim(body.substr(colon + 1)))});
  return true;
}

void ResponseHead::Clear() {
  statusLine_.clear();
  status_ = 0;
  lines_.clear();
  bytes_ = 0;
  complete_ = false;
}

std::string ResponseHead::version() const { return statusLine_.substr(0, statusLine_.find(' ')); }

// The text after the second space: "HTTP/1.1 404 Not Found" gives "Not Found", and "HTTP/2 200"
// gives an empty string.
std::string ResponseHead::reason() const {
  size_t sp = statusLine_.find(' ');
  if (sp == std::string::npos) return {};
  sp = statusLine_.find(' ', sp + 1);
  return sp == std::string::npos ? std::string() : statusLine_.substr(sp + 1);
}

// `index` counts down on matching names only, so 1 finds the second line of that name. The pointer
// lasts until Feed or Clear next changes the lines.
const std::string* ResponseHead::Find(std::string_view name, size_t index) const {
  for (const HeaderLine& l : lines_)
    if (SameName(l.name, name) && index-- == 0) return &l.value;
  return nullptr;
}

// Rebuilt from the parsed lines: folded values come out joined, and ignored lines are absent.
std::string ResponseHead::RawText(const char* eol) const {
  std::string s = statusLine_ + eol;
  for (const HeaderLine& l : lines_) s += l.name + ": " + l.value + eol;
  return s + eol;
}

// For `Digest realm="a, Basic", NTLM` the result holds the Digest and NTLM bits and `first` is
// Digest; the quoted Basic is skipped.
unsigned ChallengeSchemes(const std::vector<std::string>& values, unsigned* first) {
  static const struct {
    const char* name;
    unsigned bit;
  } kSchemes[] = {{"Basic", kSchemeBasic},
                  {"NTLM", kSchemeNtlm},
                  {"Passport1.4", kSchemePassport},
                  {"Digest", kSchemeDigest},
                  {"Negotiate", kSchemeNegotiate}};
  unsigned all = 0;
  *first = 0;
  for (const std::string& v : values) {
    // Items separated by commas outside quoted strings. An item that starts with a token not
    // followed by '=' opens a challenge; the others are parameters of the one before.
    size_t i = 0;
    while (i < v.size()) {
      while (i < v.size() && (IsBlank(v[i]) || v[i] == ',')) ++i;
      size_t start = i;
      while (i < v.size() && IsTokenChar(static_cast<unsigned char>(v[i]))) ++i;
      std::string_view token(v.data() + start, i - start);
      size_t j = i;
      while (j < v.size() && IsBlank(v[j])) ++j;
      bool isParam = j < v.size() && v[j] == '=';
      if (!token.empty() && !isParam) {
        for (const auto& s : kSchemes) {
          if (SameName(token, s.name)) {
            // `all` is still 0 only before the first known scheme, across all values; unknown
            // schemes do not count.
            if (all == 0) *first = s.bit;
            all |= s.bit;
          }
        }
      }
      // Skip to the end of the item, over quoted strings with their escapes.
      bool quoted = false;
      // A backslash at the very end can carry `i` one past the size, so the loops test with `<`,
      // not `!=`.
      while (i < v.size()) {
        char c = v[i];
        if (quoted) {
          if (c == '\\')
            ++i;
          else if (c == '"')
            quoted = false;
        } else if (c == '"') {
          quoted = true;
        } else if (c == ',') {
          break;
        }
        ++i;
      }
    }
  }
  return all;
}

}  // namespace platform::http
