// The per-file driver of the signing, verifying and hashing commands, the choice of the hash
// algorithm and the path functions of the commands. The file encodings they use are in
// core/encodings.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/Msgs.h"
#include "core/encodings.h"
#include "platform/base/types.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/files/filestamp.h"

// ---- The per-file driver of the signing, verifying and hashing commands ----

// Options every file of a run shares; the texts point into the argument copies (or at an empty
// literal) and are never freed.
struct PerFileOptions {
  const char* contentStamp = nullptr;    // "sd"
  const char* signatureStamp = nullptr;  // "ss"
  const char* cadesTsa = nullptr;        // "cadesTSA"
  uint8_t xLongType1 = 0;                // "xlongtype1"
  uint8_t noCades = 0;                   // "nocades"
  uint32_t noStampCert = 0;              // "nostampcert"
  uint8_t stampChainCheck = 0;           // "stampchaincheck"
  uint32_t detached = 0;                 // 0 or CMSG_DETACHED_FLAG (4)
  uint32_t verifyAll = 0;                // "verall"
  bool outputWorkedOut = false;          // the output name was made from the input's, not typed
};

// The work on one file: input name, output name, the run's options.
using FileWorker = ErrorCode (*)(const char* input, const char* output, PerFileOptions options);

// Process-wide settings taken by ProcessFiles.
extern uint32_t DerOutputFlag;
extern uint32_t IncludeCertFlag;
extern uint32_t CrlFlag;
extern DWORD HashProvType;        // 75 until "provtype" says otherwise
extern const char* HashProvName;  // null: the default provider of the type
extern PROV_ENUMALGS HashAlgorithmInfo;

// The two-name form of -sign and -verify: exactly two names, both typed as they stand (neither
// from a file mask) and no output folder (-dir). The second is then the output (-verify
// -detached: the signature) of the first; otherwise every name is an input.
bool TwoNameForm();

// Runs `worker` over every file argument of the command (CommandCode) and returns the first failure.
// Output names: the second file name in the two-name form of -sign and -verify; the message
// itself for -addsign (".sgn" beside it when detached); otherwise the output folder ("dir", else
// the current one), the input's file name and ".hsh" (hash commands), ".sgn" (detached), ".sig"
// (-sign) or nothing (-verify: there it names no file to write, only the two-name form writes the
// content). An output that is a file the run reads (an input of the run's, a file an option
// names) is refused with 0x20000065, after a line saying why; an attached -addsign rewrites its
// message, by design.
ErrorCode ProcessFiles(FileWorker worker);
// Names the outputs a run over many files wrote with FileSync::kDeferred, once their data are on
// disk (platform::NameDeferredFiles). A flush that fails leaves no output named; it, or a rename
// that fails, is reported (by `module`) with a file's name and the system's reason.
ErrorCode NameBatchOutputs(const char* module);
// The input and the output name of -encr and -decr: the first and the second file name. A missing
// one is reported with the command's code (-encr: 0x200000D0, then 0x200000D3; -decr: 0x200000D3,
// then 0x200000D1). An output that is the input itself or a file an option names, under any name,
// is refused with 0x20000065 and its name: the result would replace a file it is made from.
ErrorCode InputOutputNames(const char*& input, const char*& output);
// Notes the files the parsed command line names for reading, other than the file names of the
// per-file commands: the values of -f, -attr and -authattr (after the comma), -ext, the -FileID
// of -pendcert, and the input of -encr and -decr. ParseCommandLine calls it.
void NoteOptionInputs();
// Before the command runs, refuses (0x20000065 and its name, after a line saying why) a pipe, FIFO,
// socket or terminal that two of the run's names reach, whatever their roles (the content, a
// detached signature, an option's file): it can be read once. Then an output named on the command
// line that is one of the files read: -df of -copycert and -CSPcert, the request of -creatrqst,
// the -FileID of -creatcert, the message of -delsign and -addattr. 0 otherwise. ProcessFiles and
// InputOutputNames check their outputs against them too.
ErrorCode CheckNamedOutputs();
// The first hash algorithm of the provider of HashProvType/HashProvName into HashAlgorithmInfo.
bool SelectHashAlgorithm();

// ---- The files whose content a command signs, hashes or encrypts ----

// A content input, opened once and read in one pass or two (the content stamp's hash, then the
// signature). A regular file's identity and change stamp (device and inode, size, modification and
// change times) are noted when it is opened and compared at the end of every pass, before anything
// made from that pass is used or written: a file written to, cut or grown meanwhile fails the run
// with a line naming it ("changed while it was read") and a sharing violation (0x20), as an edit
// of a message changed by another program does. A content read twice that is no regular file (a
// pipe, a FIFO, a device, a descriptor name) is read once: copied into an unnamed file in $TMPDIR
// (see platform::OpenHoldingFile) and read from there.
class InputFile {
 public:
  explicit InputFile(const char* module) : module_(module) {}
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `name`; false (errno set) when it cannot be, after the line ExplainUnopenedInput prints
  // (the system's reason for anything but a missing file); the caller reports the file.
  bool Open(const char* name);
  // Before the first of two passes: a content that is no regular file is read into the holding
  // file. 0, or reported: a read that fails with 0x20000065 and the name, a holding file that
  // cannot be made or written with the folder of $TMPDIR and the system's reason.
  ErrorCode HoldForTwoPasses();
  std::FILE* get() const { return file_; }
  const char* name() const { return name_; }
  // Starts the next pass at the beginning; 0 or reported.
  ErrorCode Rewind();
  // At the end of a pass: true while the file is as it was opened (always for what is no regular
  // file); false too when the file could not be looked at, which ReportChange then reports with
  // the system's reason.
  bool Unchanged() const;
  // The change reported as above (after the caller ended its progress figure).
  ErrorCode ReportChange() const;
  // Both: 0, or the change reported.
  ErrorCode CheckUnchanged() const { return Unchanged() ? 0 : ReportChange(); }

 private:
  const char* module_;
  const char* name_ = "";
  std::FILE* file_ = nullptr;
  bool regular_ = false;
  platform::FileStamp stamp_;
  mutable int statError_ = 0;  // the last Unchanged() could not look at the file: its errno
};

// Reports (by `module`) that the unnamed file holding a content in `folder` ($TMPDIR's) could not
// be made or written: the folder is named as TMPDIR's, with the system's reason for `error`.
ErrorCode ReportHoldingFailure(const char* module, uint32_t line, int error, const std::string& folder);

// Paths. The separator is "/"; a backslash is an ordinary character of a file name.
char PathSeparatorOf(const std::string& path);
std::string NormalizeSeparators(const std::string& path);
std::string DirectoryPart(const std::string& path);  // "./" when there is no separator
std::string FileNamePart(const std::string& path);
std::string WithTrailingSeparator(const std::string& path);
bool IsDirectory(const std::string& path);
