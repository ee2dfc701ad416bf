// The hash commands: -hash writes the hash value of every input into "<name>.hsh", -vhash computes
// it again and compares it with the stored value.
#pragma once

#include "app/files.h"

// File workers of ProcessFiles.
ErrorCode HashOneFile(const char* input, const char* output, PerFileOptions options);
ErrorCode VerifyHashOneFile(const char* input, const char* hashFile, PerFileOptions options);
