// The BER decoding primitives side by side with OpenSSL's own on the same bytes: large arrays
// of encoded values decoded one after the other ("ours": the run-time's xd_ functions on one
// context per batch, everything freed with it; "peer": OpenSSL's d2i_ functions reusing one
// object). BM_DecodeSequenceOf compares decoding and freeing thousands of small parts and
// reports the C-heap allocations per kilobyte of input as the counter mallocs_per_KB.
// BM_GatherSingleBytes and BM_FreeBlockByBlock measure the growing byte buffer and freeing
// heap blocks one by one.
#include <benchmark/benchmark.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "asn1/runtime/asn1rt.h"

// Counting the C-heap allocations of a measured section: the executable's malloc stands in
// front of the C library's.
extern "C" void* __libc_malloc(size_t);
// The replacements below must forward to these glibc entry points: a call to malloc from inside
// them would come straight back to the replacement.
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// Constant-initialized, so allocations made before main already find it false. It is a plain flag,
// which suits benchmarks that allocate on one thread.
static bool g_counting = false;
// Counts since the last reset; the measuring benchmarks add it to a total and set it to zero after
// each round.
static uint64_t g_mallocs = 0;
// Calls from OpenSSL and from operator new pass through here too, so both sides are counted alike.
// free needs no replacement, because the blocks are glibc's own.
extern "C" void* malloc(size_t n) {
  if (g_counting) ++g_mallocs;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  if (g_counting) ++g_mallocs;
  return __libc_calloc(n, m);
}
// Each call counts as one allocation, even when the block grows in place.
extern "C" void* realloc(void* p, size_t n) {
  if (g_counting) ++g_mallocs;
  return __libc_realloc(p, n);
}

namespace {

using Bytes = std::vector<uint8_t>;
// Every list of single values below holds exactly this many, so the loops count values and do not
// test for the end of the data.
constexpr int kValues = 4096;

// Writes one tag-length-value with the shortest length form: 20 octets give length 14 hex, 200
// give 81 C8, 300 give 82 01 2C. The tag is a single octet and contents must stay below 65536
// octets, as no longer form is written.
void Append(Bytes& out, uint8_t tag, const Bytes& contents) {
  out.push_back(tag);
  size_t n = contents.size();
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), contents.begin(), contents.end());
}

// The caller seeds the generator with a constant, and the standard fixes the output of mt19937, so
// every run decodes the same octets.
Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// kValues INTEGERs of 1 to 4 octets.
const Bytes& Integers() {
  static Bytes all = [] {
    std::mt19937 rng(1);
    Bytes out;
    for (int i = 0; i < kValues; ++i) {
      // A shift by 0 to 30 places spreads the magnitudes, so that all lengths occur: shifted by
      // 24, for example, a value lies in -128..127 and takes one octet.
      int32_t v = static_cast<int32_t>(rng()) >> (rng() % 31);
      Bytes c;
      // Four big-endian octets first; the loop after it drops leading ones that only repeat the
      // sign, as INTEGER requires. 200 goes from 00 00 00 C8 to 00 C8, where the zero must stay or
      // the value would turn negative; -1 shrinks to FF.
      for (int k = 3; k >= 0; --k) c.push_back(static_cast<uint8_t>(v >> (8 * k)));
      while (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) c.erase(c.begin());
      Append(out, 0x02, c);
    }
    return out;
  }();
  return all;
}

// kValues certificate serial numbers of 16 to 20 octets.
const Bytes& Serials() {
  static Bytes all = [] {
    std::mt19937 rng(2);
    Bytes out;
    for (int i = 0; i < kValues; ++i) {
      Bytes c = RandomBytes(rng, 16 + rng() % 5);
      // A clear top bit makes the number positive. The next line replaces a leading zero octet,
      // which could otherwise be a redundant one that a strict decoder rejects.
      c[0] &= 0x7F;
      if (c[0] == 0) c[0] = 1;
      Append(out, 0x02, c);
    }
    return out;
  }();
  return all;
}

const Bytes& Oids() {
  static Bytes all = [] {
    const std::vector<Bytes> samples = {
        {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01},                    // rsaEncryption
        {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01},                    // sha256
        {0x55, 0x1D, 0x0F},                                                        // keyUsage
        {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x2F},        // signingCertificateV2
        {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01},                          // GOST 2012 256
        {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01},                          // id-ad-ocsp
    };
    Bytes out;
    // Cycling through the six samples mixes content lengths from 3 to 11 octets, so neighbouring
    // values differ in length and arc count.
    for (int i = 0; i < kValues; ++i) Append(out, 0x06, samples[i % samples.size()]);
    return out;
  }();
  return all;
}

const Bytes& OctetStrings() {
  static Bytes all = [] {
    std::mt19937 rng(3);
    Bytes out;
    // Lengths run from 20 to 64 octets, so every value has a two-octet header.
    for (int i = 0; i < kValues; ++i) Append(out, 0x04, RandomBytes(rng, 20 + rng() % 45));
    return out;
  }();
  return all;
}

const Bytes& BitStrings() {
  static Bytes all = [] {
    std::mt19937 rng(4);
    Bytes out;
    for (int i = 0; i < kValues; ++i) {
      // The first content octet is the number of unused bits. Set to 0 below, it says that all of
      // the 8 to 71 data octets count in full.
      Bytes c = RandomBytes(rng, 1 + 8 + rng() % 64);
      c[0] = 0;
      Append(out, 0x03, c);
    }
    return out;
  }();
  return all;
}

// Times of 2000..2049 in seconds and Z: GeneralizedTime (tag 24) with the century, or UTCTime
// (tag 23) without it.
Bytes TimeValues(uint8_t tag) {
  std::mt19937 rng(5);
  Bytes out;
  for (int i = 0; i < kValues; ++i) {
    // Every field stays in its valid range, and days stop at 28 so that any month will do,
    // February included. Tag 0x18 gives 15 characters, as in 20310417093005Z, and tag 0x17 the
    // same without the leading 20.
    auto r = [&rng](unsigned m) { return static_cast<unsigned>(rng() % m); };
    char text[32];
    std::snprintf(text, sizeof text, "%s%02u%02u%02u%02u%02u%02uZ", tag == 0x18 ? "20" : "", r(50), 1 + r(12),
                  1 + r(28), r(24), r(60), r(60));
    Append(out, tag, Bytes(text, text + std::strlen(text)));
  }
  return out;
}
const Bytes& Times() {
  static Bytes all = TimeValues(0x18);
  return all;
}
const Bytes& UtcTimes() {
  static Bytes all = TimeValues(0x17);
  return all;
}

// Runs decodeOne over every value of data with one fresh context per batch.
template <class F>
void Ours(benchmark::State& state, const Bytes& data, F decodeOne) {
  // Setting up and freeing the context is part of the measured time, spread over the kValues
  // values of a batch. decodeOne returns 0 on success and must leave the context at the start of
  // the next value.
  for (auto _ : state) {
    ASN1RunContext c;
    rtContextInitDefault(&c, nullptr);
    rtContextSetBuffer(&c, data.data(), static_cast<uint32_t>(data.size()));
    for (int i = 0; i < kValues; ++i) {
      if (decodeOne(&c) != 0) {
        // The error is recorded and the batch abandoned, but control still reaches rtContextFree
        // below.
        state.SkipWithError("decode failed");
        break;
      }
    }
    rtContextFree(&c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}

// obj starts out null, so the first call allocates it; later calls receive the same pointer to
// fill again, and one release ends the batch. left shrinks by as much as p moved, so d2i is always
// told the true number of octets remaining.
template <class T, class D2i, class Free>
void Peer(benchmark::State& state, const Bytes& data, D2i d2i, Free release) {
  for (auto _ : state) {
    T* obj = nullptr;
    const unsigned char* p = data.data();
    long left = static_cast<long>(data.size());
    for (int i = 0; i < kValues; ++i) {
      const unsigned char* before = p;
      if (d2i(&obj, &p, left) == nullptr) {
        state.SkipWithError("d2i failed");
        break;
      }
      left -= static_cast<long>(p - before);
    }
    release(obj);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}

void BM_TagLength_ours(benchmark::State& state) {
  Ours(state, OctetStrings(), [](ASN1RunContext* c) {
    ASN1Tag tag;
    int32_t len;
    int s = xd_tag_len(c, &tag, &len);
    // Only the header has been read at this point. Stepping over the contents by hand puts the
    // next call on the next tag.
    c->byteIndex += static_cast<uint32_t>(len);
    return s;
  });
}
void BM_TagLength_peer(benchmark::State& state) {
  const Bytes& data = OctetStrings();
  for (auto _ : state) {
    const unsigned char* p = data.data();
    long left = static_cast<long>(data.size());
    for (int i = 0; i < kValues; ++i) {
      long len;
      int tag, cls;
      const unsigned char* before = p;
      // The result is a set of flags in which 0x80 reports an error. On success p stands on the
      // contents and len is their length, so p += len below reaches the next value.
      if (ASN1_get_object(&p, &len, &tag, &cls, left) & 0x80) {
        state.SkipWithError("get_object failed");
        break;
      }
      p += len;
      left -= static_cast<long>(p - before);
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}

void BM_DecodeInteger_ours(benchmark::State& state) {
  // With ASN1EXPL the decoder reads the tag and length itself, which suits data in which each
  // value starts with its own header; the length argument is then passed as 0.
  Ours(state, Integers(), [](ASN1RunContext* c) {
    int32_t v;
    int s = xd_integer(c, &v, ASN1EXPL, 0);
    benchmark::DoNotOptimize(v);
    return s;
  });
}
void BM_DecodeInteger_peer(benchmark::State& state) {
  Peer<ASN1_INTEGER>(state, Integers(), d2i_ASN1_INTEGER, ASN1_INTEGER_free);
}

void BM_DecodeBigInteger_ours(benchmark::State& state) {
  // The two sides differ in what they produce: this one delivers the number as text, while
  // d2i_ASN1_INTEGER keeps it as binary octets. Bear that in mind when comparing the times.
  Ours(state, Serials(), [](ASN1RunContext* c) {
    const char* text;
    return xd_bigint(c, &text, ASN1EXPL, 0);
  });
}
void BM_DecodeBigInteger_peer(benchmark::State& state) {
  Peer<ASN1_INTEGER>(state, Serials(), d2i_ASN1_INTEGER, ASN1_INTEGER_free);
}

void BM_DecodeOid_ours(benchmark::State& state) {
  // The arcs end up as separate numbers in oid, whereas ASN1_OBJECT holds on to the encoded
  // octets.
  Ours(state, Oids(), [](ASN1RunContext* c) {
    ASN1ObjIdValue oid;
    int s = xd_objid(c, &oid, ASN1EXPL, 0);
    benchmark::DoNotOptimize(oid.numids);
    return s;
  });
}
void BM_DecodeOid_peer(benchmark::State& state) {
  Peer<ASN1_OBJECT>(state, Oids(), d2i_ASN1_OBJECT, ASN1_OBJECT_free);
}

void BM_DecodeOctetString_ours(benchmark::State& state) {
  Ours(state, OctetStrings(), [](ASN1RunContext* c) {
    const uint8_t* d;
    uint32_t n;
    return xd_octstr(c, &d, &n, ASN1EXPL, 0);
  });
}
void BM_DecodeOctetString_peer(benchmark::State& state) {
  Peer<ASN1_OCTET_STRING>(state, OctetStrings(), d2i_ASN1_OCTET_STRING, ASN1_OCTET_STRING_free);
}

void BM_DecodeBitString_ours(benchmark::State& state) {
  Ours(state, BitStrings(), [](ASN1RunContext* c) {
    const uint8_t* d;
    uint32_t n;
    return xd_bitstr(c, &d, &n, ASN1EXPL, 0);
  });
}
void BM_DecodeBitString_peer(benchmark::State& state) {
  Peer<ASN1_BIT_STRING>(state, BitStrings(), d2i_ASN1_BIT_STRING, ASN1_BIT_STRING_free);
}

void BM_DecodeGeneralizedTime_ours(benchmark::State& state) {
  // The tag is an argument, so the same function serves UTCTime further down. Only the text is
  // fetched; turning it into calendar fields is measured separately in
  // BM_DecodeAndParseGeneralizedTime.
  Ours(state, Times(), [](ASN1RunContext* c) {
    const char* text;
    return xd_charstr(c, &text, ASN1EXPL, ASN_ID_GeneralTime, 0);
  });
}
void BM_DecodeGeneralizedTime_peer(benchmark::State& state) {
  Peer<ASN1_GENERALIZEDTIME>(state, Times(), d2i_ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free);
}

void BM_DecodeUtcTime_ours(benchmark::State& state) {
  Ours(state, UtcTimes(), [](ASN1RunContext* c) {
    const char* text;
    return xd_charstr(c, &text, ASN1EXPL, ASN_ID_UTCTime, 0);
  });
}
void BM_DecodeUtcTime_peer(benchmark::State& state) {
  Peer<ASN1_UTCTIME>(state, UtcTimes(), d2i_ASN1_UTCTIME, ASN1_UTCTIME_free);
}

// Decoding and checking the time: the text into calendar fields and an instant.
void BM_DecodeAndParseGeneralizedTime_ours(benchmark::State& state) {
  // The time object is constructed over a message buffer. One holder made outside the loop serves
  // all values, so its set-up is not measured, while the decoding itself uses the batch's own
  // context c.
  ASN1BERDecodeBuffer holder;
  Ours(state, Times(), [&holder](ASN1RunContext* c) {
    const char* text;
    int s = xd_charstr(c, &text, ASN1EXPL, ASN_ID_GeneralTime, 0);
    if (s != 0) return s;
    ASN1CGeneralizedTime t(holder, text);
    // The parse result becomes the lambda's result, so a time that does not parse ends the batch
    // just as a failed decode does.
    s = t.parse(text);
    benchmark::DoNotOptimize(t.getTime());
    return s;
  });
}
void BM_DecodeAndParseGeneralizedTime_peer(benchmark::State& state) {
  const Bytes& data = Times();
  for (auto _ : state) {
    ASN1_GENERALIZEDTIME* obj = nullptr;
    const unsigned char* p = data.data();
    long left = static_cast<long>(data.size());
    for (int i = 0; i < kValues; ++i) {
      const unsigned char* before = p;
      struct tm tm;
      // The order of the || matters: obj is converted only after d2i has filled it.
      if (d2i_ASN1_GENERALIZEDTIME(&obj, &p, left) == nullptr || ASN1_TIME_to_tm(obj, &tm) != 1) {
        state.SkipWithError("decode failed");
        break;
      }
      benchmark::DoNotOptimize(tm.tm_sec);
      left -= static_cast<long>(p - before);
    }
    ASN1_GENERALIZEDTIME_free(obj);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}

// SEQUENCE OF SEQUENCE { OBJECT IDENTIFIER, parameters }: the shape of AlgorithmIdentifier
// lists, with 16-octet OCTET STRING parameters; 10000 elements.
const Bytes& AlgorithmList() {
  static Bytes all = [] {
    std::mt19937 rng(6);
    const Bytes oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    Bytes elements;
    for (int i = 0; i < 10000; ++i) {
      Bytes seq;
      Append(seq, 0x06, oid);
      Append(seq, 0x04, RandomBytes(rng, 16));
      Append(elements, 0x30, seq);
    }
    // The outer header is written by hand because its length needs three octets, more than Append
    // can write. An element is 2 + 11 + 18 = 31 octets, so 10000 of them make 310000 and the
    // header is 30 83 04 BA F0.
    Bytes out(5 + elements.size());
    out[0] = 0x30;
    out[1] = 0x83;
    out[2] = static_cast<uint8_t>(elements.size() >> 16);
    out[3] = static_cast<uint8_t>(elements.size() >> 8);
    out[4] = static_cast<uint8_t>(elements.size());
    std::memcpy(out.data() + 5, elements.data(), elements.size());
    return out;
  }();
  return all;
}

// The target of one list element: the identifier split into arcs, and the parameters as an open
// type, whatever their tag.
struct AlgorithmRecord {
  ASN1ObjIdValue algorithm;
  ASN1OpenTypeValue parameters;
};

// The decoder a generator writes for that list: one node-and-record block per element.
int DecodeAlgorithmList(ASN1RunContext* c, ASN1DList* list) {
  // One guard for each SEQUENCE level, tied to its scope: this one lasts for the whole list, the
  // one in the loop for a single element, so the depth does not add up from element to element.
  ASN1DepthGuard guard(c);
  int32_t len;
  int s = xd_match1(c, 0x30, &len);
  if (s != 0) return s;
  rtDListInit(list);
  // Taken after the header, so that start and len together bound the contents for xd_moreContents
  // and xd_endContents.
  uint32_t start = c->byteIndex;
  while (xd_moreContents(c, start, len)) {
    auto* rec = static_cast<AlgorithmRecord*>(rtDListAllocNodeAndData(c, sizeof(AlgorithmRecord)));
    if (rec == nullptr) return ASN_E_NO_MEM;
    ASN1DepthGuard inner(c);
    int32_t elen;
    if ((s = xd_match1(c, 0x30, &elen)) != 0) return s;
    uint32_t estart = c->byteIndex;
    if ((s = xd_objid(c, &rec->algorithm, ASN1EXPL, 0)) != 0) return s;
    // The parameters are optional: they are read only when octets of this element remain after the
    // identifier.
    if (xd_moreContents(c, estart, elen) && (s = xd_OpenType(c, &rec->parameters)) != 0) return s;
    // Checks that the element ends where its length says, before it is linked. A record therefore
    // joins the list only once it is decoded in full; after an earlier return it belongs to no
    // list and goes with the context's memory.
    if ((s = xd_endContents(c, estart, elen)) != 0) return s;
    // The node was allocated together with the record, so linking it takes no further allocation.
    rtDListAppendNode(c, list, rec);
  }
  return xd_endContents(c, start, len);
}

void BM_DecodeSequenceOf_ours(benchmark::State& state) {
  const Bytes& data = AlgorithmList();
  uint64_t mallocs = 0;
  for (auto _ : state) {
    // Counting covers just the block below. Its braces end the life of buf before the flag is
    // cleared, which puts the release inside the counted section as well.
    g_counting = true;
    {
      ASN1BERDecodeBuffer buf(data.data(), static_cast<uint32_t>(data.size()));
      buf.init();
      ASN1DList list;
      if (DecodeAlgorithmList(buf.getContext(), &list) != 0 || list.count != 10000) state.SkipWithError("decode");
    }
    g_counting = false;
    mallocs += g_mallocs;
    g_mallocs = 0;
  }
  // Allocations per round divided by the input size in kilobytes. The list is 310005 octets, about
  // 302.7 KB, so 303 allocations a round would show as roughly 1.0.
  state.counters["mallocs_per_KB"] = static_cast<double>(mallocs) / static_cast<double>(state.iterations()) /
                                     (static_cast<double>(data.size()) / 1024.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
void BM_DecodeSequenceOf_peer(benchmark::State& state) {
  const Bytes& data = AlgorithmList();
  uint64_t mallocs = 0;
  for (auto _ : state) {
    g_counting = true;
    const unsigned char* p = data.data();
    X509_ALGORS* list = d2i_X509_ALGORS(nullptr, &p, static_cast<long>(data.size()));
    if (list == nullptr || sk_X509_ALGOR_num(list) != 10000) state.SkipWithError("d2i");
    // Frees every element and then the stack itself, so each round allocates the whole list anew.
    sk_X509_ALGOR_pop_free(list, X509_ALGOR_free);
    g_counting = false;
    mallocs += g_mallocs;
    g_mallocs = 0;
  }
  state.counters["mallocs_per_KB"] = static_cast<double>(mallocs) / static_cast<double>(state.iterations()) /
                                     (static_cast<double>(data.size()) / 1024.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

// Encoding the same values again: ours backwards into one growing buffer per batch, the peer
// with i2d_ into one preallocated output.
template <class T, class D2i, class Unused>
std::vector<T*> DecodeAll(const Bytes& data, D2i d2i) {
  std::vector<T*> out;
  const unsigned char* p = data.data();
  long left = static_cast<long>(data.size());
  for (int i = 0; i < kValues; ++i) {
    const unsigned char* before = p;
    // A null first argument makes each call return a new object. They belong to the caller, which
    // frees them after the measurement.
    out.push_back(d2i(nullptr, &p, left));
    left -= static_cast<long>(p - before);
  }
  return out;
}

template <class T, class I2d>
void PeerEncode(benchmark::State& state, const std::vector<T*>& values, size_t bytes, I2d i2d) {
  // i2d writes at p and advances it without knowing the size of the buffer, so bytes must cover
  // the encodings of all values together. Callers pass the size of the data the values were
  // decoded from.
  std::vector<unsigned char> out(bytes + 64);
  for (auto _ : state) {
    unsigned char* p = out.data();
    for (T* v : values) i2d(v, &p);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}

// encodeAll returns a negative number on failure. It has to go through the values from last to
// first, since the encoder fills its buffer from the end towards the front. bytes only feeds the
// throughput figure.
template <class F>
void OursEncode(benchmark::State& state, size_t bytes, F encodeAll) {
  for (auto _ : state) {
    ASN1RunContext c;
    rtContextInitDefault(&c, nullptr);
    xe_setBuffer(&c);
    if (encodeAll(&c) < 0) state.SkipWithError("encode failed");
    rtContextFree(&c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
}

void BM_EncodeInteger_ours(benchmark::State& state) {
  std::vector<int32_t> values;
  // Preparation, not measured: the values are decoded with a context of their own, which is freed
  // before encoding starts. Nothing kept in values may point into it.
  ASN1RunContext c;
  rtContextInitDefault(&c, nullptr);
  rtContextSetBuffer(&c, Integers().data(), static_cast<uint32_t>(Integers().size()));
  for (int i = 0; i < kValues; ++i) {
    int32_t v;
    xd_integer(&c, &v, ASN1EXPL, 0);
    values.push_back(v);
  }
  rtContextFree(&c);
  OursEncode(state, Integers().size(), [&values](ASN1RunContext* ctxt) {
    // Walking backwards makes the output come out in the original order of the values.
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
      if (xe_integer(ctxt, &*it, ASN1EXPL) < 0) return -1;
    }
    return 0;
  });
}
void BM_EncodeInteger_peer(benchmark::State& state) {
  auto values = DecodeAll<ASN1_INTEGER, decltype(&d2i_ASN1_INTEGER), void>(Integers(), d2i_ASN1_INTEGER);
  PeerEncode(state, values, Integers().size(), i2d_ASN1_INTEGER);
  for (auto* v : values) ASN1_INTEGER_free(v);
}

void BM_EncodeOid_ours(benchmark::State& state) {
  std::vector<ASN1ObjIdValue> values(kValues);
  ASN1RunContext c;
  rtContextInitDefault(&c, nullptr);
  rtContextSetBuffer(&c, Oids().data(), static_cast<uint32_t>(Oids().size()));
  // ASN1ObjIdValue holds its arcs inside itself, so these values stay usable after the context is
  // freed on the next line.
  for (auto& v : values) xd_objid(&c, &v, ASN1EXPL, 0);
  rtContextFree(&c);
  OursEncode(state, Oids().size(), [&values](ASN1RunContext* ctxt) {
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
      if (xe_objid(ctxt, &*it, ASN1EXPL) < 0) return -1;
    }
    return 0;
  });
}
void BM_EncodeOid_peer(benchmark::State& state) {
  auto values = DecodeAll<ASN1_OBJECT, decltype(&d2i_ASN1_OBJECT), void>(Oids(), d2i_ASN1_OBJECT);
  PeerEncode(state, values, Oids().size(), i2d_ASN1_OBJECT);
  for (auto* v : values) ASN1_OBJECT_free(v);
}

void BM_EncodeOctetString_ours(benchmark::State& state) {
  std::vector<Bytes> values;
  ASN1RunContext c;
  rtContextInitDefault(&c, nullptr);
  rtContextSetBuffer(&c, OctetStrings().data(), static_cast<uint32_t>(OctetStrings().size()));
  for (int i = 0; i < kValues; ++i) {
    const uint8_t* d;
    uint32_t n;
    xd_octstr(&c, &d, &n, ASN1EXPL, 0);
    // The octets are copied because d is borrowed from the input or the context, and the context
    // is freed before the encoding runs.
    values.emplace_back(d, d + n);
  }
  rtContextFree(&c);
  OursEncode(state, OctetStrings().size(), [&values](ASN1RunContext* ctxt) {
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
      if (xe_octstr(ctxt, it->data(), static_cast<uint32_t>(it->size()), ASN1EXPL) < 0) return -1;
    }
    return 0;
  });
}
void BM_EncodeOctetString_peer(benchmark::State& state) {
  auto values = DecodeAll<ASN1_OCTET_STRING, decltype(&d2i_ASN1_OCTET_STRING), void>(OctetStrings(), d2i_ASN1_OCTET_STRING);
  PeerEncode(state, values, OctetStrings().size(), i2d_ASN1_OCTET_STRING);
  // The objects are released only now, because every timed round encodes the same ones again.
  for (auto* v : values) ASN1_OCTET_STRING_free(v);
}

// Text gathered in small pieces: 4 MB appended one byte at a time into the run-time's growing
// buffer ("ours") and into a std::string ("peer"). Linear growth would copy the buffer once per
// kilobyte, a quadratic cost.
constexpr uint32_t kGatherBytes = 4u << 20;
void BM_GatherSingleBytes_ours(benchmark::State& state) {
  for (auto _ : state) {
    ASN1RunContext ctxt;
    rtContextInitDefault(&ctxt);
    ASN1MemBuf buf;
    rtMemBufInit(&ctxt, &buf);
    for (uint32_t i = 0; i < kGatherBytes; ++i) {
      // The cast keeps the low eight bits, so the pattern repeats every 256 bytes.
      const uint8_t byte = static_cast<uint8_t>(i);
      if (rtMemBufAppend(&buf, &byte, 1) != 0) state.SkipWithError("append");
    }
    benchmark::DoNotOptimize(buf.data);
    // The buffer was set up on ctxt, so it is released first, while its context still exists.
    rtMemBufFree(&buf);
    rtContextFree(&ctxt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGatherBytes);
}
void BM_GatherSingleBytes_peer(benchmark::State& state) {
  for (auto _ : state) {
    std::string text;
    // std::string grows by a factor rather than a fixed step, which keeps the copying linear in
    // the total size; this is the yardstick for rtMemBufAppend.
    for (uint32_t i = 0; i < kGatherBytes; ++i) text.push_back(static_cast<char>(i));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGatherBytes);
}

// Freeing a value graph block by block, as the generated Free functions do: 200,000 blocks of
// 16 to 136 bytes (every 500th a large block of 5 KB) allocated, then freed in allocation order.
// "ours": the context heap; "peer": the C heap.
constexpr int kFreeBlocks = 200000;
// i % 121 lies in 0..120, which gives the 16 to 136 bytes. Block 499 takes 16 + 15 = 31 bytes and
// block 500 takes 5000; 400 of the blocks are large. Both sides call this, so they handle
// identical sizes.
inline uint32_t FreeBlockSize(int i) { return i % 500 == 0 ? 5000 : 16 + static_cast<uint32_t>(i % 121); }
void BM_FreeBlockByBlock_ours(benchmark::State& state) {
  std::vector<void*> blocks(kFreeBlocks);
  for (auto _ : state) {
    // The clock stands still while the blocks are allocated and, further down, while the heap is
    // checked and the context freed; only the rtxMemFree loop is timed.
    state.PauseTiming();
    ASN1RunContext ctxt;
    rtContextInitDefault(&ctxt);
    for (int i = 0; i < kFreeBlocks; ++i) blocks[i] = rtxMemAlloc(&ctxt, FreeBlockSize(i));
    state.ResumeTiming();
    for (void* p : blocks) rtxMemFree(&ctxt, p);
    state.PauseTiming();
    // The check must come before rtContextFree. A live block left over means that some rtxMemFree
    // did not take effect, and the timing would then be meaningless.
    ASN1HeapStats stats{};
    if (!rtHeapGetStats(&ctxt.dataHeap, &stats) || stats.liveBlocks != 0) state.SkipWithError("free");
    rtContextFree(&ctxt);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFreeBlocks);
}
void BM_FreeBlockByBlock_peer(benchmark::State& state) {
  std::vector<void*> blocks(kFreeBlocks);
  for (auto _ : state) {
    state.PauseTiming();
    // This goes through the counting malloc above, but with g_counting false, and outside the
    // timed part in any case.
    for (int i = 0; i < kFreeBlocks; ++i) blocks[i] = std::malloc(FreeBlockSize(i));
    state.ResumeTiming();
    for (void* p : blocks) std::free(p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFreeBlocks);
}

// Pastes _ours and _peer onto the name to find the two functions and turns the name into text for
// the report: BM_TagLength registers BM_TagLength_ours as "BM_TagLength/ours". Both functions must
// exist under exactly these names.
#define SIDE_BY_SIDE(name)                             \
  BENCHMARK(name##_ours)->Name(#name "/ours");         \
  BENCHMARK(name##_peer)->Name(#name "/peer");

SIDE_BY_SIDE(BM_TagLength)
SIDE_BY_SIDE(BM_DecodeInteger)
SIDE_BY_SIDE(BM_DecodeBigInteger)
SIDE_BY_SIDE(BM_DecodeOid)
SIDE_BY_SIDE(BM_DecodeOctetString)
SIDE_BY_SIDE(BM_DecodeBitString)
SIDE_BY_SIDE(BM_DecodeGeneralizedTime)
SIDE_BY_SIDE(BM_DecodeUtcTime)
SIDE_BY_SIDE(BM_DecodeAndParseGeneralizedTime)
SIDE_BY_SIDE(BM_DecodeSequenceOf)
SIDE_BY_SIDE(BM_EncodeInteger)
SIDE_BY_SIDE(BM_EncodeOid)
SIDE_BY_SIDE(BM_EncodeOctetString)
SIDE_BY_SIDE(BM_GatherSingleBytes)
SIDE_BY_SIDE(BM_FreeBlockByBlock)

}  // namespace

BENCHMARK_MAIN();
