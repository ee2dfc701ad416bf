// Shared helpers of the run-time tests: hex texts, an owned context, error-stack inspection.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asn1/runtime/asn1rt.h"

namespace asn1rt_test {

using Bytes = std::vector<uint8_t>;

// "30 03 02 01 05" (spaces optional) to bytes.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

inline ASN1ObjIdValue Oid(std::initializer_list<uint32_t> arcs) {
  ASN1ObjIdValue v{};
  for (uint32_t a : arcs) v.subid[v.numids++] = a;
  return v;
}

// A context initialised for the test's lifetime.
class Ctx {
 public:
  Ctx() { EXPECT_EQ(rtContextInitDefault(&c_, nullptr), 0); }
  ~Ctx() { rtContextFree(&c_); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  ASN1RunContext* operator->() { return &c_; }
  ASN1RunContext* get() { return &c_; }
  operator ASN1RunContext*() { return &c_; }

  // Attaches bytes for decoding (kept alive by the Ctx) without reading a header.
  void Attach(const Bytes& bytes) {
    msg_ = bytes;
    ASSERT_EQ(rtContextSetBuffer(&c_, msg_.empty() ? kNone : msg_.data(), static_cast<uint32_t>(msg_.size())), 0);
  }
  // The encoded message after xe_ calls.
  std::string Encoded() { return ToHex(xe_getBufPtr(&c_), xe_getMsgLen(&c_)); }
  const ASN1ErrorInfo& Err() const { return c_.errInfo; }
  std::string Path(int i) const {
    return c_.errInfo.locations[i].path != nullptr ? c_.errInfo.locations[i].path : "";
  }

 private:
  static constexpr uint8_t kNone[1] = {0};
  ASN1RunContext c_{};
  Bytes msg_;
};

}  // namespace asn1rt_test
