// File encodings of the commands: the program's Base64 codec (lines of 64 characters ending with a
// line feed), the decoding of whole file contents (DER, or Base64/PEM text in UTF-8 with or without
// byte-order mark, UTF-16LE or UTF-16BE), whole-file reading and writing, and the output callback of
// streamed CMS messages. Every output file is written under a temporary name in its folder and
// renamed into place when complete, so an input is never truncated, not even when it is the output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/Msgs.h"
#include "platform/base/crypttypes.h"
#include "platform/base/pem.h"
#include "platform/base/types.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/files/atomicfile.h"

// ERROR_MORE_DATA as an HRESULT: the text decoders' answer to an output buffer that is too small.
constexpr HRESULT kMoreDataResult = static_cast<HRESULT>(0x800700EAu);

// Base64 text of `length` bytes in lines of 64 characters, each ending with a line feed (no
// terminating zero). text nullptr: *textLength = size needed. A short buffer: ERROR_MORE_DATA with
// the size needed. Missing arguments: ERROR_BAD_ARGUMENTS.
BOOL Base64EncodeLines(const BYTE* data, uint64_t length, char* text, uint64_t* textLength);

// Decodes Base64 or PEM text as platform::pem::Reader reads it (any label): PEM when a line is a
// BEGIN line (text before the armour passed over), else bare Base64, where blanks and line ends
// are skipped and an unpadded last group of 2 or 3 characters gives 1 or 2 bytes. Any other
// character, misplaced padding, a lone last character or armour that breaks the PEM rules fails
// with CRYPT_E_BAD_ENCODE. out nullptr measures; a short output fails with ERROR_MORE_DATA and
// *outLength holds the full decoded length. *outLength is the capacity on input.
BOOL Base64DecodeText(const char* text, uint64_t length, BYTE* out, uint64_t* outLength);

// How a Base64 message file is laid out, as its reader found it.
using TextForm = platform::pem::TextForm;

// Base64DecodeText's rules for a text that arrives in pieces of any size (a message read in
// chunks): a group, a line or an armour line may go on from one piece into the next, and the
// bytes decoded are those of the whole text. Each call writes the bytes its piece completes into
// `out` (*outLength: the capacity in, the count out; platform::pem::Reader::Capacity(length) bytes
// always suffice); Finish completes an unpadded last group. false for text that is not Base64 (or
// an output that is too small); the decoder then stays failed. `kind` (told by TellStreamed) says
// whether the text is PEM or bare Base64; armour is read only with a label `labels` takes, blocks
// of other labels are passed over.
class Base64StreamDecoder {
 public:
  Base64StreamDecoder(platform::pem::Labels labels, platform::pem::Kind kind);
  ~Base64StreamDecoder();
  Base64StreamDecoder(const Base64StreamDecoder&) = delete;
  Base64StreamDecoder& operator=(const Base64StreamDecoder&) = delete;
  bool Decode(const char* text, uint64_t length, BYTE* out, uint64_t* outLength);
  bool Finish(BYTE* out, uint64_t* outLength);
  // The layout of the text, learnt from its first lines (the armour's BEGIN line, the first data
  // line's width and line end); complete once Finish is called. Two lines or more: the first one's
  // width (a width that is no multiple of 4 is taken down to one, one over 4096 characters as one
  // line); a single line: 64 when it fits in 64 characters, else one line.
  const TextForm& form() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decodes whole groups of 4 Base64 characters (after leading blanks; trailing separators dropped),
// 3 bytes per group, "=" read as zero bits. Bytes past `capacity` are counted, not written. Returns
// the count, or 0xFFFFFFFF for a count that is not a multiple of 4 or a character outside the
// alphabet.
DWORD Base64DecodeBlock(BYTE* out, uint64_t capacity, const char* group, uint64_t count);

// Decodes a whole file's content into binary: DER (the whole content one element) is copied,
// text is recognised by its byte-order mark or its first characters and decoded from UTF-8,
// UTF-16LE or UTF-16BE, PEM armour removed. out nullptr measures. S_OK, kMoreDataResult (with
// *outLength the size needed), E_INVALIDARG (missing argument, truncated UTF-16), the conversion's
// error for invalid UTF-16 (a lone surrogate), or E_FAIL for text that is not valid Base64/PEM.
HRESULT DecodeTextContent(const BYTE* data, DWORD length, BYTE* out, DWORD* outLength);
HRESULT DecodeNarrowText(const BYTE* data, DWORD length, BYTE* out, DWORD* outLength);
HRESULT DecodeUtf16Text(const BYTE* data, DWORD length, BYTE* out, DWORD* outLength);
HRESULT DecodeUtf16BigEndianText(const BYTE* data, DWORD length, BYTE* out, DWORD* outLength);

// True when DecodeTextContent would read the content as text rather than DER.
bool IsEncodedText(const BYTE* data, uint64_t length);

// What a message read in chunks holds (platform::pem::Tell), told from its first chunk `head`,
// read from `file` (`whole`: that is all of it). Where that looks like bare Base64, the rest of a
// regular file is read ahead for a BEGIN line, without moving the stream; of a pipe the first
// chunk tells. A read ahead that fails sets *readError (when given) to its errno, and the kind
// told is then no verdict: the caller reports the read.
platform::pem::Kind TellStreamed(std::FILE* file, const BYTE* head, size_t length, bool whole,
                                 int* readError = nullptr);

// Reads a whole file (smaller than 2 GiB; a pipe or a FIFO up to 64 MiB; a device is refused at
// once with 0x20000065). With isBinary the content is decoded: *isBinary is 1 for
// DER, 0 for text, and an empty file (or text that decodes to nothing) is refused. Errors are reported: 0x20000065 (open, read, empty),
// 0x20000069 (too large), 0x20000064 (memory), 0x20000067 (not valid Base64/PEM text).
ErrorCode ReadInputFile(const char* name, std::unique_ptr<BYTE[]>& data, DWORD& length, DWORD* isBinary = nullptr);
// Writes the bytes unchanged / as Base64 lines; 0x20000065 is reported when the file cannot be
// made, a write or flush that fails is reported with the file's name and the system's reason, and
// the previous file of that name is then left as it was.
ErrorCode WriteRawFile(const char* name, const BYTE* data, DWORD length);
ErrorCode WriteOutputFile(const char* name, const BYTE* data, DWORD length);

// The argument of StreamOutputCallback, filled by the command that opens the CMS message.
struct StreamOutputContext {
  StreamOutputContext() = default;
  StreamOutputContext(const StreamOutputContext&) = delete;
  StreamOutputContext& operator=(const StreamOutputContext&) = delete;
  ~StreamOutputContext();

  // The output (renamed into place at the final call), or none to hash only.
  std::unique_ptr<platform::AtomicFile> file;
  // The output's name as the user gave it, for the report of a write that fails.
  const char* name = nullptr;
  // False: the final call writes the rest but leaves the file unnamed; its owner commits it (once
  // the content is known to be good) or drops it.
  bool commitAtFinal = true;
  // 1: Base64 lines; 0: the bytes as they come (DER).
  DWORD base64 = 0;
  // The layout of Base64 output: armour lines, width, line ends (the program's own by default).
  TextForm form;
  // When set, every byte that passes is hashed into it (CryptHashData).
  HCRYPTHASH* hash = nullptr;
  // Bytes not yet encoded (less than one line), wiped when the context goes.
  std::vector<BYTE> pending;
  DWORD pendingLength = 0;
  bool started = false;    // the armour's BEGIN line (and byte-order mark) is written
  bool wroteText = false;  // Base64 text is written
  // The Base64 text of one piece, kept from piece to piece and wiped when the context goes.
  std::vector<char> text;
};

// The stream-output function for CryptMsgOpenToEncode/CryptMsgOpenToDecode (argument: a
// StreamOutputContext). Writes each piece (Base64 as whole lines as they fill, the rest at the final
// call), hashes it, and at the final call completes the file. A failure discards the unfinished
// output, sets the system's reason as the last error (ERROR_DISK_FULL, ERROR_WRITE_FAULT, ...),
// named after the output (NameLastError) for the caller's report; ERROR_INVALID_DATA for hashing.
// It returns FALSE.
BOOL StreamOutputCallback(const void* context, BYTE* data, DWORD length, BOOL final);

// Count of bytes up to and including the last line feed; the whole length when there is none.
// The last error for a file that could not be written or flushed (errno `e`): the system's reason,
// named after the file for the next report.
void SetWriteFailure(int e, const char* name);
// Before the report of an output that could not be opened (0x20000065 and its name), the reason
// when the system's code alone would not tell it: a link on the way that another account planted
// in a shared folder (see platform::ResolveLinks), or the file itself another account's there (see
// platform::OtherAccountsFile).
void ExplainOutputRefusal(platform::Planted planted, const char* name);
// The same for a file whose name the run worked out to read it (a hash or a signature beside its
// file): "A file of another account in a shared folder is not read: 'NAME'.", or the link's line.
void ExplainReadRefusal(platform::Planted planted, const char* name);
// Why an output could not be opened, its temporary file included: for a file another account
// planted the line ExplainOutputRefusal prints; for any other a line with its name and the
// system's reason for `error` (a missing folder, a read-only file system, a full disk or quota,
// no descriptor free). No memory (ENOMEM) ends the run out of memory instead
// (platform::EndRunOutOfMemory), as every failed allocation does; so in the two below.
void ExplainUnopenedOutput(platform::Planted planted, int error, const char* name);
// Why a file being read could not be read on (errno `error`): a line with its name and the
// system's reason, before the reader's own line and code.
void ExplainUnreadInput(int error, const char* name);
// Why an input could not be opened (errno `error`): for a file or link another account planted, the
// line ExplainReadRefusal prints; for a name that reaches no file (or, worked out, no regular
// file) nothing, the report's own line says that much; else a line with its name and the system's
// reason (no descriptor free, access denied). No descriptor free is noted as
// ExplainUnopenedOutput notes it.
void ExplainUnopenedInput(platform::Planted planted, int error, const char* name);
// That line, then the report (by `module`) of 0x20000065 and the input's name.
ErrorCode ReportUnopenedInput(const char* module, uint32_t line, platform::Planted planted, int error,
                              const char* name);
// Whether such a line said that no descriptor was free (EMFILE, ENFILE): a batch that meets it stops
// there, as every file after it would fail the same way.
bool DescriptorsRanOut();
// That line, then the report (by `module`) of 0x20000065 and the output's name.
ErrorCode ReportUnopenedOutput(const char* module, uint32_t line, platform::Planted planted, int error,
                               const char* name);

uint64_t FindLastLineEnd(const BYTE* data, uint64_t length);
// Size of an open file (64-bit). Last error 0 on success; ERROR_SEEK_ON_DEVICE for a pipe or other
// file without a size, ERROR_INVALID_HANDLE for none; 0 then.
int64_t GetOpenFileSize(FILE* file);
