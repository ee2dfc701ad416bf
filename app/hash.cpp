// Hashing files through the provider chosen for the run, with a running percentage on the console.
#include "app/hash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "app/Commands.h"
#include "app/Encr.h"
#include "app/sigmora.h"
#include "platform/base/lasterror.h"

namespace {

constexpr size_t kChunk = 65536;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

void PrintRaw(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Hashes the input and gives its value; what the caller prints or returns on failure is in the
// result (0 on success).
ErrorCode HashFile(const char* input, std::vector<BYTE>& value) {
    FileHandle file(std::fopen(input, "rb"));
    if (!file) {
        PrintMessage(136, 1);
        return ERR_CANT_OPEN_FILE;
    }
    CCryptProvHolder prov;
    CCryptHashHolder hash;
    bool ready = CryptAcquireContextA(&prov, nullptr, HashProvName, HashProvType, CRYPT_VERIFYCONTEXT) &&
                 CryptCreateHash(prov.get(), HashAlgorithmInfo.aiAlgid, 0, 0, &hash);
    PrintRaw("    ");
    int64_t length = GetOpenFileSize(file.get());
    if (length <= 0) length = 1;

    if (ready) {
        std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kChunk]);
        if (!buffer) return ReportError(kModuleHash, __LINE__, ERR_NO_MEMORY);
        for (uint64_t index = 0;; ++index) {
            const size_t got = std::fread(buffer.get(), 1, kChunk, file.get());
            // The part already hashed before this chunk, in 64 bits and never past 100.
            const uint64_t percent = std::min<uint64_t>(index * 100 * kChunk / static_cast<uint64_t>(length), 100);
            char figure[16];
            std::snprintf(figure, sizeof figure, "\b\b\b\b%3d%%", static_cast<int>(percent));
            PrintRaw(figure);
            if (got < kChunk && std::ferror(file.get())) {
                PrintRaw("\b\b\b\b");
                file.reset();
                PrintMessage(136, 1);
                return ERR_CANT_OPEN_FILE;
            }
            if (got > 0 && !CryptHashData(hash.get(), buffer.get(), static_cast<DWORD>(got), 0)) {
                ready = false;
                break;
            }
            if (got < kChunk) break;
        }
    }
    PrintRaw("\b\b\b\b    \b\b\b\b");
    file.reset();
    if (!ready) return ReportError(kModuleHash, __LINE__, REPORT_LAST_ERROR);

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
    // The hash file appears complete or not at all.
    platform::AtomicFile file(output);
    if (!file.ok() || !file.Write(value.data(), value.size()) || !file.Commit()) {
        file.Discard();
        PrintMessage(137, 1);
        return ERR_CANT_OPEN_FILE;
    }
    PrintMessage(143, 1);
    return 0;
}

ErrorCode VerifyHashOneFile(const char* input, const char* hashFile, PerFileOptions) {
    std::vector<BYTE> value;
    if (ErrorCode rc = HashFile(input, value)) return rc;
    FileHandle file(std::fopen(hashFile, "rb"));
    if (!file || IsDirectory(hashFile)) {
        PrintMessage(141, 1);
        return ERR_CANT_OPEN_FILE;
    }
    std::vector<BYTE> stored(value.size());
    const size_t got = std::fread(stored.data(), 1, stored.size(), file.get());
    const int64_t size = GetOpenFileSize(file.get());
    const bool same = got == value.size() && size == static_cast<int64_t>(value.size()) && stored == value;
    file.reset();
    PrintMessage(same ? 143 : 169, 1);
    return same ? 0 : ERR_HASH_INCORRECT;
}

ErrorCode CmdHash() { return ProcessFiles(HashOneFile); }
ErrorCode CmdVerifyHash() { return ProcessFiles(VerifyHashOneFile); }
