// Enrollment commands' shared pieces used by the front end: the choice of a key container.
#pragma once

#include "core/Msgs.h"
#include "platform/base/types.h"

// Lists the key containers of the provider (type, name or null for the type's default provider,
// flags 0 or CRYPT_MACHINE_KEYSET), numbered from 1, and lets the user pick one. 0 with *container
// set to a new[] copy of the chosen name (the caller deletes it); otherwise a reported code:
// 0x200002BD without containers, 0x20000064, the provider's last error, or ReadChoiceNumber's code.
ErrorCode ChooseKeyContainer(DWORD provType, const char* provName, DWORD flags, char** container);
