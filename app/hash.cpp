// Hashing files through the provider chosen for the run, with a running percentage on the console.
#include "app/hash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/Commands.h"
#include "app/progress.h"
#include "app/sigmora.h"
#include "core/Providers.h"
#include "core/encodings.h"
#include "platform/base/lasterror.h"
#include "platform/files/atomicfile.h"
#include "platform/files/userfiles.h"

namespace {

constexpr size_t kChunk = 65536;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Writes the hash file whole or not at all (a reader sees the old file or the new one). The files
// of a run over many files are flushed once and named when it ends (NameBatchOutputs) instead of
// one by one; the file of a run over one file is flushed by itself before its rename, so that it
// does not wait for every other change pending on its file system. A write that fails is
// reported as every output's is, with the file's name and the system's reason, after the hash
// command's own line.
ErrorCode WriteHashFile(const char* name, const std::vector<BYTE>& value) {
  const bool many = FileArgList.all.size() > 1;
  auto file = platform::WriteUserFile(platform::UserPath(name), platform::kUsualFileMode,
                                      many ? platform::FileSync::kDeferred : platform::FileSync::kEach);
  if (!file->ok()) {
    PrintMessage(137, 1);
    ExplainUnopenedOutput(file->PlantedLinkRefused(), file->error(), name);
    return ERR_CANT_OPEN_FILE;
  }
  if (file->Write(value.data(), value.size()) && file->Commit()) return 0;
  PrintMessage(137, 1);
  SetWriteFailure(file->error(), name);
  return ReportError(kModuleHash, __LINE__, REPORT_LAST_ERROR);
}

// The provider of the run, found on the first file and kept for the others: every file of a run
// is hashed by the one provider type and name, and finding the provider (its registry entries)
// costs more than hashing a small file. A failed attempt is made again for the next file, which
// then fails as the first did.
CCryptProvHolder RunProvider;

HCRYPTPROV AcquireRunProvider() {
  if (!RunProvider && !CryptAcquireContextA(&RunProvider, nullptr, HashProvName, HashProvType, CRYPT_VERIFYCONTEXT))
    return 0;
  return RunProvider.get();
}

// Releases the run's provider when the command ends, before the platform layer shuts down.
struct RunProviderScope {
  RunProviderScope() = default;
  RunProviderScope(const RunProviderScope&) = delete;
  RunProviderScope& operator=(const RunProviderScope&) = delete;
  ~RunProviderScope() { RunProvider.Release(); }
};

// Opens the hash file beside an input (a regular file only: its name was made up, not typed) for
// reading straight into the caller's buffers: without a stream buffer, a read of a whole chunk goes
// to the file at once, and no buffer is set up (nor the file asked for its block size) for each
// small file.
FileHandle OpenHashFile(const char* name, platform::Planted* refused) {
  FileHandle file(platform::OpenWorkedOutFile(platform::UserPath(name), refused));
  if (file) std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

// Hashes the input and gives its value; what the caller prints or returns on failure is in the
// result (0 on success). A file changed while it was read is reported: its hash would be of
// neither content.
ErrorCode HashFile(const char* input, std::vector<BYTE>& value) {
  InputFile in(kModuleHash);
  if (!in.Open(input)) {
    PrintMessage(136, 1);
    return ERR_CANT_OPEN_FILE;
  }
  std::setvbuf(in.get(), nullptr, _IONBF, 0);
  CCryptHashHolder hash;
  const HCRYPTPROV prov = AcquireRunProvider();
  bool ready = prov != 0 && CryptCreateHash(prov, HashAlgorithmInfo.aiAlgid, 0, 0, &hash);
  // Why the hash could not be made or fed: the steps before the report may set errors of their own.
  DWORD whyNot = ready ? 0 : GetLastError();
  ProgressFigure progress;
  progress.Start();
  const int64_t length = GetOpenFileSize(in.get());

  if (ready) {
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kChunk]);
    if (!buffer) return ReportError(kModuleHash, __LINE__, ERR_NO_MEMORY);
    for (uint64_t index = 0;; ++index) {
      const size_t got = std::fread(buffer.get(), 1, kChunk, in.get());
      const int readError = errno;
      progress.Show(ProgressFigure::HashFigure(index, static_cast<uint64_t>(length)));
      if (got < kChunk && std::ferror(in.get())) {
        progress.End("\b\b\b\b");
        PrintMessage(136, 1);
        ExplainUnreadInput(readError, input);
        return ERR_CANT_OPEN_FILE;
      }
      if (got > 0 && !CryptHashData(hash.get(), buffer.get(), static_cast<DWORD>(got), 0)) {
        ready = false;
        whyNot = GetLastError();
        break;
      }
      if (got < kChunk) break;
    }
  }
  progress.End(ProgressFigure::kWipe);
  if (!ready) {
    SetLastError(whyNot);
    return ReportError(kModuleHash, __LINE__, REPORT_LAST_ERROR);
  }
  if (ErrorCode rc = in.CheckUnchanged()) return rc;

  DWORD size = 0;
  if (!CryptGetHashParam(hash.get(), HP_HASHVAL, nullptr, &size, 0))
    return ReportError(kModuleHash, __LINE__, REPORT_LAST_ERROR);
  try {
    value.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return ReportError(kModuleHash, __LINE__, ERR_NO_MEMORY);
  }
  if (!CryptGetHashParam(hash.get(), HP_HASHVAL, value.data(), &size, 0))
    return ReportError(kModuleHash, __LINE__, REPORT_LAST_ERROR);
  value.resize(size);
  if (!hash.Destroy()) return ReportError(kModuleHash, __LINE__, REPORT_LAST_ERROR);
  return 0;
}

}  // namespace

ErrorCode HashOneFile(const char* input, const char* output, PerFileOptions) {
  std::vector<BYTE> value;
  if (ErrorCode rc = HashFile(input, value)) return rc;
  if (ErrorCode rc = WriteHashFile(output, value)) return rc;
  PrintMessage(143, 1);
  return 0;
}

ErrorCode VerifyHashOneFile(const char* input, const char* hashFile, PerFileOptions) {
  std::vector<BYTE> value;
  if (ErrorCode rc = HashFile(input, value)) return rc;
  platform::Planted refused = platform::Planted::kNone;
  FileHandle file = OpenHashFile(hashFile, &refused);
  if (!file) {
    const int error = errno;
    PrintMessage(141, 1);
    // Another account's file or link in a shared folder is not read, as it would not be written;
    // a FIFO, device or socket where the hash file would be is named, as an edit names it.
    if (refused != platform::Planted::kNone || error == EINVAL)
      return ReportUnopenedInput(kModuleHash, __LINE__, refused, error, hashFile);
    // A missing hash file is said by the line above alone; any other reason (no descriptor
    // free, no memory, access denied) is named with the file.
    ExplainUnopenedInput(refused, error, hashFile);
    return ERR_CANT_OPEN_FILE;
  }
  std::vector<BYTE> stored(value.size());
  const size_t got = std::fread(stored.data(), 1, stored.size(), file.get());
  if (got < stored.size() && std::ferror(file.get())) {
    // A stored value that could not be read is no verdict on the file: the read is reported, not
    // a differing hash.
    const int readError = errno;
    file.reset();
    PrintMessage(136, 1);
    ExplainUnreadInput(readError, hashFile);
    return ERR_CANT_OPEN_FILE;
  }
  const int64_t size = GetOpenFileSize(file.get());
  const bool same = got == value.size() && size == static_cast<int64_t>(value.size()) && stored == value;
  file.reset();
  PrintMessage(same ? 143 : 169, 1);
  return same ? 0 : ERR_HASH_INCORRECT;
}

ErrorCode CmdHash() {
  RunProviderScope provider;
  const ErrorCode rc = ProcessFiles(HashOneFile);
  const ErrorCode named = NameBatchOutputs(kModuleHash);
  return rc != 0 ? rc : named;
}
ErrorCode CmdVerifyHash() {
  RunProviderScope provider;
  return ProcessFiles(VerifyHashOneFile);
}
