// The build-time check of a table of lines kept in English and in Russian: both languages of a
// line take the same arguments, in the same order.
#pragma once

#include <string_view>

namespace platform {

// Whether two formats have the same conversions in the same order ("%s", "%08X", ...), "%%" left
// out. A conversion runs up to its letter, or is one of the brackets "%[" and "%]".
constexpr bool SameConversions(std::string_view a, std::string_view b) {
  const auto next = [](std::string_view s, size_t at) {
    at = s.find('%', at);
    while (at != std::string_view::npos && at + 1 < s.size() && s[at + 1] == '%') at = s.find('%', at + 2);
    return at;
  };
  const auto end = [](std::string_view s, size_t at) {
    size_t e = at + 1;
    if (e < s.size() && (s[e] == '[' || s[e] == ']')) return e;
    while (e < s.size() && !(s[e] >= 'a' && s[e] <= 'z') && !(s[e] >= 'A' && s[e] <= 'Z')) ++e;
    return e;
  };
  size_t i = 0, j = 0;
  for (;;) {
    i = next(a, i);
    j = next(b, j);
    if (i == std::string_view::npos || j == std::string_view::npos) return i == j;
    const size_t ei = end(a, i), ej = end(b, j);
    if (a.substr(i, ei - i + 1) != b.substr(j, ej - j + 1)) return false;
    i = ei + 1;
    j = ej + 1;
  }
}
static_assert(SameConversions("a %s b %08X", "%s в %08X") && !SameConversions("%s %u", "%u %s") &&
              !SameConversions("%s", "%s %s") && SameConversions("100%% %s", "%s") &&
              SameConversions("x%[ (line %s)%]: %m", "%[ (строка %s)%] y: %m") && !SameConversions("%[%s%]", "%s"));

}  // namespace platform
