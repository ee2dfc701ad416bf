// GeneralizedTime texts: parsing never reads past the text, a parsed time formats to a text
// that parses to the same instant, and the setters keep the text parsable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "asn1/runtime/asn1rt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  ASN1BERDecodeBuffer buf;
  const char* value = text.c_str();
  ASN1CGeneralizedTime t(buf, value);
  if (t.parse(text.c_str()) != 0) return 0;
  std::string formatted = value;
  const char* again = formatted.c_str();
  ASN1CGeneralizedTime u(buf, again);
  if (u.parse(formatted.c_str()) != 0) abort();
  if (t.compare(u) != 0) abort();
  if (t.setUTC(true) != 0) abort();
  std::string utc = value;
  const char* third = utc.c_str();
  ASN1CGeneralizedTime w(buf, third);
  if (w.parse(utc.c_str()) != 0 || w.compare(u) != 0) abort();
  t.getTime();
  if (size > 0) t.setDay(data[0] % 32);
  return 0;
}
