// Text on its way to the console. The program's own words are printed as they are, newlines and
// all; text that came from data (a certificate's names, a file's, a container's or a store's name,
// a server's words) is shown as data: nothing a peer or a file chose can move the cursor, clear the
// screen, change colours, hide the lines after it or turn the text around.
//
// The visible form. A control character (C0, DEL) and a byte that is not UTF-8 are shown as
// "\x" and two hex digits ("\x1B", "\x0A", "\xFF"); a C1 control (U+0080 to U+009F), a bidi
// control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and paragraph
// separators (U+2028, U+2029) as "\u" and four hex digits ("\u009B", "\u202E"). Hex digits are
// upper case. A byte above 0x7F that is not UTF-8 is shown as it is only on a console of an 8-bit
// codeset where it is a printable character (a CP1251 name read from the file system).
//
// A backslash of data stays single, so that a path like "C:\dir" reads as typed, except where it
// could be taken for the start of an escape: a run of backslashes followed by 'x', by 'u' or by a
// character shown escaped has each of its backslashes doubled. Read back, a run of n backslashes
// followed by "x" or "u" stands for n/2 backslashes when n is even (then the x or u is a letter of
// the data), and for (n-1)/2 backslashes and an escape when n is odd; any other run stands for
// itself. So every shown text has exactly one reading.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` (UTF-8) as data for a console of `codeset`: every control character is escaped, newline
// and tab included, and backslashes as above. The result is UTF-8 (with any stray byte the
// codeset prints kept), ready to be put into a message.
std::string ShownAsData(std::string_view text, const std::string& codeset);
// The same for the process's console (ProcessLocale's codeset).
std::string ShownAsData(std::string_view text);

// `text` shown as data between single quotes, as messages name a file, a container or a store.
std::string Quoted(std::string_view text);

// What the console writer makes of a whole message (UTF-8) for a console of `codeset`: the
// message's newlines and tabs (the program's lines and columns) stay, every other control character and every byte the console could take for
// one is escaped as above (backslashes are left alone: the data pieces were shown as data when the
// message was made), then the text is converted to the codeset. The messages and questions the
// program writes pass here (ToConsoleText); what it writes besides (status lines, figures, typed
// digits) is its own ASCII.
std::string ConsoleText(std::string_view text, const std::string& codeset);

}  // namespace platform
