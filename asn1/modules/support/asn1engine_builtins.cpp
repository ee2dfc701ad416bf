// Descriptors of the forms that members use without a type of their own (a plain INTEGER, OCTET
// STRING, open type, string type ...): the generated tables point at these instead of emitting one
// per member.
#include "asn1/modules/support/asn1engine.h"

namespace asn1data {
namespace eng {

namespace {
const char kPath[] = "asn1/modules/support/asn1xerengine";
}

#define BUILTIN(var, text, form_, id_, tag, size)                                                 \
  const TypeDesc var = {.name = text, .xerName = text, .path = kPath, .form = Form::form_, .id = id_, \
                        .stringTag = tag, .recordSize = size}
BUILTIN(d_Boolean, "BOOLEAN", kBoolean, 0x01, 0, sizeof(ASN1BOOL));
BUILTIN(d_UInt32, "INTEGER", kUInt32, 0x02, 0, sizeof(uint32_t));
BUILTIN(d_Int32, "INTEGER", kInt32, 0x02, 0, sizeof(int32_t));
BUILTIN(d_UInt16, "INTEGER", kUInt16, 0x02, 0, sizeof(uint16_t));
BUILTIN(d_BigInt, "INTEGER", kBigInt, 0x02, 0, sizeof(ASN1BigIntText));
BUILTIN(d_Null, "NULL", kNull, 0x05, 0, 0);
BUILTIN(d_ObjId, "OBJECT_IDENTIFIER", kObjId, 0x06, 0, sizeof(ASN1ObjIdValue));
BUILTIN(d_OctStr, "OCTET_STRING", kOctStr, 0x04, 0, sizeof(ASN1OctStrValue));
BUILTIN(d_BitStr, "BIT_STRING", kBitStr, 0x03, 0, sizeof(ASN1BitStrValue));
BUILTIN(d_BMPString, "BMPString", kBMPStr, 0x1E, 30, sizeof(ASN1BMPStrValue));
BUILTIN(d_UniversalString, "UniversalString", kUnivStr, 0x1C, 28, sizeof(ASN1UnivStrValue));
BUILTIN(d_OpenType, "OPEN_TYPE", kOpenType, 0, 0, sizeof(ASN1OpenTypeValue));
BUILTIN(d_OpenTypeField, "OPEN_TYPE", kOpenField, 0, 0, sizeof(ASN1OpenTypeField));
BUILTIN(d_CharStr12, "UTF8String", kCharStr, 12, 12, sizeof(const char*));
BUILTIN(d_CharStr18, "NumericString", kCharStr, 18, 18, sizeof(const char*));
BUILTIN(d_CharStr19, "PrintableString", kCharStr, 19, 19, sizeof(const char*));
BUILTIN(d_CharStr20, "TeletexString", kCharStr, 20, 20, sizeof(const char*));
BUILTIN(d_CharStr21, "VideotexString", kCharStr, 21, 21, sizeof(const char*));
BUILTIN(d_CharStr22, "IA5String", kCharStr, 22, 22, sizeof(const char*));
BUILTIN(d_CharStr23, "UTCTime", kCharStr, 23, 23, sizeof(const char*));
BUILTIN(d_CharStr24, "GeneralizedTime", kCharStr, 24, 24, sizeof(const char*));
BUILTIN(d_CharStr25, "GraphicString", kCharStr, 25, 25, sizeof(const char*));
BUILTIN(d_CharStr26, "VisibleString", kCharStr, 26, 26, sizeof(const char*));
BUILTIN(d_CharStr27, "GeneralString", kCharStr, 27, 27, sizeof(const char*));
#undef BUILTIN

}  // namespace eng
}  // namespace asn1data
