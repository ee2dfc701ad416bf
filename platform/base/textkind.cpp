#include "platform/base/textkind.h"

#include <algorithm>

#include "asn1/runtime/rtbersrc/rttaglen.h"

namespace platform::pem {

Kind Tell(std::string_view head, uint64_t total) {
  const asn1rt::ByteView v{reinterpret_cast<const uint8_t*>(head.data()),
                           static_cast<uint32_t>(std::min<uint64_t>(head.size(), UINT32_MAX))};
  const bool whole = total == head.size();
  // A primitive element is not told by its shape (its contents could be a line of text): a
  // primitive DER file begins with a control byte (below).
  const int64_t der = asn1rt::ElementExtent(v, total, total != kUnknownSize);
  if (v.left > 0 && (v.p[0] & 0x20) != 0 && (whole ? der == v.left : der == asn1rt::kElementGoesOn)) return Kind::kDer;
  Reader finder(AnyLabel, Kind::kPem);
  for (size_t at = 0; at < head.size() && !finder.begun(); at += 1 << 16)
    finder.Read(head.data() + at, std::min<size_t>(1 << 16, head.size() - at));
  if (whole && !finder.begun()) finder.Finish();  // a BEGIN line that ends the text
  if (finder.begun()) return Kind::kPem;
  // A control byte no text holds (blanks, line ends and the zero byte that may end bare Base64 are
  // text): DER cut short or damaged.
  const auto control = [](unsigned char u) {
    return (u < ' ' && u != '\t' && u != '\r' && u != '\n' && u != '\v' && u != '\f' && u != '\0') || u == 0x7F;
  };
  if (std::any_of(head.begin(), head.end(), control)) return Kind::kDer;
  Reader bare(AnyLabel, Kind::kBare);
  return bare.Read(head.data(), head.size()) ? Kind::kBare : Kind::kPem;
}

}  // namespace platform::pem
