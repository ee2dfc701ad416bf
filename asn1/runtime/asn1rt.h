// The ASN.1 run-time: everything generated codecs and the wrapper classes call.
//   rtsrc/asn1type.h        statuses, tags, context, error stack, lists, value forms
//   rtsrc/rtcore.h          context, errors, nesting guard, heap, lists, byte buffer
//   rtsrc/rtvalue.h         copies, OIDs, bits, UTF-8/UTF-16/BMP, big integers
//   rtbersrc/asn1ber.h      BER/DER decoding (xd_) and encoding (xe_) primitives
//   rtsrc/asn1CppTypes.h    context holder, message-buffer base, control bases
//   rtbersrc/asn1BerCppTypes.h  BER encode and decode buffers
//   rtsrc/ASN1CTime.h       GeneralizedTime controls
#pragma once

#include "asn1/runtime/rtsrc/asn1type.h"
#include "asn1/runtime/rtsrc/rtcore.h"
#include "asn1/runtime/rtsrc/rtvalue.h"
#include "asn1/runtime/rtbersrc/asn1ber.h"
#include "asn1/runtime/rtsrc/asn1CppTypes.h"
#include "asn1/runtime/rtbersrc/asn1BerCppTypes.h"
#include "asn1/runtime/rtsrc/ASN1CTime.h"
