// The error stack: first status, up to 8 locations and 5 text parameters, and the status texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "asn1/runtime/rtsrc/rtcore.h"

namespace {

// Position is meaning here: the text for status s sits at index -s - 1, so -1 is the first row and
// a row inserted midway would shift the statuses after it. rtErrFormat fills the placeholders in
// order, so parameters must be added in the order the text names them.
const char* const kStatusText[] = {
    "Encode buffer overflow",
    "Unexpected end of buffer on decode",
    "Unexpected tag encountered: expected = %s, parsed = %s",
    "Invalid object identifier",
    "Invalid field length detected",
    "Enumerated value %s not in defined set",
    "Duplicate element in SET",
    "Missing required element in SET",
    "Element with tag %s not part of SET",
    "Max elements defined for SEQUENCE field exceeded",
    "Element with tag %s is an invalid option in choice",
    "No dynamic memory available",
    "Invalid string type",
    "Invalid hex string",
    "Invalid binary string",
    "Invalid real value",
    "Max items in sized BIT or OCTET STRING field exceeded",
    "Invalid value specification",
    "No definition found for referenced defined value",
    "No definition found for referenced defined type",
    "Invalid tag value",
    "Nesting level too deep",
    "Value constraint violation: field %s, value %s",
    "Value range error: lower bound is greater than upper",
    "Unexpected end of file detected",
    "Invalid UTF-8 character at index %d",
    "List error: concurrent modification attempt while iterating",
    "List error: illegal state for attempted operation",
    "Array index out of bounds",
    "Invalid parameter passed to function or method",
    "Invalid time string format",
    "Context is not initialized",
    "ASN.1 value will not fit in target variable",
    "Character is not within the defined character set",
    "Invalid XML state for attempted operation",
    "Error condition returned from XML parser:\n%s",
    "SEQUENCE elements not in correct order",
    "Invalid index for table constraint identifier",
    "Invalid value for relational table constraint fixed type field",
    "File not found",
    "File read error",
    "File write error",
    "Invalid Base64 string",
    "Socket error",
    "XML interface library not found",
    "Invalid XML interface library",
};
// Catches a row lost or added by accident. ASN_E_LAST bounds the lookup in rtErrGetText and has to
// move together with this count.
static_assert(sizeof(kStatusText) / sizeof(kStatusText[0]) == 46, "46 status texts");

// Appends text to out[pos..size), keeping a terminator; returns the new position.
size_t Append(char* out, size_t size, size_t pos, const char* text, size_t n) {
  // Nothing fits once only the terminator's byte is left; a size of 0 ends here too, before the
  // subtraction below could wrap. With size 8, pos 5 and n 6, room is 2: two bytes are copied and
  // the terminator lands in out[7].
  if (pos + 1 >= size) return pos;
  size_t room = size - 1 - pos;
  if (n > room) n = room;
  std::memcpy(out + pos, text, n);
  pos += n;
  out[pos] = '\0';
  return pos;
}

}  // namespace

// Null for zero, positive and out-of-range values, so callers need a fallback such as the number
// rtErrFormat prints.
const char* rtErrGetText(int status) {
  if (status < ASN_E_LAST || status >= 0) return nullptr;
  return kStatusText[-status - 1];
}

// Hands status back so that a caller can record and return in one statement. Only the first status
// is kept, while later pushes add locations until the stack is full. The path pointer is stored
// without copying, so it must outlive the error info; a static string does.
int rtErrPush(ASN1ErrorInfo* info, int status, const char* path, int line) {
  if (info == nullptr) return status;
  if (info->firstStatus == 0) info->firstStatus = status;
  if (info->count >= 0 && info->count < ASN_K_MAXERRSTK) {
    info->locations[info->count].path = path;
    info->locations[info->count].line = line;
    ++info->count;
  }
  return status;
}

// Returns 1 when the text was stored, and 0 for null input, a full list or no memory. The copy
// comes from malloc and not from a context heap, so it must be given up through rtErrFreeParams.
int rtErrAddTextParam(ASN1ErrorInfo* info, const char* text) {
  if (info == nullptr || text == nullptr) return 0;
  if (info->paramCount < 0 || info->paramCount >= ASN_K_MAXERRP) return 0;
  size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) return 0;
  std::memcpy(copy, text, n + 1);
  info->params[info->paramCount++] = copy;
  return 1;
}

int rtErrAddIntParam(ASN1ErrorInfo* info, int value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  return rtErrAddTextParam(info, buf);
}

int rtErrAddUIntParam(ASN1ErrorInfo* info, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u", value);
  return rtErrAddTextParam(info, buf);
}

// Needs the full 32 bytes the formatter is told of. A context-specific tag prints as its bare
// number, and whatever is not one of the three named classes prints as private.
char* rtTagToText(ASN1Tag tag, char buffer[32]) {
  unsigned number = tag & TM_IDCODE_MASK;
  switch (tag & TM_CLASS_MASK) {
    case TM_UNIV: std::snprintf(buffer, 32, "[UNIVERSAL %u]", number); break;
    case TM_APPL: std::snprintf(buffer, 32, "[APPLICATION %u]", number); break;
    case TM_CTXT: std::snprintf(buffer, 32, "[%u]", number); break;
    default: std::snprintf(buffer, 32, "[PRIVATE %u]", number); break;
  }
  return buffer;
}

int rtErrAddTagParam(ASN1ErrorInfo* info, ASN1Tag tag) {
  // A local buffer is enough, because rtErrAddTextParam keeps its own copy.
  char buf[32];
  return rtErrAddTextParam(info, rtTagToText(tag, buf));
}

int rtErrAddTagParamCtx(ASN1RunContext* ctxt, ASN1Tag tag) {
  return rtErrAddTagParam(&ctxt->errInfo, tag);
}

void rtErrFreeParams(ASN1ErrorInfo* info) {
  if (info == nullptr) return;
  for (int i = 0; i < info->paramCount && i < ASN_K_MAXERRP; ++i) {
    std::free(info->params[i]);
    info->params[i] = nullptr;
  }
  info->paramCount = 0;
  // Lets the next rtErrPush record a new first status. The locations stay until rtErrReset clears
  // their count.
  info->firstStatus = 0;
}

int rtErrReset(ASN1ErrorInfo* info) {
  rtErrFreeParams(info);
  if (info != nullptr) info->count = 0;
  return 0;
}

// Replaces the target's first status but appends parameters and locations behind those it already
// has, up to the limits. The texts are duplicated, so each side frees its own.
int rtErrCopy(const ASN1ErrorInfo* source, ASN1ErrorInfo* target) {
  if (source == nullptr || target == nullptr) return 0;
  target->firstStatus = source->firstStatus;
  for (int i = 0; i < source->paramCount && i < ASN_K_MAXERRP; ++i) {
    if (!rtErrAddTextParam(target, source->params[i])) break;
  }
  for (int i = 0; i < source->count && target->count < ASN_K_MAXERRSTK; ++i) {
    target->locations[target->count++] = source->locations[i];
  }
  return source->firstStatus;
}

int rtErrCopy(const ASN1RunContext* source, ASN1RunContext* target) {
  if (source == nullptr || target == nullptr) return 0;
  return rtErrCopy(&source->errInfo, &target->errInfo);
}

// Returns the length written, which a short buffer clips, not the length the full message would
// need.
size_t rtErrFormat(const ASN1ErrorInfo* info, char* out, size_t outSize) {
  if (out == nullptr || outSize == 0) return 0;
  out[0] = '\0';
  if (info == nullptr) return 0;
  size_t pos = 0;
  const char* text = rtErrGetText(info->firstStatus);
  char numeric[32];
  // A status without a text, 0 included, is shown by number, as in "status 0".
  if (text == nullptr) {
    std::snprintf(numeric, sizeof numeric, "status %d", info->firstStatus);
    text = numeric;
  }
  // Placeholders are filled from the parameters as text, never handed to printf.
  int param = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'd')) {
      // Parameters are stored as text, so %d and %s are filled alike: a value of 5 from
      // rtErrAddIntParam gives "at index 5". A placeholder without a parameter shows as "?".
      const char* value = param < info->paramCount ? info->params[param] : "?";
      ++param;
      pos = Append(out, outSize, pos, value, std::strlen(value));
      // Steps over the letter after the percent sign; the loop's own increment covers only one
      // character.
      ++p;
    } else {
      pos = Append(out, outSize, pos, p, 1);
    }
  }
  for (int i = 0; i < info->count && i < ASN_K_MAXERRSTK; ++i) {
    char loc[32];
    const char* path = info->locations[i].path != nullptr ? info->locations[i].path : "?";
    pos = Append(out, outSize, pos, "\n  at ", 6);
    pos = Append(out, outSize, pos, path, std::strlen(path));
    int n = std::snprintf(loc, sizeof loc, ":%d", info->locations[i].line);
    pos = Append(out, outSize, pos, loc, static_cast<size_t>(n));
  }
  return pos;
}
