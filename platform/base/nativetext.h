// Text at the program's edge: command-line arguments arrive in the locale's codeset and are held as
// UTF-8 inside the program; names of the user's files go back to the locale's codeset when they
// reach the file system, so a name typed in an 8-bit locale opens the file that carries it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The argument as UTF-8. In a UTF-8 (or "C") locale, and for a codeset without a conversion table,
// the bytes are kept as they are, and in a UTF-8 locale they must be UTF-8 (a leading key dash 0x96
// aside); otherwise they are converted from the locale's single-byte codeset. False (out
// untouched, last error ERROR_NO_UNICODE_TRANSLATION) when the text is not valid in the codeset.
// An argument may be a PIN: the conversion's working copies are wiped before they are freed.
bool ArgumentToUtf8(std::string_view text, std::string* out);

// The bytes the file system knows a file by, for a name held as UTF-8: in an 8-bit locale the name
// in the locale's codeset. A name that is not UTF-8, or that the codeset cannot write (a name made
// of bytes from the environment), is used as it is.
std::string FileSystemName(std::string_view name);

}  // namespace platform
