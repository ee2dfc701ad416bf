// Forward writing into a context's buffer (the XML writer's output) and the stream layer through
// which the XML reader takes a document from a file: the stream record attached to a context, its
// file callbacks, and the stream classes that own such a context.
#pragma once

#include <cstdint>
#include <cstdio>

#include "asn1/runtime/asn1rt.h"

// Forward writing: the XML writer fills a context's buffer from byte index 0 towards its end.
// 0 when n more bytes fit; a dynamic buffer grows by max(n, 16384, its size) (-12 without
// memory); a caller's fixed buffer cannot grow (-1). Both failures are pushed and leave the bytes
// as they are.
int rtCheckBuffer(ASN1RunContext* ctxt, uint32_t n);
// Copies n bytes at the byte index and advances it (n 0: nothing, 0).
int rtWriteBytes(ASN1RunContext* ctxt, const uint8_t* data, uint32_t n);

// Stream record kinds and flags.
constexpr uint32_t ASN1_STREAM_KIND_FILE = 1;
constexpr uint16_t ASN1_STREAM_READABLE = 0x0001;
constexpr uint16_t ASN1_STREAM_WRITABLE = 0x0002;

// The stream record attached to a context (its stream field), zero-filled from the context's
// message heap. Only readable file streams are created; write and flush stay empty.
struct ASN1Stream {
  int (*read)(ASN1Stream* stream, uint8_t* buffer, uint32_t count);  // bytes read or status
  int (*write)(ASN1Stream* stream, const uint8_t* data, uint32_t count);
  int (*flush)(ASN1Stream* stream);
  int (*close)(ASN1Stream* stream);
  int (*skip)(ASN1Stream* stream, uint32_t count);
  void* impl;          // file streams: the ASN1StreamFile record
  uint32_t kind;       // ASN1_STREAM_KIND_FILE
  uint32_t bufSize;
  uint32_t byteCount;  // bytes read so far
  uint16_t flags;      // ASN1_STREAM_READABLE, ASN1_STREAM_WRITABLE
};

// Implementation record of a file stream, from the context's message heap.
struct ASN1StreamFile {
  ASN1RunContext* ctxt;
  FILE* file;
  uint8_t borrowed;  // 0: closing the stream closes the file
};

// Attaches a new zero-filled stream record (-12 without memory; an attached one is released first).
int rtStreamCreate(ASN1RunContext* ctxt);
// Opens the named file for reading ("rb"; the mode argument is not used) on the attached record:
// -30 without record or name, -40 when the file cannot be opened.
int rtStreamFileOpen(ASN1RunContext* ctxt, const char* fileName, int mode);
// Reads up to count bytes: the count read (0 at the end), or a negative status; -32 when no
// readable stream is attached.
int rtStreamRead(ASN1RunContext* ctxt, uint8_t* buffer, uint32_t count);
// Closes the stream (the flags are cleared); -32 when there is nothing open to close.
int rtStreamClose(ASN1RunContext* ctxt);
// Frees the stream record (closing a file that is still open) and detaches it; always 0.
int rtStreamRelease(ASN1RunContext* ctxt);

// Thrown by the stream classes with the failing status.
class ASN1CStreamException : public ASN1RTLException {
 public:
  explicit ASN1CStreamException(int stat) : ASN1RTLException(stat) {}
};

// A stream object owns a context of its own with the stream record attached.
class ASN1CStream {
 public:
  ASN1CStream();
  virtual ~ASN1CStream();
  ASN1CStream(const ASN1CStream&) = delete;
  ASN1CStream& operator=(const ASN1CStream&) = delete;

  virtual int close();
  virtual int flush();

  ASN1RunContext* getCtxtPtr() const { return mCtxtHolder.getContext(); }

 protected:
  ASN1ContextHolderRef mCtxtHolder;
  uint8_t mBuffered = 0;
};

class ASN1CInputStream : public ASN1CStream {
 public:
  // Bytes read so far.
  virtual long getPosition();
  // Bytes read (0 at the end of the input); a failure is thrown.
  virtual long read(uint8_t* buffer, uint32_t count);
};

class ASN1CFileInputStream : public ASN1CInputStream {
 public:
  // Opens the file; -40 (thrown) when it cannot be opened.
  explicit ASN1CFileInputStream(const char* fileName);
};
