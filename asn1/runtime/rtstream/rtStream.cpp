// Forward writing into a context's buffer and the stream record with its file callbacks.
#include <climits>
#include <cstring>

#include "asn1/runtime/rtstream/asn1stream.h"

namespace {
// Grows and fills a context's output buffer, and drives file input through callbacks held in a
// stream record. A stream is created, opened, read and closed in that order; the record's flags
// tell whether it is open, and its impl pointer holds the file record while there is one. Both
// records and the grown buffer come from the context's message heap. Failures are pushed on the
// context's error list wherever a context is at hand.
constexpr const char* kModule = "asn1/runtime/rtstream/rtStream";

int Push(ASN1RunContext* ctxt, int stat, int line) {
  return rtErrPush(&ctxt->errInfo, stat, kModule, line);
}

ASN1StreamFile* FileOf(ASN1Stream* stream) {
  return stream->kind == ASN1_STREAM_KIND_FILE ? static_cast<ASN1StreamFile*>(stream->impl) : nullptr;
}

int FileRead(ASN1Stream* stream, uint8_t* buffer, uint32_t count) {
  ASN1StreamFile* f = FileOf(stream);
  if (f == nullptr || f->file == nullptr || !(stream->flags & ASN1_STREAM_READABLE)) return ASN_E_INV_PARAM;
  // The result is an int whose negative values are statuses, so one call reads at most INT_MAX
  // bytes.
  if (count > INT_MAX) count = INT_MAX;
  size_t got = std::fread(buffer, 1, count, f->file);
  // A read error must not look like the end of the file (a document cut short).
  if (got < count && std::ferror(f->file)) return Push(f->ctxt, ASN_E_FILE_READ, __LINE__);
  return static_cast<int>(got);
}

int FileSkip(ASN1Stream* stream, uint32_t count) {
  ASN1StreamFile* f = FileOf(stream);
  if (f == nullptr || f->file == nullptr) return ASN_E_INV_PARAM;
  if (std::fseek(f->file, static_cast<long>(count), SEEK_CUR) != 0)
    return Push(f->ctxt, ASN_E_FILE_READ, __LINE__);
  return 0;
}

// Frees the file record even when fclose fails. Clearing impl lets the stream be opened again and
// keeps a later release from closing twice.
int FileClose(ASN1Stream* stream) {
  ASN1StreamFile* f = FileOf(stream);
  if (f == nullptr) return ASN_E_INV_PARAM;
  ASN1RunContext* ctxt = f->ctxt;
  int stat = 0;
  if (f->file != nullptr && !f->borrowed && std::fclose(f->file) != 0) stat = ASN_E_FILE_READ;
  rtHeapFree(&ctxt->msgHeap, f);
  stream->impl = nullptr;
  return stat;
}

void ReleaseHook(ASN1RunContext* ctxt) { rtStreamRelease(ctxt); }
}  // namespace

int rtCheckBuffer(ASN1RunContext* ctxt, uint32_t n) {
  // The sum is taken in 64 bits, so an index near the 32-bit limit cannot wrap and appear to fit.
  if (static_cast<uint64_t>(ctxt->byteIndex) + n <= ctxt->size) return 0;
  if (!ctxt->dynamic) return Push(ctxt, ASN_E_BUF_OVERFLOW, __LINE__);
  // Grows by at least 16384 bytes and at least the size held, so that writing a long document
  // costs a logarithmic number of copies.
  uint32_t step = n > ASN_K_ENCBUFSIZ ? n : ASN_K_ENCBUFSIZ;
  // With 40000 bytes held and n = 100, the step rises from 16384 to 40000 and the new size is
  // 80000.
  if (step < ctxt->size) step = ctxt->size;
  uint64_t grown = static_cast<uint64_t>(ctxt->size) + step;
  if (grown > UINT32_MAX) return Push(ctxt, ASN_E_NO_MEM, __LINE__);
  auto* block = static_cast<uint8_t*>(rtHeapAlloc(&ctxt->msgHeap, static_cast<uint32_t>(grown)));
  if (block == nullptr) return Push(ctxt, ASN_E_NO_MEM, __LINE__);
  if (ctxt->data != nullptr) {
    // Only the bytes before the index have been written, so only they move. Pointers into the old
    // block are invalid after this.
    std::memcpy(block, ctxt->data, ctxt->byteIndex);
    rtHeapFree(&ctxt->msgHeap, ctxt->data);
  }
  ctxt->data = block;
  ctxt->size = static_cast<uint32_t>(grown);
  return 0;
}

int rtWriteBytes(ASN1RunContext* ctxt, const uint8_t* data, uint32_t n) {
  if (n == 0) return 0;
  int stat = rtCheckBuffer(ctxt, n);
  if (stat != 0) return Push(ctxt, stat, __LINE__);
  std::memcpy(ctxt->data + ctxt->byteIndex, data, n);
  ctxt->byteIndex += n;
  return 0;
}

int rtStreamCreate(ASN1RunContext* ctxt) {
  if (!rtContextIsValid(ctxt)) return ASN_E_NOT_INIT;
  rtStreamRelease(ctxt);
  auto* stream = static_cast<ASN1Stream*>(rtHeapAllocZero(&ctxt->msgHeap, sizeof(ASN1Stream)));
  if (stream == nullptr) return Push(ctxt, ASN_E_NO_MEM, __LINE__);
  ctxt->pStream = stream;
  ctxt->streamRelease = ReleaseHook;
  return 0;
}

int rtStreamFileOpen(ASN1RunContext* ctxt, const char* fileName, int /*mode*/) {
  ASN1Stream* stream = ctxt->pStream;
  if (stream == nullptr || fileName == nullptr) return Push(ctxt, ASN_E_INV_PARAM, __LINE__);
  // Closing clears impl, so a closed stream passes this test.
  if (stream->impl != nullptr) return Push(ctxt, ASN_E_INV_PARAM, __LINE__);  // already open
  // With size 0, Remaining reports no unread bytes in the context's buffer. This holds even if the
  // open below fails.
  ctxt->size = 0;
  FILE* file = std::fopen(fileName, "rb");
  if (file == nullptr) return Push(ctxt, ASN_E_FILE_NOT_FOUND, __LINE__);
  auto* rec = static_cast<ASN1StreamFile*>(rtHeapAllocZero(&ctxt->msgHeap, sizeof(ASN1StreamFile)));
  if (rec == nullptr) {
    // No record owns the file yet, so it has to be closed here.
    std::fclose(file);
    return Push(ctxt, ASN_E_NO_MEM, __LINE__);
  }
  rec->ctxt = ctxt;
  rec->file = file;
  rec->borrowed = 0;
  // The record is filled only once nothing more can fail; a failed open leaves impl null and the
  // flags unset.
  stream->impl = rec;
  stream->read = FileRead;
  stream->skip = FileSkip;
  stream->close = FileClose;
  stream->flags = ASN1_STREAM_READABLE;
  stream->kind = ASN1_STREAM_KIND_FILE;
  return 0;
}

int rtStreamRead(ASN1RunContext* ctxt, uint8_t* buffer, uint32_t count) {
  ASN1Stream* stream = ctxt->pStream;
  if (stream == nullptr || stream->read == nullptr || !(stream->flags & ASN1_STREAM_READABLE))
    return Push(ctxt, ASN_E_NOT_INIT, __LINE__);
  if (buffer == nullptr && count > 0) return Push(ctxt, ASN_E_INV_PARAM, __LINE__);
  int got = stream->read(stream, buffer, count);
  if (got < 0) return Push(ctxt, got, __LINE__);
  stream->byteCount += static_cast<uint32_t>(got);
  return got;
}

int rtStreamClose(ASN1RunContext* ctxt) {
  ASN1Stream* stream = ctxt->pStream;
  if (stream == nullptr || stream->close == nullptr) return Push(ctxt, ASN_E_NOT_INIT, __LINE__);
  // The close callback stays set after a close, so the flags are what reveals a second one.
  if (!(stream->flags & (ASN1_STREAM_READABLE | ASN1_STREAM_WRITABLE)))
    return Push(ctxt, ASN_E_NOT_INIT, __LINE__);
  // Cleared before the callback runs, so the stream counts as closed even if the callback fails.
  stream->flags = 0;
  int stat = stream->close(stream);
  return stat < 0 ? Push(ctxt, stat, __LINE__) : stat;
}

int rtStreamRelease(ASN1RunContext* ctxt) {
  ASN1Stream* stream = ctxt->pStream;
  if (stream == nullptr) return 0;
  // A file still open when its context goes is closed rather than leaked.
  if (stream->impl != nullptr && stream->close != nullptr) stream->close(stream);
  rtHeapFree(&ctxt->msgHeap, stream);
  ctxt->pStream = nullptr;
  ctxt->streamRelease = nullptr;
  return 0;
}
