// The context heap: an arena. Small blocks are carved from chunks that grow geometrically,
// large blocks get a C-heap allocation of their own; every block carries an 8-byte header (size
// and a state word sealed with the heap's and the block's addresses), so a block can be checked
// and freed individually, and the whole heap goes at once when its last reference is released.
// The heap finds the owner of an address without reading memory it does not own: its chunks are
// kept sorted by address (a binary search), its large blocks in an address hash set, so checking
// or freeing a block costs O(log chunks), whatever the number of blocks. Chunks of released heaps wait in a small per-thread cache for
// the next heap: decoding message after message then costs no trips to the C heap (and no
// fresh pages from the system) once the first has warmed it.
// Under AddressSanitizer (sanitizer and fuzz builds) the heap lets the sanitizer see what it
// hands out: there is no chunk cache (released chunks go back to the C heap, which watches them),
// the unused part of every chunk and every freed block are poisoned, and a poisoned gap follows
// each block, so a read after the heap or the block is gone, or past a block's end, is reported.
// Every heap has a budget (ASN1_DEFAULT_HEAP_LIMIT unless set otherwise): the bytes it holds from
// the C heap (header, chunks, large blocks) never go beyond it; an allocation that would is
// refused like any out-of-memory, so a hostile message cannot make one decode take unbounded
// memory however much its values expand.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "asn1/runtime/rtsrc/rtcore.h"

#ifdef ASN1_HEAP_WATCHED
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr uint64_t kGap = ASN1_HEAP_GAP;   // poisoned bytes behind every small block
#ifdef ASN1_HEAP_WATCHED
constexpr bool kWatched = true;
inline void Poison(const void* p, uint64_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
inline void Unpoison(const void* p, uint64_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
// True when any of the n bytes at p is poisoned.
inline bool IsPoisoned(const void* p, uint64_t n) {
  return __asan_region_is_poisoned(const_cast<void*>(p), n) != nullptr;
}
#else
constexpr bool kWatched = false;
inline void Poison(const void*, uint64_t) {}
inline void Unpoison(const void*, uint64_t) {}
inline bool IsPoisoned(const void*, uint64_t) { return false; }
#endif

constexpr uint32_t kLiveSmall = 0x5a11b10cu;
constexpr uint32_t kLiveLarge = 0x1a49eb10u;
constexpr uint32_t kFreed = 0xdeadf4eeu;
constexpr uint32_t kHeapFromHook = 0x10000000u;
constexpr uint64_t kFirstChunk = 4096;
constexpr uint64_t kMaxChunk = 256 * 1024;
constexpr uint64_t kLargeBlock = 4096;   // blocks above this get their own allocation

struct BlockHdr {
  uint32_t size;
  uint32_t state;   // kLiveSmall / kLiveLarge sealed by Seal(), or kFreed
};
static_assert(sizeof(BlockHdr) == 8, "block payloads stay 8-aligned");

struct LargeBlock {
  uint64_t bytes;      // the whole allocation, header included
  BlockHdr hdr;
};
static_assert(sizeof(LargeBlock) % 8 == 0, "large payloads stay 8-aligned");

struct Chunk {
  Chunk* next;
  uint64_t cap;
  uint64_t used;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(Chunk) % 8 == 0, "chunk data stays 8-aligned");

constexpr uint64_t Align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// Chunk room a small block of size bytes takes: its header, its payload and the gap behind.
constexpr uint64_t Span(uint64_t size) { return Align8(sizeof(BlockHdr) + size) + kGap; }

// Chunks kept per thread, at most; none where the sanitizer must see released memory.
constexpr uint64_t kCacheBytes = kWatched ? 0 : 8 * 1024 * 1024;

// Chunks of released heaps, per thread. The cache is plain data (no destructor of its own): a
// thread-local object with a destructor is registered with the C library at its first use in each
// thread, and that registration allocates and ends the process when memory has run out. The
// chunks a thread keeps are freed instead by a thread-specific key's destructor as the thread
// ends, set when the cache first keeps a chunk; where it cannot be set the cache keeps nothing.
// Once the thread's cache is gone (thread exit), chunks go straight back to the C heap; at process
// exit the main thread's go with the process.
thread_local bool tCacheGone = false;
struct ChunkCache {
  Chunk* head;
  uint64_t bytes;
  bool registered;  // the key holds this cache: its chunks are freed as the thread ends
  // A cached chunk of at least need bytes and at most most, preferring one of at least want;
  // or null.
  Chunk* Take(uint64_t need, uint64_t want, uint64_t most) {
    Chunk** fallback = nullptr;
    for (Chunk** p = &head; *p != nullptr; p = &(*p)->next) {
      if ((*p)->cap > most) continue;
      if ((*p)->cap >= want) return Unlink(p);
      if (fallback == nullptr && (*p)->cap >= need) fallback = p;
    }
    return fallback != nullptr ? Unlink(fallback) : nullptr;
  }
  Chunk* Unlink(Chunk** p) {
    Chunk* c = *p;
    *p = c->next;
    bytes -= c->cap;
    return c;
  }
  // Keeps c when there is room; false when the caller must free it.
  bool Give(Chunk* c);
  // Frees every chunk kept; the cache keeps none from then on.
  void Drop() {
    tCacheGone = true;
    while (head != nullptr) {
      Chunk* next = head->next;
      std::free(head);
      head = next;
    }
    bytes = 0;
  }
};
static_assert(std::is_trivially_destructible_v<ChunkCache>, "no destructor to register per thread");
thread_local ChunkCache tCache{};

void DropCache(void* cache) { static_cast<ChunkCache*>(cache)->Drop(); }

// The key whose destructor drops a thread's cache; false when none could be made.
bool CacheKey(pthread_key_t* key) {
  static pthread_key_t made;
  static bool ok = false;
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] { ok = pthread_key_create(&made, DropCache) == 0; });
  *key = made;
  return ok;
}

bool ChunkCache::Give(Chunk* c) {
  if (bytes + c->cap > kCacheBytes) return false;
  if (!registered) {
    pthread_key_t key;
    if (!CacheKey(&key) || pthread_setspecific(key, this) != 0) return false;
    registered = true;
  }
  c->next = head;
  head = c;
  bytes += c->cap;
  return true;
}

// A C-heap allocation of at least bytes (and at most most), from the cache when one fits; *got
// is its real size.
void* TakeMemory(uint64_t bytes, uint64_t most, uint64_t* got) {
  Chunk* c = tCacheGone ? nullptr
                        : tCache.Take(bytes - sizeof(Chunk), bytes - sizeof(Chunk), most - sizeof(Chunk));
  if (c != nullptr) {
    *got = sizeof(Chunk) + c->cap;
    return c;
  }
  *got = bytes;
  return std::malloc(bytes);
}

// Returns an allocation of the given size to the cache, or to the C heap when it is full.
void GiveMemory(void* p, uint64_t bytes) {
  Chunk* c = static_cast<Chunk*>(p);
  c->cap = bytes - sizeof(Chunk);
  if (tCacheGone || !tCache.Give(c)) std::free(p);
}

}  // namespace

struct ASN1Heap {
  Chunk* chunks;       // current chunk first
  uint32_t refCount;
  uint32_t flags;
  void* userData;
  uint32_t liveBlocks;
  uint32_t allocations;
  uint64_t reserved;
  uint64_t nextChunk;
  Chunk** sorted;        // the chunks by address
  uint32_t nSorted;
  uint32_t sortedCap;
  LargeBlock** large;    // open-addressing set of the live large blocks (null: empty slot)
  uint32_t nLarge;
  uint32_t largeCap;     // a power of two, or 0
  uint64_t limit;        // most bytes reserved may reach; 0: no limit
};

namespace {

// The live state of a block, tied to its heap and its address: a pointer into the middle of a
// block (whose bytes the caller may have chosen) passes for a block start only by chance.
inline uint32_t Seal(uint32_t live, const ASN1Heap* h, const void* hdr) {
  uint64_t x = (reinterpret_cast<uintptr_t>(h) ^ (reinterpret_cast<uintptr_t>(hdr) << 16)) *
               0x9e3779b97f4a7c15ull;
  return live ^ static_cast<uint32_t>(x >> 32);
}

// ---- Chunk index --------------------------------------------------------------------------

// Position of the last chunk starting at or below q in the sorted index, or -1.
int64_t ChunkBelow(const ASN1Heap* h, uintptr_t q) {
  int64_t lo = 0, hi = static_cast<int64_t>(h->nSorted) - 1, found = -1;
  while (lo <= hi) {
    int64_t mid = (lo + hi) / 2;
    if (reinterpret_cast<uintptr_t>(h->sorted[mid]) <= q) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

bool IndexChunk(ASN1Heap* h, Chunk* c) {
  if (h->nSorted == h->sortedCap) {
    uint32_t cap = h->sortedCap == 0 ? 16 : h->sortedCap * 2;
    auto* grown = static_cast<Chunk**>(std::realloc(h->sorted, sizeof(Chunk*) * cap));
    if (grown == nullptr) return false;
    h->sorted = grown;
    h->sortedCap = cap;
  }
  uint32_t at = static_cast<uint32_t>(ChunkBelow(h, reinterpret_cast<uintptr_t>(c)) + 1);
  std::memmove(h->sorted + at + 1, h->sorted + at, sizeof(Chunk*) * (h->nSorted - at));
  h->sorted[at] = c;
  ++h->nSorted;
  return true;
}

// ---- Large-block set ----------------------------------------------------------------------

inline uint32_t LargeSlot(const ASN1Heap* h, const LargeBlock* l) {
  uint64_t x = (reinterpret_cast<uintptr_t>(l) >> 4) * 0x9e3779b97f4a7c15ull;
  return static_cast<uint32_t>(x >> 32) & (h->largeCap - 1);
}

// The set's slot holding l, or -1. Only compares addresses.
int64_t LargeFind(const ASN1Heap* h, const LargeBlock* l) {
  if (h->nLarge == 0) return -1;
  for (uint32_t i = LargeSlot(h, l);; i = (i + 1) & (h->largeCap - 1)) {
    if (h->large[i] == l) return i;
    if (h->large[i] == nullptr) return -1;
  }
}

void LargeInsertUnchecked(ASN1Heap* h, LargeBlock* l) {
  uint32_t i = LargeSlot(h, l);
  while (h->large[i] != nullptr) i = (i + 1) & (h->largeCap - 1);
  h->large[i] = l;
  ++h->nLarge;
}

bool LargeInsert(ASN1Heap* h, LargeBlock* l) {
  if (uint64_t{h->nLarge + 1} * 4 > uint64_t{h->largeCap} * 3) {   // keep the load below 3/4
    uint32_t cap = h->largeCap == 0 ? 16 : h->largeCap * 2;
    auto* fresh = static_cast<LargeBlock**>(std::calloc(cap, sizeof(LargeBlock*)));
    if (fresh == nullptr) return false;
    LargeBlock** old = h->large;
    uint32_t oldCap = h->largeCap;
    h->large = fresh;
    h->largeCap = cap;
    h->nLarge = 0;
    for (uint32_t i = 0; i < oldCap; ++i) {
      if (old[i] != nullptr) LargeInsertUnchecked(h, old[i]);
    }
    std::free(old);
  }
  LargeInsertUnchecked(h, l);
  return true;
}

// Removes slot i, moving later members of its probe run back so that no lookup misses them.
void LargeErase(ASN1Heap* h, uint32_t i) {
  const uint32_t mask = h->largeCap - 1;
  h->large[i] = nullptr;
  --h->nLarge;
  for (uint32_t j = (i + 1) & mask; h->large[j] != nullptr; j = (j + 1) & mask) {
    uint32_t home = LargeSlot(h, h->large[j]);
    // j's entry may fill the hole at i unless its home lies cyclically in (i, j].
    bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!stays) {
      h->large[i] = h->large[j];
      h->large[j] = nullptr;
      i = j;
    }
  }
}

// Bytes the heap may still take from the C heap under its limit.
uint64_t Room(const ASN1Heap* h) {
  if (h->limit == 0) return UINT64_MAX;
  return h->reserved < h->limit ? h->limit - h->reserved : 0;
}

Chunk* NewChunk(ASN1Heap* h, uint64_t need) {
  const uint64_t room = Room(h);
  if (room < sizeof(Chunk) + need) return nullptr;
  uint64_t cap = h->nextChunk;
  while (cap < need) cap *= 2;
  // Near the limit a smaller chunk uses up what is left.
  if (cap > room - sizeof(Chunk)) cap = (room - sizeof(Chunk)) & ~uint64_t{7};
  Chunk* c = tCacheGone ? nullptr : tCache.Take(need, cap, room - sizeof(Chunk));
  bool fresh = c == nullptr;
  if (fresh) {
    c = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + cap));
    if (c == nullptr) return nullptr;
    c->cap = cap;
  }
  Poison(c->data(), c->cap);
  if (!IndexChunk(h, c)) {
    Unpoison(c->data(), c->cap);
    if (tCacheGone || !tCache.Give(c)) std::free(c);
    return nullptr;
  }
  c->used = 0;
  c->next = h->chunks;
  h->chunks = c;
  if (h->nextChunk < kMaxChunk) h->nextChunk *= 2;
  if (fresh) ++h->allocations;
  h->reserved += sizeof(Chunk) + c->cap;
  return c;
}

void* AllocLarge(ASN1Heap* h, uint32_t size) {
  const uint64_t room = Room(h);
  if (room < sizeof(LargeBlock) + uint64_t{size}) return nullptr;
  uint64_t bytes = 0;
  LargeBlock* l = static_cast<LargeBlock*>(TakeMemory(sizeof(LargeBlock) + uint64_t{size}, room, &bytes));
  if (l == nullptr) return nullptr;
  if (!LargeInsert(h, l)) {
    GiveMemory(l, bytes);
    return nullptr;
  }
  l->bytes = bytes;
  l->hdr.size = size;
  l->hdr.state = Seal(kLiveLarge, h, &l->hdr);
  ++h->liveBlocks;
  if (bytes == sizeof(LargeBlock) + uint64_t{size}) ++h->allocations;
  h->reserved += bytes;
  return &l->hdr + 1;
}

// Finds the live block at address p in heap h, by address (the chunk index, the large-block
// set), never by reading memory the heap does not own. Sets the chunk or the large block it
// lives in.
BlockHdr* Find(ASN1Heap* h, const void* p, Chunk** chunkOut, LargeBlock** largeOut) {
  const uintptr_t q = reinterpret_cast<uintptr_t>(p);
  if ((q & 7) != 0 || q < sizeof(LargeBlock)) return nullptr;
  const auto* l = reinterpret_cast<const LargeBlock*>(q - sizeof(LargeBlock));
  if (LargeFind(h, l) >= 0) {
    auto* large = const_cast<LargeBlock*>(l);
    if (large->hdr.state != Seal(kLiveLarge, h, &large->hdr)) return nullptr;
    *largeOut = large;
    return &large->hdr;
  }
  int64_t at = ChunkBelow(h, q);
  if (at < 0) return nullptr;
  Chunk* c = h->sorted[at];
  const uintptr_t d = reinterpret_cast<uintptr_t>(c->data());
  if (q < d + sizeof(BlockHdr) || q > d + c->used) return nullptr;
  auto* b = reinterpret_cast<BlockHdr*>(q) - 1;
  if (IsPoisoned(b, sizeof(BlockHdr))) return nullptr;   // freed, a gap or unused room: no block

  if (b->state != Seal(kLiveSmall, h, b)) return nullptr;
  if (q + b->size > d + c->used) return nullptr;
  *chunkOut = c;
  return b;
}

void DestroyHeap(ASN1Heap* h) {
  for (Chunk* c = h->chunks; c != nullptr;) {
    Chunk* next = c->next;
    Unpoison(c->data(), c->cap);
    if (tCacheGone || !tCache.Give(c)) std::free(c);
    c = next;
  }
  for (uint32_t i = 0; i < h->largeCap; ++i) {
    if (h->large[i] != nullptr) GiveMemory(h->large[i], h->large[i]->bytes);
  }
  std::free(h->large);
  std::free(h->sorted);
  std::free(h);
}

}  // namespace

int rtHeapCreate(ASN1Heap** slot, void* userData) {
  if (slot == nullptr) return ASN_E_INV_PARAM;
  ASN1Heap* h = static_cast<ASN1Heap*>(std::calloc(1, sizeof(ASN1Heap)));
  if (h == nullptr) return ASN_E_NO_MEM;
  h->refCount = 1;
  h->flags = kHeapFromHook;
  h->userData = userData;
  h->nextChunk = kFirstChunk;
  h->allocations = 1;
  h->reserved = sizeof(ASN1Heap);
  h->limit = ASN1_DEFAULT_HEAP_LIMIT;
  *slot = h;
  return 0;
}

int rtHeapSetLimit(ASN1Heap** slot, uint64_t bytes) {
  if (slot == nullptr) return ASN_E_INV_PARAM;
  if (*slot == nullptr) {
    int stat = rtHeapCreate(slot, nullptr);
    if (stat != 0) return stat;
  }
  (*slot)->limit = bytes;
  return 0;
}

uint64_t rtHeapGetLimit(ASN1Heap** slot) {
  return slot != nullptr && *slot != nullptr ? (*slot)->limit : ASN1_DEFAULT_HEAP_LIMIT;
}

int rtSetHeapLimit(ASN1RunContext* ctxt, uint64_t bytes) {
  if (!rtContextIsValid(ctxt)) return ASN_E_NOT_INIT;
  return rtHeapSetLimit(&ctxt->dataHeap, bytes);
}

uint64_t rtGetHeapLimit(ASN1RunContext* ctxt) {
  return rtContextIsValid(ctxt) ? rtHeapGetLimit(&ctxt->dataHeap) : ASN1_DEFAULT_HEAP_LIMIT;
}

void* rtHeapAlloc(ASN1Heap** slot, uint32_t size) {
  if (slot == nullptr) return nullptr;
  if (*slot == nullptr && rtHeapCreate(slot, nullptr) != 0) return nullptr;
  ASN1Heap* h = *slot;
  if (Align8(sizeof(BlockHdr) + uint64_t{size}) > kLargeBlock) return AllocLarge(h, size);
  const uint64_t need = Span(size);
  Chunk* c = h->chunks;
  if (c == nullptr || c->cap - c->used < need) {
    c = NewChunk(h, need);
    if (c == nullptr) return nullptr;
  }
  BlockHdr* b = reinterpret_cast<BlockHdr*>(c->data() + c->used);
  c->used += need;
  Unpoison(b, sizeof(BlockHdr) + uint64_t{size});
  b->size = size;
  b->state = Seal(kLiveSmall, h, b);
  ++h->liveBlocks;
  return b + 1;
}

void* rtHeapAllocZero(ASN1Heap** slot, uint32_t size) {
  void* p = rtHeapAlloc(slot, size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void* rtxMemAllocArray(ASN1RunContext* ctxt, uint32_t count, uint32_t elemSize) {
  uint64_t bytes = uint64_t{count} * elemSize;
  if (ctxt == nullptr || bytes > UINT32_MAX) return nullptr;
  return rtHeapAllocZero(&ctxt->dataHeap, static_cast<uint32_t>(bytes));
}

void rtHeapFree(ASN1Heap** slot, void* block) {
  if (slot == nullptr || *slot == nullptr || block == nullptr) return;
  ASN1Heap* h = *slot;
  Chunk* chunk = nullptr;
  LargeBlock* large = nullptr;
  BlockHdr* b = Find(h, block, &chunk, &large);
  if (b == nullptr) return;
  --h->liveBlocks;
  if (large != nullptr) {
    LargeErase(h, static_cast<uint32_t>(LargeFind(h, large)));
    h->reserved -= large->bytes;
    large->hdr.state = kFreed;
    GiveMemory(large, large->bytes);
    return;
  }
  b->state = kFreed;
  const uint64_t span = Span(b->size);
  Poison(b, span);
  // The most recent block of the current chunk gives its room back.
  if (chunk == h->chunks && reinterpret_cast<uint8_t*>(b) + span == chunk->data() + chunk->used) {
    chunk->used -= span;
  }
}

void* rtHeapRealloc(ASN1Heap** slot, void* block, uint32_t size) {
  if (slot == nullptr || *slot == nullptr) return nullptr;
  uint32_t oldSize = 0;
  if (block != nullptr) {
    Chunk* chunk = nullptr;
    LargeBlock* large = nullptr;
    BlockHdr* b = Find(*slot, block, &chunk, &large);
    if (b != nullptr) oldSize = b->size;
  }
  void* fresh = rtHeapAlloc(slot, size);
  if (fresh == nullptr) return nullptr;
  if (oldSize > 0) std::memcpy(fresh, block, oldSize < size ? oldSize : size);
  if (block != nullptr) rtHeapFree(slot, block);
  return fresh;
}

bool rtHeapCheckPtr(ASN1Heap** slot, const void* block) {
  if (slot == nullptr || *slot == nullptr || block == nullptr) return false;
  Chunk* chunk = nullptr;
  LargeBlock* large = nullptr;
  return Find(*slot, block, &chunk, &large) != nullptr;
}

uint32_t rtHeapBlockSize(ASN1Heap** slot, const void* block) {
  if (slot == nullptr || *slot == nullptr || block == nullptr) return 0;
  Chunk* chunk = nullptr;
  LargeBlock* large = nullptr;
  const BlockHdr* b = Find(*slot, block, &chunk, &large);
  return b != nullptr ? b->size : 0;
}

bool rtHeapCheckPtr(ASN1Heap** slot) { return slot != nullptr && *slot != nullptr; }

void rtHeapAddRef(ASN1Heap** slot) {
  if (slot != nullptr && *slot != nullptr) ++(*slot)->refCount;
}

void rtHeapRelease(ASN1Heap** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  ASN1Heap* h = *slot;
  if (h->refCount > 0) --h->refCount;
  if (h->refCount == 0) {
    DestroyHeap(h);
    *slot = nullptr;
  }
}

void rtHeapShare(ASN1Heap** slot, ASN1Heap** other) {
  if (slot == nullptr || other == nullptr || *slot == *other) return;
  rtHeapRelease(slot);
  *slot = *other;
  rtHeapAddRef(slot);
}

void rtContextShareHeap(ASN1RunContext* ctxt, ASN1RunContext* other) {
  if (ctxt == nullptr || other == nullptr) return;
  rtHeapShare(&ctxt->dataHeap, &other->dataHeap);
}

bool rtHeapGetStats(ASN1Heap** slot, ASN1HeapStats* stats) {
  if (slot == nullptr || *slot == nullptr || stats == nullptr) return false;
  stats->liveBlocks = (*slot)->liveBlocks;
  stats->chunks = (*slot)->allocations;
  stats->bytesReserved = (*slot)->reserved;
  return true;
}
