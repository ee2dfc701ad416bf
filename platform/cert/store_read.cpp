#include "platform/cert/store_read.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform::cert {

namespace {

// The StoresRead objects alive, oldest first, by their serial number (never reused).
struct Registry {
  std::mutex mutex;
  std::vector<uint64_t> alive;
  uint64_t next = 1;
};

Registry& Reads() {
  static Registry r;
  return r;
}

uint64_t Register() {
  Registry& r = Reads();
  std::lock_guard<std::mutex> g(r.mutex);
  r.alive.push_back(r.next);
  return r.next++;
}

}  // namespace

StoresRead::StoresRead() : id_(Register()) {}

void StoresReadInterrupted() {
  Registry& r = Reads();
  std::lock_guard<std::mutex> g(r.mutex);
  r.alive.clear();
}

StoresRead::StoresRead(const platform::StateView& within) : read_(within), id_(Register()) {}

StoresRead::~StoresRead() {
  Registry& r = Reads();
  std::lock_guard<std::mutex> g(r.mutex);
  r.alive.erase(std::remove(r.alive.begin(), r.alive.end(), id_), r.alive.end());
}

uint64_t OutermostStoresRead() {
  Registry& r = Reads();
  std::lock_guard<std::mutex> g(r.mutex);
  return r.alive.empty() ? 0 : r.alive.front();
}

bool StoresReadAlive(uint64_t id) {
  Registry& r = Reads();
  std::lock_guard<std::mutex> g(r.mutex);
  return id != 0 && std::find(r.alive.begin(), r.alive.end(), id) != r.alive.end();
}

}  // namespace platform::cert
