#include "app/files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/Certs.h"
#include "app/sigmora.h"
#include "core/encodings.h"
#include "platform/base/errors.h"
#include "platform/base/shown.h"
#include "platform/crypto/gost_engine.h"
#include "platform/base/lasterror.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/files/atomicfile.h"
#include "platform/files/deferredfiles.h"
#include "platform/files/heldoutput.h"
#include "platform/files/userfiles.h"
#include "platform/state/paths.h"

// ---- The per-file driver ----

uint32_t DerOutputFlag = 0;
uint32_t IncludeCertFlag = 0;
uint32_t CrlFlag = 0;
DWORD HashProvType = 75;
const char* HashProvName = nullptr;
PROV_ENUMALGS HashAlgorithmInfo{};

namespace {

constexpr char kSeparator = '/';
constexpr char kEmptyText[] = "";

bool IsSignCommand(unsigned char c) {
  return c == CMD_SIGN || c == CMD_SIGNF || c == CMD_ADDSIGN || c == CMD_ADDSIGNF;
}

// The value of a "sd"/"ss" option: none without it, an empty text when it stands alone.
const char* StampOption(const char* key) {
  const char* value = nullptr;
  if (!TakeOption(key, &value)) return nullptr;
  return value ? value : kEmptyText;
}

// The signing and verifying options, and the certificate search; 0 or the reported failure.
ErrorCode TakeMessageOptions(PerFileOptions& o, OpenedStoreList& opened) {
  const unsigned char c = CommandCode;
  const bool verifying = c == CMD_VERIFY || c == CMD_VSIGNF;
  if (c == CMD_VERIFY && TakeOption("verall")) o.verifyAll = 1;
  if (IsSignCommand(c)) {
    if (TakeOption("cert")) IncludeCertFlag = 1;
    if (TakeOption("crl")) CrlFlag = 1;
    if (TakeOption("der")) DerOutputFlag = 1;
  }
  if (c == CMD_SIGN || c == CMD_ADDSIGN) IncludeCertFlag = TakeOption("nocert") ? 0 : 1;
  if (TakeOption("nostampcert")) o.noStampCert = 1;
  if (TakeOption("stampchaincheck")) o.stampChainCheck = 1;
  o.contentStamp = StampOption("sd");
  o.signatureStamp = StampOption("ss");
  if (TakeOption("xlongtype1")) o.xLongType1 = 1;
  if (TakeOption("nocades")) {
    o.noCades = 1;
    if (o.xLongType1) return ReportError(kModuleFiles, __LINE__, ERR_TOO_MANY_COMMANDS, "xlongtype1, nocades");
  }
  const char* tsa = nullptr;
  if (TakeOption("cadesTSA", &tsa)) o.cadesTsa = tsa ? tsa : kEmptyText;
  const bool skipSearch = o.verifyAll || (o.xLongType1 && verifying);
  if (!skipSearch) {
    if (ErrorCode rc = BuildSearchCriteria(verifying)) return rc;
    if (ErrorCode rc = FindCertificates(opened, IsSignCommand(c))) return rc;
  } else if (o.verifyAll) {
    // No search, but the signers' chains are still checked: by the options given.
    TakeChainOptions(CertSearchCriteria);
  }
  if (TakeOption("detached")) o.detached = 4;
  if (c == CMD_SIGNF || c == CMD_VSIGNF || c == CMD_ADDSIGNF) o.detached = 4;
  return 0;
}

// The regular files a run reads, by device and inode: an output that is one of them, under any
// name (a symbolic link, a hard link), would replace a file the run is made from.
class RunInputs {
 public:
  void Add(const struct stat& st) {
    if (S_ISREG(st.st_mode)) files_.insert({st.st_dev, st.st_ino});
  }
  void Add(const char* name) {
    struct stat st {};
    if (name != nullptr && *name != '\0' && platform::StatUserFile(platform::UserPath(name), &st)) Add(st);
  }
  bool Holds(const std::string& name) const {
    struct stat st {};
    return !files_.empty() && platform::StatUserFile(platform::UserPath(name), &st) &&
           files_.count({st.st_dev, st.st_ino}) != 0;
  }
  void Clear() { files_.clear(); }

 private:
  std::set<std::pair<dev_t, ino_t>> files_;
};

// The files the command line names for reading besides the per-file commands' file names, noted
// when it is parsed (the commands take the options out of the list as they go).
RunInputs NamedInputs;

// The refusal of an output that is a file the run reads: the reason, then 0x20000065 with its name.
ErrorCode RefuseInputAsOutput(uint32_t line, const char* output) {
  const std::string named = platform::Quoted(output) + ".";
  PrintTextPair(("Выходной файл является также входным файлом этого запуска: " + named).c_str(),
                ("The output is also an input of this run: " + named).c_str(), 1);
  return ReportError(kModuleFiles, line, ERR_CANT_OPEN_FILE, output);
}

// An output name that a file mask was replaced by: refused with 0x20000065 and the name, after a
// line saying why. What a mask matches are files that exist, the ones the user means to read; the
// mask would pick the file to overwrite by what the folder happens to hold.
ErrorCode RefuseMaskOutput(uint32_t line, const char* output) {
  const std::string named = platform::Quoted(output) + ".";
  PrintTextPair(("Имя, найденное по маске, не может быть выходным файлом: " + named).c_str(),
                ("A name a file mask matched is never an output: " + named).c_str(), 1);
  return ReportError(kModuleFiles, line, ERR_CANT_OPEN_FILE, output);
}

// Two inputs whose outputs would be one file (a.txt and sub/a.txt, both ./a.txt.hsh; b.txt whose
// b.txt.hsh is a link to a.txt.hsh) are refused
// before anything is written, naming both and the output: the second would replace the first's
// output without a word. The one file named twice makes one output twice, which loses nothing.
ErrorCode RefuseSharedOutputs(const std::vector<const char*>& inputs, const std::vector<std::string>& outputs,
                              const std::vector<char>& found, const std::vector<struct stat>& stats) {
  // Outputs are compared by the file they reach, as the writer reaches it: two names of one file
  // (a link, a hard link, "..") are one output.
  std::map<platform::FileIdentity, size_t> first;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (found[i] && S_ISDIR(stats[i].st_mode)) continue;
    const auto [at, added] = first.emplace(platform::IdentityOfUserFile(platform::UserPath(outputs[i])), i);
    if (added) continue;
    const size_t j = at->second;
    if (found[i] && found[j] && stats[i].st_dev == stats[j].st_dev && stats[i].st_ino == stats[j].st_ino) continue;
    const auto names = [&](const char* conjunction) {
      return platform::Quoted(inputs[j]) + " " + conjunction + " " + platform::Quoted(inputs[i]) + ": " + platform::Quoted(outputs[i]) + ".";
    };
    PrintTextPair(("Два входных файла дали бы один выходной: " + names("и")).c_str(),
                  ("Two inputs would have one output: " + names("and")).c_str(), 1);
    return ReportError(kModuleFiles, __LINE__, ERR_CANT_OPEN_FILE, outputs[i].c_str());
  }
  return 0;
}

// What can be read only once: a pipe, a FIFO, a socket or a terminal. A terminal is known by its
// device numbers (the virtual consoles and serial lines, /dev/tty and the console, the
// pseudo-terminals), without opening it.
bool ReadOnlyOnce(const struct stat& st) {
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
  if (!S_ISCHR(st.st_mode)) return false;
  const unsigned kind = major(st.st_rdev);
  return kind == 4 || kind == 5 || (kind >= 136 && kind <= 143);
}

// The files the options name for reading that can be read only once, noted with the options:
// each is one input, whatever role names it.
struct NamedStream {
  dev_t device;
  ino_t inode;
  std::string name;
};
std::vector<NamedStream> OptionStreams;

// The file names a command reads, as the command line gives them: every file name of the commands
// that read each (the second of the two-name -sign and -verify is their output, unless -verify's
// is a detached signature), the first of those that read one.
std::vector<const char*> ReadFileNames() {
  const unsigned char c = CommandCode;
  switch (c) {
    case CMD_SIGN:
    case CMD_SIGNF:
    case CMD_ADDSIGN:
    case CMD_ADDSIGNF:
    case CMD_VERIFY:
    case CMD_VSIGNF:
    case CMD_HASH:
    case CMD_VHASH: {
      std::vector<const char*> names = FileArgList.all;
      if ((c == CMD_SIGN || (c == CMD_VERIFY && !HasOption("detached"))) && TwoNameForm()) names.resize(1);
      return names;
    }
    case CMD_ENCR:
    case CMD_DECR:
    case CMD_INSTCERT:
    case CMD_ADDATTR:
    case CMD_DELSIGN:
      if (FileArgList.first != nullptr) return {FileArgList.first};
      return {};
    default:
      return {};
  }
}

// A pipe, a FIFO, a socket or a terminal reached by two of the run's names (/dev/stdin as the
// content and as an option's file, /dev/stdin twice, a FIFO and a link to it) is refused before
// anything is read, naming it: what it holds can be read once, so the second role would get
// nothing (or wait for ever for a second writer), and the run would sign, encrypt or hash an empty
// content as if it were the file. The files of the options count first, then the file names.
ErrorCode RefuseStreamNamedTwice(const std::vector<const char*>& names) {
  std::set<std::pair<dev_t, ino_t>> seen;
  const auto refused = [&](dev_t device, ino_t inode, const char* name) -> ErrorCode {
    if (seen.insert({device, inode}).second) return 0;
    const std::string named = platform::Quoted(name) + ".";
    PrintTextPair(("Канал или FIFO читается только один раз, а назван дважды: " + named).c_str(),
                  ("A pipe or FIFO can be read only once and is named twice: " + named).c_str(), 1);
    return ReportError(kModuleFiles, __LINE__, ERR_CANT_OPEN_FILE, name);
  };
  for (const NamedStream& s : OptionStreams)
    if (ErrorCode rc = refused(s.device, s.inode, s.name.c_str())) return rc;
  for (const char* name : names) {
    struct stat st {};
    if (!platform::StatUserFile(platform::UserPath(name), &st) || !ReadOnlyOnce(st)) continue;
    if (ErrorCode rc = refused(st.st_dev, st.st_ino, name)) return rc;
  }
  return 0;
}

// An output in the user's or the machine's state folders (key containers, stores, the registry
// hives, the journal), reached by any name or link: refused with 0x20000065 and its name, after a
// line saying why. Those files are the program's own; a signature written over a key is a key lost.
ErrorCode RefuseStateOutput(uint32_t line, const std::string& output) {
  const platform::UserPath path(output);
  if (!platform::UserFileWithin(path, platform::UserHome()) && !platform::UserFileWithin(path, platform::MachineHome()))
    return 0;
  const std::string named = platform::Quoted(output) + ".";
  PrintTextPair(("Выходной файл находится в папках состояния программы: " + named).c_str(),
                ("The output is in the program's state folders: " + named).c_str(), 1);
  return ReportError(kModuleFiles, line, ERR_CANT_OPEN_FILE, output.c_str());
}

// A GOST provider type whose provider lists no hash has no GOST engine behind it: the line names
// the hash the type stands for, and the report that follows gives the platform's code.
void NameMissingHashAlgorithm() {
  if (GetLastError() != ERROR_NO_MORE_ITEMS) return;
  std::string name;
  switch (HashProvType) {
    case PROV_GOST_2001_DH: name = "GOST R 34.11-94"; break;
    case PROV_GOST_2012_256: name = "GOST R 34.11-2012 256 bit"; break;
    case PROV_GOST_2012_512: name = "GOST R 34.11-2012 512 bit"; break;
    default: return;
  }
  platform::WhyNoGostEngine();  // asked for now if it was not yet
  const platform::GostEngineAbsence why = platform::TakeGostEngineAbsence();
  const std::string english =
      "Hash algorithm " + name + " is not available: " + (why.english.empty() ? "the GOST engine is not loaded" : why.english) + ".";
  const std::string russian =
      "Алгоритм хэширования " + name + " недоступен: " + (why.russian.empty() ? "модуль ГОСТ не загружен" : why.russian) + ".";
  PrintTextPair(russian.c_str(), english.c_str(), 1);
  SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
}

}  // namespace

// ---- Content inputs ----

InputFile::~InputFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool InputFile::Open(const char* name) {
  name_ = name;
  file_ = platform::OpenUserFile(platform::UserPath(name));
  // Out of descriptors: the complete outputs a batch holds open are named and closed, once.
  if (file_ == nullptr && platform::OutOfDescriptors(errno) && platform::ReleaseDeferredDescriptors())
    file_ = platform::OpenUserFile(platform::UserPath(name));
  // Still none free, or any other reason than a missing file: the reason is said (a batch out of
  // descriptors stops at this file); the caller reports the file.
  if (file_ == nullptr) {
    const int error = errno;
    ExplainUnopenedInput(platform::Planted::kNone, error, name);
    errno = error;
    return false;
  }
  struct stat st {};
  if (fstat(fileno(file_), &st) != 0) {
    const int error = errno;
    ExplainUnreadInput(error, name);
    errno = error;
    return false;
  }
  regular_ = S_ISREG(st.st_mode);
  stamp_ = platform::FileStamp::Of(st);
  return true;
}

ErrorCode InputFile::HoldForTwoPasses() {
  if (regular_) return 0;
  // A content that cannot be read again is read once, into a file of our own, and the passes read
  // that file: a second open of a FIFO would wait for a writer that never comes, a pipe's second
  // pass would find nothing.
  std::string folder;
  const int held = platform::OpenHoldingFile(&folder);
  if (held < 0) return ReportHoldingFailure(module_, __LINE__, errno, folder);
  std::FILE* copy = fdopen(held, "w+b");
  if (copy == nullptr) {
    const int e = errno;
    ::close(held);
    return ReportHoldingFailure(module_, __LINE__, e, folder);
  }
  constexpr size_t kPiece = 65536;
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kPiece]);
  if (!piece) {
    std::fclose(copy);
    return ReportError(module_, __LINE__, ERR_NO_MEMORY);
  }
  for (;;) {
    const size_t got = std::fread(piece.get(), 1, kPiece, file_);
    if (got < kPiece && std::ferror(file_)) {
      const int readError = errno;
      std::fclose(copy);
      ExplainUnreadInput(readError, name_);
      return ReportError(module_, __LINE__, ERR_CANT_OPEN_FILE, name_);
    }
    if (got > 0 && std::fwrite(piece.get(), 1, got, copy) != got) {
      const int e = errno;
      std::fclose(copy);
      return ReportHoldingFailure(module_, __LINE__, e, folder);
    }
    if (got < kPiece) break;
  }
  if (std::fflush(copy) != 0) {
    const int e = errno;
    std::fclose(copy);
    return ReportHoldingFailure(module_, __LINE__, e, folder);
  }
  std::fclose(file_);
  file_ = copy;
  return Rewind();
}

ErrorCode InputFile::Rewind() {
  if (file_ != nullptr && std::fseek(file_, 0, SEEK_SET) == 0) {
    std::clearerr(file_);
    return 0;
  }
  return ReportError(module_, __LINE__, ERR_CANT_OPEN_FILE, name_);
}

bool InputFile::Unchanged() const {
  if (!regular_) return true;
  struct stat st {};
  statError_ = 0;
  if (file_ != nullptr && fstat(fileno(file_), &st) != 0) {
    statError_ = errno;  // not known to have changed: the system's reason is reported
    return false;
  }
  return file_ != nullptr && platform::FileStamp::Of(st).Untouched(stamp_);
}

ErrorCode InputFile::ReportChange() const {
  if (statError_ != 0) {
    ExplainUnreadInput(statError_, name_);
    return ReportError(module_, __LINE__, ERR_CANT_OPEN_FILE, name_);
  }
  const std::string named = platform::Quoted(name_) + ".";
  PrintTextPair(("Файл изменился во время чтения: " + named).c_str(),
                ("The file changed while it was read: " + named).c_str(), 1);
  SetLastError(ERROR_SHARING_VIOLATION);
  NameLastError(name_);
  return ReportError(module_, __LINE__, REPORT_LAST_ERROR);
}

ErrorCode ReportHoldingFailure(const char* module, uint32_t line, int error, const std::string& folder) {
  const std::string name = platform::HoldingName(folder);
  SetWriteFailure(error, name.c_str());
  return ReportError(module, line, REPORT_LAST_ERROR);
}

char PathSeparatorOf(const std::string&) { return kSeparator; }

std::string NormalizeSeparators(const std::string& path) { return path; }

std::string DirectoryPart(const std::string& path) {
  const size_t at = path.rfind(kSeparator);
  return at == std::string::npos ? std::string(".") + kSeparator : path.substr(0, at + 1);
}

std::string FileNamePart(const std::string& path) {
  const size_t at = path.rfind(kSeparator);
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string WithTrailingSeparator(const std::string& path) {
  // An empty folder is the current one, never the file-system root.
  if (path.empty()) return std::string(".") + kSeparator;
  return path.back() == kSeparator ? path : path + kSeparator;
}

bool IsDirectory(const std::string& path) { return platform::IsUserFolder(platform::UserPath(path)); }

bool SelectHashAlgorithm() {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, HashProvName, HashProvType, CRYPT_VERIFYCONTEXT)) return false;
  bool found = false;
  for (DWORD flags = CRYPT_FIRST;; flags = 0) {
    DWORD size = sizeof HashAlgorithmInfo;
    if (!CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&HashAlgorithmInfo), &size, flags)) break;
    if ((HashAlgorithmInfo.aiAlgid & 0xE000) == 0x8000) {
      found = true;
      break;
    }
  }
  // The reason of a failed enumeration stays the last error across the release.
  const DWORD error = GetLastError();
  CryptReleaseContext(prov, 0);
  if (!found) SetLastError(error);
  return found;
}

namespace {

// An output whose folder could not be made, reported as the command reports an output it cannot
// open: its name and mkdir's reason, then "Can't open file" (-hash: "File writing error." first).
ErrorCode ReportUnmadeOutput(bool hashing, int error, const char* output) {
  if (!hashing) return ReportUnopenedOutput(kModuleFiles, __LINE__, platform::Planted::kNone, error, output);
  PrintMessage(137, 1);
  ExplainUnopenedOutput(platform::Planted::kNone, error, output);
  return ERR_CANT_OPEN_FILE;
}

}  // namespace

bool TwoNameForm() { return FileArgList.all.size() == 2 && !FileArgList.inputsOnly; }

ErrorCode ProcessFiles(FileWorker worker) {
  if (FileArgList.all.empty()) return ReportError(kModuleFiles, __LINE__, ERR_NO_FILE_MASK);
  const unsigned char c = CommandCode;
  const bool hashing = c == CMD_HASH || c == CMD_VHASH;

  std::string folder = "./";
  const char* dir = nullptr;
  if (HasOption("dir")) {
    TakeOption("dir", &dir);
    if (dir && *dir) folder = dir;
  }

  PerFileOptions options;
  OpenedStoreList opened;
  if (hashing) {
    const char* value = nullptr;
    if (TakeOption("provtype", &value)) HashProvType = static_cast<DWORD>(std::atoi(value ? value : ""));
    if (TakeOption("provname", &value)) HashProvName = value;
    if (ErrorCode rc = CheckNoLeftoverKeys()) return rc;
    if (!SelectHashAlgorithm()) {
      NameMissingHashAlgorithm();
      return ReportError(kModuleFiles, __LINE__, REPORT_LAST_ERROR);
    }
    PrintMessage(170, 0);
    std::string name(HashAlgorithmInfo.szName, strnlen(HashAlgorithmInfo.szName, sizeof HashAlgorithmInfo.szName));
    PrintTextLine(name.c_str());
  } else if (ErrorCode rc = TakeMessageOptions(options, opened)) {
    return rc;
  }

  PrintMessage(140, 0);
  const std::string shownFolder = platform::ShownAsData(DirectoryPart(FileArgList.all.front()));
  PrintTextPair(shownFolder.c_str(), shownFolder.c_str(), 0);
  PrintTextPair("':", "':", 1);

  std::vector<const char*> inputs = FileArgList.all;
  const bool pairForm = (c == CMD_SIGN || c == CMD_VERIFY) && TwoNameForm();
  if (pairForm) inputs.resize(1);
  const char* extension = hashing ? ".hsh" : options.detached ? ".sgn" : (c == CMD_SIGN ? ".sig" : "");
  // A name the run made up is read only as a regular file (a FIFO planted there would stall it).
  options.outputWorkedOut = !pairForm;
  // What is written: every output of the signing and hashing commands, the content of the
  // two-name -verify, and the signature an -addsign of detached signatures changes. An attached
  // -addsign rewrites the message it reads, by design; the other verifying names are read only.
  const bool writes = c == CMD_SIGN || c == CMD_SIGNF || c == CMD_HASH || (c == CMD_VERIFY && pairForm) ||
                      ((c == CMD_ADDSIGN || c == CMD_ADDSIGNF) && options.detached);
  const bool written = writes || c == CMD_ADDSIGN || c == CMD_ADDSIGNF;  // the edits rewrite what they read
  std::vector<struct stat> inputStats(inputs.size());
  std::vector<char> inputFound(inputs.size());
  RunInputs read;
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputFound[i] = platform::StatUserFile(platform::UserPath(inputs[i]), &inputStats[i]);
    if (inputFound[i] && writes) read.Add(inputStats[i]);
  }

  const std::string outFolder = WithTrailingSeparator(folder);
  std::vector<std::string> outputs(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (pairForm) {
      outputs[i] = FileArgList.all[1];
    } else if (c == CMD_ADDSIGN) {
      // The message is rewritten in place; a detached signature lies beside its data.
      outputs[i] = std::string(inputs[i]) + (options.detached ? ".sgn" : "");
    } else {
      outputs[i] = outFolder + FileNamePart(inputs[i]) + extension;
    }
  }
  if (writes) {
    if (ErrorCode rc = RefuseSharedOutputs(inputs, outputs, inputFound, inputStats)) return rc;
  }

  ErrorCode result = 0;
  std::string created;  // the output folder made (or found) already
  int folderError = 0;  // mkdir's reason when the output folder could not be made: each output there fails with it
  for (size_t i = 0; i < inputs.size(); ++i) {
    const char* input = inputs[i];
    const std::string& output = outputs[i];
    if (inputFound[i] && S_ISDIR(inputStats[i].st_mode)) continue;
    const std::string shown = platform::ShownAsData(input) + "... ";
    PrintTextPair(shown.c_str(), shown.c_str(), 0);
    // An output in the state folders is refused before its folder (-dir) is made there.
    ErrorCode rc = written ? RefuseStateOutput(__LINE__, output) : 0;
    if (rc == 0 && created != outFolder) {
      // A folder the disk could not take (its name flushed in its parent included) is not left
      // behind and holds no output: the run ends with its name and the system's reason.
      if (!platform::MakeUserFolder(platform::UserPath(outFolder))) {
        const int e = errno;
        if (e == EIO || e == ENOSPC || e == EDQUOT) {
          SetWriteFailure(e, folder.c_str());
          return ReportError(kModuleFiles, __LINE__, REPORT_LAST_ERROR);
        }
        // The reason is mkdir's (a read-only file system), not the missing folder an output's
        // open would find after it.
        if (writes && e != EEXIST && !IsDirectory(outFolder)) folderError = e;
      }
      created = outFolder;
    }
    // An output, typed or derived, that is a file the run reads is refused before anything is
    // written: it would replace an input, which may not even have been read yet. The message an
    // attached -addsign rewrites is the one input it may replace.
    if (rc == 0 && ((writes && read.Holds(output)) || NamedInputs.Holds(output)))
      rc = RefuseInputAsOutput(__LINE__, output.c_str());
    else if (rc == 0 && folderError != 0)
      rc = ReportUnmadeOutput(hashing, folderError, output.c_str());
    else if (rc == 0)
      rc = worker(input, output.c_str(), options);
    if (result == 0) result = rc;
    // No descriptor free even after the outputs held were closed: the files left would each fail
    // the same way, so the run ends with the one line that said so.
    if (rc != 0 && DescriptorsRanOut()) break;
  }
  return result;
}

ErrorCode NameBatchOutputs(const char* module) {
  std::string failed;
  if (platform::NameDeferredFiles(&failed)) return 0;
  SetWriteFailure(errno, failed.c_str());
  return ReportError(module, __LINE__, REPORT_LAST_ERROR);
}

ErrorCode InputOutputNames(const char*& input, const char*& output) {
  const bool decrypting = CommandCode == CMD_DECR;
  input = FileArgList.first;
  output = FileArgList.second;
  if (input == nullptr) return ReportError(kModuleFiles, __LINE__, decrypting ? ERR_NO_MESSAGE_FILE : ERR_NO_INPUT_FILE);
  if (output == nullptr) return ReportError(kModuleFiles, __LINE__, decrypting ? ERR_NO_OUTPUT_FILE : ERR_NO_MESSAGE_FILE);
  if (FileArgList.fromMask.size() > 1 && FileArgList.fromMask[1]) return RefuseMaskOutput(__LINE__, output);
  if (NamedInputs.Holds(output)) return RefuseInputAsOutput(__LINE__, output);
  return RefuseStateOutput(__LINE__, output);
}

void NoteOptionInputs() {
  NamedInputs.Clear();
  OptionStreams.clear();
  // Known by identity now, before any of them is read: stat(2) opens nothing, so a FIFO is not
  // waited for.
  const auto note = [](const char* name) {
    struct stat st {};
    if (*name == '\0' || !platform::StatUserFile(platform::UserPath(name), &st)) return;
    NamedInputs.Add(st);
    if (ReadOnlyOnce(st)) OptionStreams.push_back({st.st_dev, st.st_ino, name});
  };
  for (const OptionPair& p : OptionList) {
    if (p.value == nullptr) continue;
    if (EqualNoCase(p.key, "f") || EqualNoCase(p.key, "ext") ||
        (EqualNoCase(p.key, "FileID") && CommandCode == CMD_PENDCERT)) {
      note(p.value);
    } else if (EqualNoCase(p.key, "attr") || EqualNoCase(p.key, "authattr")) {
      if (const char* comma = std::strchr(p.value, ',')) note(comma + 1);
    }
  }
  // The typed input of the commands that name one input and one output.
  if (CommandCode == CMD_ENCR || CommandCode == CMD_DECR) NamedInputs.Add(FileArgList.first);
}

ErrorCode CheckNamedOutputs() {
  // The outputs the command line names outright, of the commands that check none themselves: the
  // certificate file (-df), the request (-creatrqst), the pending request's ID (-creatcert), the
  // message an edit rewrites (itself an input, but no other one).
  if (ErrorCode rc = RefuseStreamNamedTwice(ReadFileNames())) return rc;
  const char* output = nullptr;
  switch (CommandCode) {
    case CMD_COPYCERT:
    case CMD_CSPCERT:
      if (const OptionPair* p = FindOption("df")) output = p->value;
      break;
    case CMD_CREATCERT:
      if (const OptionPair* p = FindOption("FileID")) output = p->value;
      break;
    case CMD_CREATRQST:
      if (!FileArgList.fromMask.empty() && FileArgList.fromMask[0]) return RefuseMaskOutput(__LINE__, FileArgList.first);
      output = FileArgList.first;
      break;
    case CMD_DELSIGN:
    case CMD_ADDATTR:
      output = FileArgList.first;
      break;
    default:
      break;
  }
  if (output == nullptr || *output == '\0') return 0;
  if (NamedInputs.Holds(output)) return RefuseInputAsOutput(__LINE__, output);
  return RefuseStateOutput(__LINE__, output);
}
