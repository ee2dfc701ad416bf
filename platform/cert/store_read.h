// A read of the state over which system stores are read entry by entry, as they are used.
//
// A system store opened while a StoresRead is open neither lists its folder nor reads an entry yet:
// it notes the snapshot of the read it was opened under (StateView::Snapshot). A lookup by thumbprint reads that certificate's files alone while the read made then is of
// that same snapshot (the locks held without a break since the open, no change run); any other use
// of the store's lists (an enumeration, a search by name, an add, a save) lists the folder first,
// under that snapshot while it holds, and reads the entries it acts on as it goes. So a
// one-certificate command costs one certificate whatever the size of the store, and no listing. A
// store opened with no StoresRead open is read whole when it is opened.
//
// Once the snapshot has gone (the read ended; its locks let go for a change of this process; a change
// ran while a person was asked), a listing not taken yet is made under a read of its own, and the
// entries a store still needs are read under a read of their own, each as its files are then: the
// store is the folder at its first use that needs the listing, not as it stood at the open (what a
// change or a hand put in or took out meanwhile counts), and every entry is of a state the program
// left whole. Nothing is judged by a file's time: a listing cannot tell which files came in after
// the open by their times on a file system of whole-second times, nor under a clock set back.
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
