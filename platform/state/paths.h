// The two folders that hold the program's persistent state (registry hive, certificate stores,
// key containers): the user's and the machine's. Tests point both at temporary folders.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct SettingRefusal;

// $SIGMORA_HOME, else $XDG_DATA_HOME/sigmora (when absolute), else ~/.local/share/sigmora.
std::string UserHome();
// $SIGMORA_MACHINE_HOME, else /var/lib/sigmora.
std::string MachineHome();
// The user's (machine == false) or the machine's folder.
inline std::string StateHome(bool machine) { return machine ? MachineHome() : UserHome(); }

// The variables that place the two folders, checked before any state is read: false, with the
// line that refuses it, for a relative or empty SIGMORA_MACHINE_HOME or SIGMORA_HOME, or a relative
// or empty HOME where the user's folder is taken from it.
bool StateHomeSettings(SettingRefusal* refusal);

// How many milliseconds a run waits for a state folder's lock another run holds
// ($SIGMORA_STATE_LOCK_WAIT_MS, 0 to 120000): false, with the line that refuses it, for any other
// value; *ms is left as it is when the variable is unset or refused.
bool StateLockWaitSetting(uint32_t* ms, SettingRefusal* refusal);

// Creates the folder and its parents (mode 0700 for new folders); true when it exists afterwards.
bool MakeFolders(const std::string& path);

}  // namespace platform
