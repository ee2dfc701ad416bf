/*
 * Matches names against masks and puts the matching files in place of mask arguments.
 * ExpandWildcardArguments picks the arguments to expand, MatchFileNames reads the one directory a
 * mask points at, and WildcardMatch tests each entry. An empty list from MatchFileNames, whatever
 * its cause, leaves the argument as it was.
 */
#include "platform/base/wildcard.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "platform/base/securebuffer.h"

namespace platform {

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // Greedy matching with one backtrack point: linear in practice, never exponential.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes just after it.
      // "*ab" against "aab" fails at the second "a" with an empty star, then matches once the star
      // holds the first "a".
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> MatchFileNames(const std::string& pattern) {
  std::vector<std::string> names;
  const size_t slash = pattern.rfind('/');
  // Keeps the slash, so that dir + name is a path as the user wrote it; without a slash it stays
  // empty and the names come back bare.
  const std::string dir = slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
  const std::string_view namePattern = std::string_view(pattern).substr(dir.size());
  if (dir.find_first_of("*?") != std::string::npos || namePattern.empty()) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.empty() ? "." : dir.c_str()), closedir);
  if (!d) return names;
  const bool dotsToo = namePattern.front() == '.';
  while (const dirent* e = readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.front() == '.' && !dotsToo) continue;
    if (WildcardMatch(namePattern, name)) names.push_back(dir + std::string(name));
  }
  // readdir gives no particular order.
  std::sort(names.begin(), names.end());
  return names;
}

void ExpandWildcardArguments(std::vector<std::string>& args,
                             const std::function<bool(const std::vector<std::string>&, size_t)>& keepLiteral,
                             std::vector<bool>* fromMask) {
  // The arguments may hold secrets (a PIN): each is moved once into a list sized beforehand, and
  // what the moves leave behind is wiped, so no copy of one lingers in a freed block.
  std::vector<std::vector<std::string>> expansions(args.size());
  size_t total = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    struct stat st;
    // The program's name at index 0 is never expanded. The file system is asked last, and a file
    // really named like the mask wins over it.
    const bool expand = i > 0 && a.find_first_of("*?") != std::string::npos && !(keepLiteral && keepLiteral(args, i)) &&
                        stat(a.c_str(), &st) != 0;
    if (expand) expansions[i] = MatchFileNames(a);
    total += expansions[i].empty() ? 1 : expansions[i].size();
  }
  std::vector<std::string> out;
  out.reserve(total);
  std::vector<bool> masked;
  masked.reserve(total);
  for (size_t i = 0; i < args.size(); ++i) {
    if (expansions[i].empty()) {
      out.push_back(std::move(args[i]));
      masked.push_back(false);
    } else {
      for (auto& n : expansions[i]) out.push_back(std::move(n));
      masked.insert(masked.end(), expansions[i].size(), true);
    }
    // Moving a short string copies it out of the object's own buffer, so the source may still hold
    // the text.
    SecureWipeString(args[i]);
  }
  args.swap(out);
  if (fromMask) fromMask->swap(masked);
}

}  // namespace platform
