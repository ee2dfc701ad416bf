// The encryption commands: -encr makes an enveloped message of a file for every certificate the
// search finds, -decr decrypts one with the private key of the user's own certificate. Both stream
// the file in 64 KiB chunks with a running percentage; CmdEncrypt and CmdDecrypt are declared in
// app/Commands.h with the other handlers.
#pragma once

#include <string>

// Starts the desktop's opener ("xdg-open", found on PATH) for `path` and does not wait for it. The
// name is one argument of the program, never text for a shell, and is made absolute so that a name
// beginning with "-" is not taken for an option. false, with the reason in `error`, when the opener
// could not be started.
bool StartDesktopOpener(const std::string& path, std::string& error);
