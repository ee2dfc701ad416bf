// Stream classes: each owns a context of its own with a stream record attached; every failure is
// thrown as ASN1CStreamException.
#include "asn1/runtime/rtstream/asn1stream.h"

namespace {
// Wraps the C stream calls in objects that own their context, turning negative statuses into
// exceptions and handing other results back to the caller. Construction has two steps: the base
// attaches an empty stream record, then the file class opens a file on it.
int Check(int stat) {
  if (stat < 0) throw ASN1CStreamException(stat);
  return stat;
}
}  // namespace

ASN1CStream::ASN1CStream() : mCtxtHolder(new ASN1ContextHolder()) {
  Check(rtStreamCreate(getCtxtPtr()));
}

ASN1CStream::~ASN1CStream() {
  ASN1RunContext* ctxt = getCtxtPtr();
  // Nonzero flags mean the stream is still open. The close status is dropped, since a destructor
  // must not throw.
  if (ctxt && ctxt->pStream && ctxt->pStream->flags != 0) rtStreamClose(ctxt);
}

int ASN1CStream::close() { return Check(rtStreamClose(getCtxtPtr())); }

int ASN1CStream::flush() {
  ASN1RunContext* ctxt = getCtxtPtr();
  ASN1Stream* stream = ctxt->pStream;
  if (stream == nullptr || !(stream->flags & ASN1_STREAM_WRITABLE) || stream->flush == nullptr)
    return Check(rtErrPush(&ctxt->errInfo, ASN_E_INV_PARAM, "asn1/runtime/rtstream/ASN1CStream", __LINE__));
  return Check(stream->flush(stream));
}

long ASN1CInputStream::getPosition() {
  ASN1RunContext* ctxt = getCtxtPtr();
  if (ctxt->pStream == nullptr) Check(ASN_E_NOT_INIT);
  return static_cast<long>(ctxt->pStream->byteCount);
}

long ASN1CInputStream::read(uint8_t* buffer, uint32_t count) {
  return Check(rtStreamRead(getCtxtPtr(), buffer, count));
}

// If opening throws, the base destructor still runs, finds the flags at 0 and skips the close.
ASN1CFileInputStream::ASN1CFileInputStream(const char* fileName) {
  Check(rtStreamFileOpen(getCtxtPtr(), fileName, 0));
}
