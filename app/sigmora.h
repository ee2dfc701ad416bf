// The front end's chief header: the argument copies that every file name and option value points
// into, the parsed parameters' release, and the run. The result codes and the reporting modules'
// labels come with the messages (core/Msgs.h).
#pragma once

#include <memory>
#include <vector>

#include "app/Params.h"
#include "core/Msgs.h"

// Heap copies of every argument of the run, argument 0 included; file names and option values
// point into them for the whole run.
extern std::vector<std::unique_ptr<char[]>> ArgCopyList;
void CopyArguments(int argc, char** argv);
// Forgets the arguments (their copies wiped) and the file-argument list, at the end of the run and
// so that a test can parse a second command line in the same process.
void ClearArguments();

// Notes, before the run, which of its arguments are names a file mask was replaced by (one entry
// per argument, as the expansion left them). Such a name is read, never written. Forgotten by
// ClearArguments.
void NoteMaskArguments(std::vector<bool> fromMask);
bool ArgumentFromMask(size_t index);

// Releases the parsed parameter state (options, key table, search criteria). Safe when parsing
// never ran.
void FreeParams();

// The whole run after the arguments were expanded: language, banner, parsing, the one command,
// the final status line. Returns the run's code (the exit status is platform::ExitStatusFor of it).
ErrorCode RunSigmora(int argc, char** argv);
