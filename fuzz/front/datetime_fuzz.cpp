// Fuzzes the GeneralizedTime reader of the date-time type (time-stamp tokens bring the text): it
// either refuses the text with E_FAIL or gives a whole-microsecond time before 30828-01-02.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/AtlException.h"
#include "core/DateTime.h"
#include "platform/base/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    Tessaviro::CDateTime t(text.c_str());
    // 30828-01-02 00:00 UTC is beyond every accepted date, even with the largest offset applied.
    if (t.Count() % 10 != 0 || t.Count() >= 0x7FFF36BE1AD64000ull) std::abort();
  } catch (const ATL::CAtlException& e) {
    if (static_cast<HRESULT>(e) != E_FAIL) std::abort();
  }
  return 0;
}
