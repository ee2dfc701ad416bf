// CSecureBuffer: the program's name for the platform's wiped buffer, so that PINs pass between the
// program and the platform in one type. Its bytes are overwritten with zeros before every release
// (destruction and assignment); copies are deep.
#pragma once

#include "platform/base/securebuffer.h"

using CSecureBuffer = platform::SecureBuffer;
using platform::SecureWipe;
