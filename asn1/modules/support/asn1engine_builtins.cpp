// The sets of generated tables the program holds, for the object-set lookups of their open-type
// bindings (the builtin descriptors themselves are constants of asn1engine.h).
#include "asn1/modules/support/asn1engine.h"

#include <cstdlib>

namespace asn1data {
namespace eng {

namespace {
// One set per generator run linked in: the modules, and a test's own modules at most.
constexpr size_t kMaxTableSets = 8;
// Written only while the program starts (the tables' sources register from constructors that
// run before the static initialisers), before any thread runs; zero-initialised data.
TableSet gSets[kMaxTableSets];
size_t gSetCount = 0;
}  // namespace

void registerTables(const TableSet& set) {
  if (gSetCount == kMaxTableSets) std::abort();   // a build fault: raise kMaxTableSets
  gSets[gSetCount++] = set;
}

SetLookup setLookup(const OpenBinding& binding) {
  const char* at = reinterpret_cast<const char*>(&binding);
  for (size_t i = 0; i < gSetCount; ++i) {
    const char* begin = static_cast<const char*>(gSets[i].begin);
    if (at >= begin && at < begin + gSets[i].size)
      return binding.lookup < gSets[i].nLookups ? gSets[i].lookups[binding.lookup] : nullptr;
  }
  return nullptr;
}

}  // namespace eng
}  // namespace asn1data
