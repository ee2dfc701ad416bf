// A read of the state over which system stores are read entry by entry, as they are used.
//
// A system store opened while a StoresRead lives lists its folder and reads no entry yet: a lookup
// by thumbprint, a delete or an add reads the entries it acts on, under the same hold of the
// state's locks as the listing (one snapshot), so a one-certificate command costs one certificate
// whatever the size of the store. A store opened with no StoresRead alive is read whole when it is
// opened.
//
// Once the StoresRead has ended, the first entry a store still needs has every entry not read yet
// read with it, under a read of its own, each only while its files are those the listing found (a
// file replaced since is left out rather than mixed in: the store is never partly of another state).
//
// A StoresRead must not span a suspended read, which lets the locks go for a change of this process.
// A question to a person lets them go too: taken back unchanged, the entries read later are still of
// the listing's state; after a change, they are not read (the read fails until it goes round again).
#pragma once

#include <cstdint>

#include "platform/state/stateread.h"

namespace platform::cert {

class StoresRead {
 public:
  // A read of its own, or one made within the read or begun change open in this process.
  StoresRead();
  // A read made within `within` (a change: its locks).
  explicit StoresRead(const platform::StateView& within);
  ~StoresRead();
  StoresRead(const StoresRead&) = delete;
  StoresRead& operator=(const StoresRead&) = delete;

  bool ok() const { return read_.ok(); }
  // As StateRead::Again(): what was read must be read again (the stores opened meanwhile with it).
  bool Again() { return read_.Again(); }
  const platform::StateView& view() const { return read_; }

 private:
  platform::StateRead read_;
  uint64_t id_;
};

// Runs `read(view)` under a StoresRead, again while a change ran meanwhile (the stores opened in
// one try must be closed before the next). False (errno set) when the state could not be read.
template <typename F>
bool ReadStores(F&& read) {
  StoresRead state;
  if (!state.ok()) return false;
  do {
    read(state.view());
  } while (state.Again());
  return state.ok();
}

// The outermost StoresRead alive (0: none): the stores opened now read their entries as used.
uint64_t OutermostStoresRead();
// Whether the StoresRead `id` is still alive (its locks held since the store was listed).
bool StoresReadAlive(uint64_t id);
// The locks of the StoresRead objects alive may have gone meanwhile (a change of this process ran
// with the read suspended): the stores they listed no longer count on them.
void StoresReadInterrupted();

}  // namespace platform::cert
