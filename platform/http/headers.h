// Header text of HTTP messages: the request header lines a caller hands in (checked, so that no
// caller text can end a header early or smuggle a second one), the head of an answer as it
// arrives, its lookups by name and occurrence, and the authentication schemes a challenge offers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct HeaderLine {
  std::string name;
  std::string value;
};

// Splits caller text of "Name: value" lines (separated by CR LF, or a bare LF) into headers.
// Empty lines are skipped; the value loses its surrounding blanks. False for a line without a
// colon, a name that is not an HTTP token, or a value holding a control character other than tab.
bool ParseHeaderLines(std::string_view text, std::vector<HeaderLine>* out);

// True when `a` and `b` are the same header name (ASCII case-insensitive).
bool SameName(std::string_view a, std::string_view b);

// The head of the last answer of an exchange: its status line and header lines, in order.
class ResponseHead {
 public:
  // Feeds one line as the transport delivers it (terminator included). A status line starts a
  // new head; a line that starts with a blank continues the previous header. False once the head
  // grows past `kMaxBytes`.
  bool Feed(std::string_view line);
  void Clear();

  bool empty() const { return statusLine_.empty(); }
  // The empty line that ends the current head has arrived.
  bool complete() const { return complete_; }
  unsigned status() const { return status_; }
  const std::string& statusLine() const { return statusLine_; }
  std::string version() const;     // "HTTP/1.1"
  std::string reason() const;      // "OK"
  const std::vector<HeaderLine>& lines() const { return lines_; }

  // The value of the `index`-th header called `name` (counting from 0), or null.
  const std::string* Find(std::string_view name, size_t index) const;
  // Every line with its terminator, then an empty line: "HTTP/1.1 200 OK\r\nA: b\r\n\r\n".
  std::string RawText(const char* eol) const;

  // All heads of one exchange together (redirects and interim answers included). Below the
  // transport's own limit, so that an endless head is always reported as too large.
  static constexpr size_t kMaxBytes = size_t{256} << 10;

 private:
  std::string statusLine_;
  unsigned status_ = 0;
  std::vector<HeaderLine> lines_;
  size_t bytes_ = 0;
  bool complete_ = false;
};

// Authentication scheme bits, as the platform numbers them.
constexpr unsigned kSchemeBasic = 1;
constexpr unsigned kSchemeNtlm = 2;
constexpr unsigned kSchemePassport = 4;
constexpr unsigned kSchemeDigest = 8;
constexpr unsigned kSchemeNegotiate = 16;

// The schemes the challenge headers (WWW-Authenticate or Proxy-Authenticate values) offer, as
// scheme bits; `first` receives the first recognised scheme. Parameters, quoted strings and
// unknown schemes are skipped.
unsigned ChallengeSchemes(const std::vector<std::string>& values, unsigned* first);

}  // namespace platform::http
