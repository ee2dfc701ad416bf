// A system store's index (a part of the unit store_folder.h declares): for each certificate of the
// folder, what a lookup by subject name or by the text of a name needs to know of it without
// opening it (the SHA-1 of its subject name, its subject's and issuer's text). It is written in the
// same change as the certificates it describes.
//
// The index is a cache of the folder, never a second truth. Every lookup but one by thumbprint lists
// the folder (the names alone), and the listing says which certificates there are: a certificate
// listed that the index has no row for (put in by hand, or by a release that keeps no index) is
// read, that file alone; a row whose name is not listed (taken out by hand) is passed over. When
// the listing is the one the head describes (its count and digest), the parts are read as a lookup
// needs them; otherwise every part is read at once, to know which names have rows. A search by the
// text of a name reads every part anyway: it takes no digest of the listing, and holds each row to
// the listing as its part is read, as for a listing the head does not describe. The next change
// of the store makes the index describe the folder again. A damaged index, or index files not the
// state's owner's, writable by others, or larger than the head's rows need, are not used (the
// certificates are read) and are made anew at the next change. A lookup that used the index still
// opens each certificate it names and checks it: the index only tells which certificates cannot
// match; what matches is decided on the certificate itself.
//
// On disk: "index" (a head: the number of its parts, the number of certificates, a digest of their
// thumbprints that one certificate more or less changes by one term, so that a change brings it
// along by its one certificate, and for each part the number of its rows and the SHA-1 of its file) and
// "index-XX", one part per value of the leading bits of the SHA-1 of the subject name, so that a
// change rewrites one small part and a lookup by subject reads one. The number of parts, a power
// of two from 1 to 256, follows the store's size (a few hundred rows a part), so that a search by
// the text of a name reads few files; a change that takes the store far enough past a size lays the
// index out anew, removing the parts of the old layout. A part is used only when it hashes to what
// the head says. A head of the first layout (always 256 parts, by the first byte, its number not
// written) and one of the second (its digest the SHA-1 of the sorted thumbprints) are read as such
// and written in the last form at the next change; a release that knows only an earlier one refuses
// the newer head by its magic, reads the store whole, and makes the index anew at its next change.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/cert/store_folder.h"
#include "platform/state/statechange.h"

namespace platform::cert {

// -1 when the index shows that `entry` of `s` cannot match `q`; 0 when the certificate decides.
// The index of a store read as used is read at the first such question and held to the listing the
// store took (s->certs): what it says depends only on which certificates the folder holds, so it
// may be read after the listing's read has ended.
int IndexSays(Store* s, const Entry& entry, const IndexQuery& q);
// What the index rules out of one walk over the certificates of a system store read as used, entry
// by entry in the list's order: the question is asked once, and each entry of the listing is told
// by one step along the certificates that may match. It answers as IndexSays does.
class IndexWalk {
 public:
  IndexWalk(Store* s, const IndexQuery& q);
  // Whether the index shows that certificate `i` of the store (s->certs[i]) cannot match.
  bool RulesOut(size_t i);

 private:
  Store* s_;
  const IndexQuery& q_;
  StoreIndex* index_ = nullptr;  // null: the index rules nothing out, or is asked entry by entry
  uint64_t asked_ = 0;           // the answer the walk steps along (StoreIndex::answer)
  size_t may_ = 0, unknown_ = 0;  // where the walk stands in the answer and the certificates without a row
  size_t last_ = 0;
  bool started_ = false;
};
// The certificate `sha1` of a store folder read from its file as a step of the change that writes
// the index: null when the file does not hold it, null with *failed set (the last error too) when
// it could not be read.
using ReadCertificate = std::function<Element*(const uint8_t sha1[20], bool* failed)>;
// Brings the index of the store folder `folder` up to date after the certificate `sha1` was written
// (`added`: the certificate) or removed (`removed`: the certificate, or null when its file did not
// hold it), as a step of `change`; `before`: the folder's certificates as this change listed them
// before the step (sorted). An index that did not describe the folder before keeps its rows of the
// certificates still there, and those without one are read through `read`; one that does not hold
// together is made anew from the certificates.
bool UpdateStoreIndex(platform::StateChange& change, const std::string& folder, const uint8_t sha1[20],
                      const Element* added, const Element* removed, std::vector<std::array<uint8_t, 20>> before,
                      const ReadCertificate& read);
// Reads `size` bytes as an index head and as an index part (the part's number and row count taken
// from its own bytes, its hash from the bytes themselves): what a damaged or hostile file holds is
// refused, never read past its end. 1 for a head, 2 for a part, 3 for both, 0 for neither. For the
// fuzz target.
int DecodeIndexBytes(const uint8_t* data, size_t size);

}  // namespace platform::cert
