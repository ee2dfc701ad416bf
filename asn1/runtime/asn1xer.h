// The XML half of the ASN.1 run-time: forward writing and file streams, the XER writers and text
// decoders, XER message buffers, the SAX handler base, the reader on Expat and its glue.
//   rtstream/asn1stream.h     rtCheckBuffer, rtWriteBytes, stream records, ASN1CFileInputStream
//   rtxersrc/asn1xerprim.h    xerEnc* writers, xerDec* text decoders
//   rtxersrc/asn1xersax.h     ASN1XEREncodeBuffer, ASN1XERDecodeBuffer, ASN1XERSAXDecodeHandler,
//                             xmlCreateReader, xerDecodeWithReader, xerBindElementText,
//                             ASN1CXerOpenType
#pragma once

#include "asn1/runtime/asn1rt.h"
#include "asn1/runtime/rtstream/asn1stream.h"
#include "asn1/runtime/rtxersrc/asn1xerprim.h"
#include "asn1/runtime/rtxersrc/asn1xersax.h"
