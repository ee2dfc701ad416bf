// The context heap: an arena. Small blocks are carved from chunks that grow geometrically,
// large blocks get a C-heap allocation of their own; every block carries a header naming its
// heap, so a block can be checked and freed individually, and the whole heap goes at once when
// its last reference is released. Chunks of released heaps wait in a small per-thread cache for
// the next heap: decoding message after message then costs no trips to the C heap (and no
// fresh pages from the system) once the first has warmed it.
#include <cstdlib>
#include <cstring>

#include "asn1/runtime/rtsrc/rtcore.h"

namespace {

constexpr uint32_t kLiveSmall = 0x5a11b10cu;
constexpr uint32_t kLiveLarge = 0x1a49eb10u;
constexpr uint32_t kFreed = 0xdeadf4eeu;
constexpr uint32_t kHeapFromHook = 0x10000000u;
constexpr uint64_t kFirstChunk = 4096;
constexpr uint64_t kMaxChunk = 256 * 1024;
constexpr uint64_t kLargeBlock = 4096;   // blocks above this get their own allocation

struct BlockHdr {
  ASN1Heap* owner;
  uint32_t size;
  uint32_t state;
};
static_assert(sizeof(BlockHdr) % 8 == 0, "block payloads stay 8-aligned");

struct LargeBlock {
  LargeBlock* prev;
  LargeBlock* next;
  uint64_t bytes;      // the whole allocation, header included
  BlockHdr hdr;
};

struct Chunk {
  Chunk* next;
  uint64_t cap;
  uint64_t used;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(Chunk) % 8 == 0, "chunk data stays 8-aligned");

constexpr uint64_t Align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

constexpr uint64_t kCacheBytes = 8 * 1024 * 1024;   // chunks kept per thread, at most

// Chunks of released heaps, per thread. Once the thread's cache is gone (thread or process
// exit), chunks go straight back to the C heap.
thread_local bool tCacheGone = false;
struct ChunkCache {
  Chunk* head = nullptr;
  uint64_t bytes = 0;
  ~ChunkCache() {
    tCacheGone = true;
    while (head != nullptr) {
      Chunk* next = head->next;
      std::free(head);
      head = next;
    }
  }
  // A cached chunk of at least need bytes, preferring one of at least want; or null.
  Chunk* Take(uint64_t need, uint64_t want) {
    Chunk** fallback = nullptr;
    for (Chunk** p = &head; *p != nullptr; p = &(*p)->next) {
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
  bool Give(Chunk* c) {
    if (bytes + c->cap > kCacheBytes) return false;
    c->next = head;
    head = c;
    bytes += c->cap;
    return true;
  }
};
thread_local ChunkCache tCache;

// A C-heap allocation of at least bytes, from the cache when one fits; *got is its real size.
void* TakeMemory(uint64_t bytes, uint64_t* got) {
  Chunk* c = tCacheGone ? nullptr : tCache.Take(bytes - sizeof(Chunk), bytes - sizeof(Chunk));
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
  LargeBlock* large;   // most recent first
  uint32_t refCount;
  uint32_t flags;
  void* userData;
  uint32_t liveBlocks;
  uint32_t allocations;
  uint64_t reserved;
  uint64_t nextChunk;
};

namespace {

Chunk* NewChunk(ASN1Heap* h, uint64_t need) {
  uint64_t cap = h->nextChunk;
  while (cap < need) cap *= 2;
  Chunk* c = tCacheGone ? nullptr : tCache.Take(need, cap);
  if (c != nullptr) {
    c->used = 0;
    c->next = h->chunks;
    h->chunks = c;
    if (h->nextChunk < kMaxChunk) h->nextChunk *= 2;
    h->reserved += sizeof(Chunk) + c->cap;
    return c;
  }
  c = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + cap));
  if (c == nullptr) return nullptr;
  c->cap = cap;
  c->used = 0;
  c->next = h->chunks;
  h->chunks = c;
  if (h->nextChunk < kMaxChunk) h->nextChunk *= 2;
  ++h->allocations;
  h->reserved += sizeof(Chunk) + cap;
  return c;
}

void* AllocLarge(ASN1Heap* h, uint32_t size) {
  uint64_t bytes = 0;
  LargeBlock* l = static_cast<LargeBlock*>(TakeMemory(sizeof(LargeBlock) + uint64_t{size}, &bytes));
  if (l == nullptr) return nullptr;
  l->bytes = bytes;
  l->prev = nullptr;
  l->next = h->large;
  if (h->large != nullptr) h->large->prev = l;
  h->large = l;
  l->hdr.owner = h;
  l->hdr.size = size;
  l->hdr.state = kLiveLarge;
  ++h->liveBlocks;
  if (bytes == sizeof(LargeBlock) + uint64_t{size}) ++h->allocations;
  h->reserved += bytes;
  return &l->hdr + 1;
}

// Finds the live block at address p in heap h, by address range, never by reading memory the
// heap does not own. Sets the chunk or the large block it lives in.
BlockHdr* Find(ASN1Heap* h, const void* p, Chunk** chunkOut, LargeBlock** largeOut) {
  const uint8_t* q = static_cast<const uint8_t*>(p);
  for (Chunk* c = h->chunks; c != nullptr; c = c->next) {
    uint8_t* d = c->data();
    if (q >= d + sizeof(BlockHdr) && q <= d + c->used) {
      BlockHdr* b = reinterpret_cast<BlockHdr*>(const_cast<uint8_t*>(q)) - 1;
      if ((reinterpret_cast<uintptr_t>(b) & 7) != 0) return nullptr;
      if (b->owner != h || b->state != kLiveSmall) return nullptr;
      if (q + b->size > d + c->used) return nullptr;
      *chunkOut = c;
      return b;
    }
  }
  for (LargeBlock* l = h->large; l != nullptr; l = l->next) {
    if (static_cast<const void*>(&l->hdr + 1) == p) {
      if (l->hdr.state != kLiveLarge) return nullptr;
      *largeOut = l;
      return &l->hdr;
    }
  }
  return nullptr;
}

void DestroyHeap(ASN1Heap* h) {
  for (Chunk* c = h->chunks; c != nullptr;) {
    Chunk* next = c->next;
    if (tCacheGone || !tCache.Give(c)) std::free(c);
    c = next;
  }
  for (LargeBlock* l = h->large; l != nullptr;) {
    LargeBlock* next = l->next;
    GiveMemory(l, l->bytes);
    l = next;
  }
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
  *slot = h;
  return 0;
}

void* rtHeapAlloc(ASN1Heap** slot, uint32_t size) {
  if (slot == nullptr) return nullptr;
  if (*slot == nullptr && rtHeapCreate(slot, nullptr) != 0) return nullptr;
  ASN1Heap* h = *slot;
  uint64_t need = Align8(sizeof(BlockHdr) + uint64_t{size});
  if (need > kLargeBlock) return AllocLarge(h, size);
  Chunk* c = h->chunks;
  if (c == nullptr || c->cap - c->used < need) {
    c = NewChunk(h, need);
    if (c == nullptr) return nullptr;
  }
  BlockHdr* b = reinterpret_cast<BlockHdr*>(c->data() + c->used);
  c->used += need;
  b->owner = h;
  b->size = size;
  b->state = kLiveSmall;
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
    if (large->prev != nullptr) large->prev->next = large->next;
    else h->large = large->next;
    if (large->next != nullptr) large->next->prev = large->prev;
    h->reserved -= large->bytes;
    large->hdr.state = kFreed;
    GiveMemory(large, large->bytes);
    return;
  }
  b->state = kFreed;
  // The most recent block of the current chunk gives its room back.
  uint64_t span = Align8(sizeof(BlockHdr) + uint64_t{b->size});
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
