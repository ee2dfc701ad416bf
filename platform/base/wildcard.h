// What the run-time does with the arguments before the program's entry runs: an argument that
// holds '*' or '?' in its last path component is replaced by the names of the matching files,
// in byte order; an argument that matches nothing, or that names an existing file as it stands,
// is passed on unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The names matching `pattern` ('*' any run of characters, '?' one character; no other
// character is special). Only the last component may hold wildcards; names starting with '.'
// match only a pattern that starts with '.'. Empty when nothing matches.
std::vector<std::string> MatchFileNames(const std::string& pattern);

// Expands args[1..] in place. `keepLiteral(args, i)` may exclude an argument from expansion
// (a key, or the value of a key that takes the next argument). `fromMask`, when given, receives
// one entry per resulting argument: true for a name a mask was replaced by.
void ExpandWildcardArguments(std::vector<std::string>& args,
                             const std::function<bool(const std::vector<std::string>&, size_t)>&
                                 keepLiteral = {},
                             std::vector<bool>* fromMask = nullptr);

// '*' and '?' only, the whole name, byte by byte.
bool WildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace platform
