// What contexts ask of the store that lists them: callers' references (a store stays alive while
// contexts of it are held), whether it may be changed, and writing an element's properties
// through to its files.
#pragma once

#include "platform/cert/element.h"
#include "platform/state/statechange.h"

namespace platform::cert {

// A caller's reference on a context; the store that lists it counts it too.
void AddCallerRef(Element* e);
// Drops a caller's reference: the last one frees the element, and a closed store whose last
// context goes is freed with it.
void ReleaseCallerRef(Element* e);
// The store behind a handle; null with ERROR_INVALID_HANDLE when it is not one.
Store* StoreOf(HCERTSTORE h);
// True when the element is listed in a store opened read-only.
bool InReadOnlyStore(const Element* e);
// Persists the element's properties when it belongs to a system store, as part of `change` (at
// once, on their own, when null).
bool PersistProperties(platform::StateChange& change, Element* e);
// Whether the properties of `e` are kept in the state (a certificate listed in a system store):
// only then does PersistProperties write, and need a begun change.
bool PropertiesPersist(const Element* e);

}  // namespace platform::cert
