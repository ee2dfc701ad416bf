#include "platform/cert/store_read.h"

#include <atomic>

namespace platform::cert {

namespace {

// The StoresRead objects open in this process.
std::atomic<int> g_open{0};

}  // namespace

StoresRead::StoresRead() { ++g_open; }

StoresRead::StoresRead(const platform::StateView& within) : read_(within) { ++g_open; }

StoresRead::~StoresRead() { --g_open; }

bool StoresReadOpen() { return g_open.load() > 0; }

}  // namespace platform::cert
