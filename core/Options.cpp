/*
 * Looks options up by scanning one shared list and removes them as they are consumed. Lookups by
 * key go through FindKey, and the take functions erase the pair they find, so OptionList shrinks
 * to the keys nobody took. CheckNoLeftoverKeys therefore has to run after the last take.
 */
#include "core/Options.h"

#include <algorithm>
#include <cstring>

unsigned char CommandCode = 0;
std::vector<OptionPair> OptionList;
FileArgs FileArgList;
const char WildcardValue[] = "\x01";

namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = Fold(a[i]), y = Fold(b[i]);
    // Compared as unsigned so that bytes from 0x80 up sort after ASCII even where char is signed.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  // With an equal common part the shorter text sorts first: "ab" against "ABC" gives -1.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualNoCase(std::string_view a, std::string_view b) { return CompareNoCase(a, b) == 0; }

namespace {

std::vector<OptionPair>::iterator FindKey(const char* key) {
  // The wildcard value makes OptionPairEquals decide on the key alone, flags without a value
  // included.
  const OptionPair probe{key, WildcardValue};
  return std::find_if(OptionList.begin(), OptionList.end(),
                      [&](const OptionPair& p) { return OptionPairEquals(p, probe); });
}

}  // namespace

bool OptionPairEquals(const OptionPair& a, const OptionPair& b) {
  if (!EqualNoCase(a.key, b.key)) return false;
  const auto isWildcard = [](const char* v) { return v != nullptr && std::strcmp(v, WildcardValue) == 0; };
  if (isWildcard(a.value) || isWildcard(b.value)) return true;
  if (a.value == nullptr || b.value == nullptr) return a.value == b.value;
  return EqualNoCase(a.value, b.value);
}

ErrorCode CheckNoLeftoverKeys() {
  if (OptionList.empty()) return 0;
  return ReportError(kModuleParams, __LINE__, ERR_WRONG_KEY, OptionList.front().key.c_str());
}

// The pointer goes into OptionList, so a later take, which erases from the vector, can invalidate
// it.
OptionPair* FindOption(const char* key) {
  const auto it = FindKey(key);
  return it == OptionList.end() ? nullptr : &*it;
}

bool HasOption(const char* key) { return FindKey(key) != OptionList.end(); }

bool TakeOption(const char* key, const char** value) {
  const auto it = FindKey(key);
  if (it == OptionList.end()) return false;
  if (value != nullptr) *value = it->value;
  OptionList.erase(it);
  return true;
}

bool TakeSecretOption(const char* key, CSecureBuffer& secret) {
  secret.clear();
  const char* value = nullptr;
  if (!TakeOption(key, &value)) return false;
  if (value == nullptr) return true;
  const size_t length = std::strlen(value);
  // The copy must precede the wipe; length + 1 brings the terminator along.
  secret = CSecureBuffer(reinterpret_cast<const BYTE*>(value), length + 1);
  SecureWipe(const_cast<char*>(value), length);
  return true;
}

std::vector<const char*> TakeOptionValues(const char* key) {
  std::vector<const char*> values;
  // Each pass erases one match, so the loop ends and the values keep command-line order.
  for (const char* v = nullptr; TakeOption(key, &v);) values.push_back(v);
  return values;
}
