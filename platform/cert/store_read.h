// A read of the state over which system stores are read entry by entry, as they are used.
//
// A system store opened while a StoresRead is open lists its folder and reads no entry yet, and
// notes the snapshot of the read it was listed under (StateView::Snapshot): a lookup by thumbprint,
// a delete or an add reads the entries it acts on while the read made then is of that same snapshot
// (the locks held without a break since the listing, no change run), so a one-certificate command
// costs one certificate whatever the size of the store. A store opened with no StoresRead open is
// read whole when it is opened.
//
// Once the snapshot has gone (the read ended; its locks let go for a change of this process; a change
// ran while a person was asked), the first entry a store still needs has every entry not read yet
// read with it, under a read of its own, each only while its files are those the listing found (a
// file replaced since is left out rather than mixed in: the store is never partly of another state).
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

// Whether a StoresRead is open in this process: a store opened now reads its entries as they are
// used.
bool StoresReadOpen();

}  // namespace platform::cert
