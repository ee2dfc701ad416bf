// The two folders that hold the program's persistent state (registry hive, certificate stores,
// key containers): the user's and the machine's. Tests point both at temporary folders.
#pragma once

#include <string>

namespace platform {

// $SIGMORA_HOME, else $XDG_DATA_HOME/sigmora, else ~/.local/share/sigmora.
std::string UserHome();
// $SIGMORA_MACHINE_HOME, else /var/lib/sigmora.
std::string MachineHome();
// The user's (machine == false) or the machine's folder.
inline std::string StateHome(bool machine) { return machine ? MachineHome() : UserHome(); }

// Creates the folder and its parents (mode 0700 for new folders); true when it exists afterwards.
bool MakeFolders(const std::string& path);

}  // namespace platform
