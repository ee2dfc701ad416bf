// Any generated type with a control class, by name: decode bytes into a fresh record, encode it
// again, copy it into another context, and write or read it as XER. Used by table-driven tests
// over many types.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "asn1/modules/support/asn1object.h"
#include "asn1/runtime/asn1rt.h"
#include "asn1/runtime/asn1xer.h"
#include "tests/asn1rt/test_util.h"

namespace asn1test {

using Bytes = std::vector<uint8_t>;

using asn1rt_test::Hex;

// A value of a named type, its record on the data heap of the buffer that decoded (or copied) it.
class TypedValue {
 public:
  explicit TypedValue(const char* type) : entry_(asn1data::findControl(type)) {}
  bool known() const { return entry_ != nullptr; }
  void* record() const { return record_; }
  template <typename T>
  T& as() const { return *static_cast<T*>(record_); }

  // BER decode of der; the status of the control's Decode.
  int decode(const Bytes& der) {
    input_ = der;
    in_ = std::make_unique<ASN1BERDecodeBuffer>(input_.data(), static_cast<uint32_t>(input_.size()));
    record_ = newRecord(*in_);
    return run(*in_, false);
  }
  // DER of the record (empty on failure; status in lastStatus).
  Bytes encode() {
    ASN1BEREncodeBuffer out;
    lastStatus = run(out, true);
    if (lastStatus <= 0) return {};
    return Bytes(out.getMsgPtr(), out.getMsgPtr() + lastStatus);
  }
  // XER document of the record ("" on failure).
  std::string xer() {
    ASN1XEREncodeBuffer out;
    lastStatus = run(out, true);
    if (lastStatus < 0) return {};
    return std::string(reinterpret_cast<const char*>(out.getMsgPtr()), out.getMsgLen());
  }
  // Reads an XER document into a fresh record.
  int decodeXer(const std::string& xml) {
    text_ = xml;
    xin_ = std::make_unique<ASN1XERDecodeBuffer>(reinterpret_cast<const uint8_t*>(text_.data()),
                                                 static_cast<uint32_t>(text_.size()));
    record_ = newRecord(*xin_);
    return run(*xin_, false);
  }
  // Deep copy into a new context; the source's message and heap are released first, so the copy
  // must stand alone.
  int copyFromAndRelease(TypedValue& src) {
    holder_ = std::make_unique<ASN1BEREncodeBuffer>();
    record_ = newRecord(*holder_);
    int stat = asn1data::eng::copyValue(holder_->getContext(), entry_->desc, src.record_, record_);
    src.record_ = nullptr;
    src.in_.reset();
    src.xin_.reset();
    src.input_.assign(src.input_.size(), 0);
    return stat;
  }
  const asn1data::eng::TypeDesc* desc() const { return entry_->desc; }
  ASN1RunContext* context() {
    return in_ ? in_->getContext() : xin_ ? xin_->getContext() : holder_->getContext();
  }

  int lastStatus = 0;

 private:
  void* newRecord(ASN1MessageBuffer& buf) {
    return rtxMemAllocZ(buf.getContext(), entry_->desc->recordSize ? entry_->desc->recordSize : 1);
  }
  int run(ASN1MessageBuffer& buf, bool encode) {
    void* memory = rtxMemAlloc(buf.getContext(), entry_->controlSize);
    ASN1CType* control = entry_->make(memory, buf, record_);
    int stat = encode ? control->Encode(buf) : control->Decode(buf);
    control->~ASN1CType();
    return stat;
  }

  const asn1data::eng::ControlEntry* entry_;
  Bytes input_;
  std::string text_;
  std::unique_ptr<ASN1BERDecodeBuffer> in_;
  std::unique_ptr<ASN1XERDecodeBuffer> xin_;
  std::unique_ptr<ASN1BEREncodeBuffer> holder_;
  void* record_ = nullptr;
};

inline bool constructed(const asn1data::eng::TypeDesc* d) { return asn1data::eng::isConstructed(d->form); }

// Every type a control's type holds, at any depth (members, alternatives, list elements).
inline void reachTypes(const asn1data::eng::TypeDesc* d, std::set<const asn1data::eng::TypeDesc*>* out) {
  if (!d || !out->insert(d).second) return;
  for (uint16_t i = 0; i < d->nMembers; ++i) reachTypes(d->members[i].type, out);
  reachTypes(d->element, out);
}
// The types of every control, and every type they hold.
inline std::set<const asn1data::eng::TypeDesc*> everyType() {
  std::set<const asn1data::eng::TypeDesc*> all;
  for (const asn1data::eng::ControlEntry* const* e = asn1data::controlTable(); *e; ++e) reachTypes((*e)->desc, &all);
  return all;
}

// Decodes der as type, re-encodes (must give der back), copies into another context with the
// source released first, re-encodes the copy, and reads back the copy's XER document.
inline void expectRoundTrip(const char* type, const Bytes& der) {
  SCOPED_TRACE(std::string(type) + " " + ::testing::PrintToString(der));
  TypedValue v(type);
  ASSERT_TRUE(v.known());
  ASSERT_EQ(v.decode(der), 0);
  EXPECT_EQ(v.encode(), der);
  TypedValue copy(type);
  ASSERT_EQ(copy.copyFromAndRelease(v), 0);
  EXPECT_EQ(copy.encode(), der);
  std::string xml = copy.xer();
  ASSERT_FALSE(xml.empty());
  TypedValue back(type);
  int stat = back.decodeXer(xml);
  if (stat == ASN_E_NOT_SUPPORTED && !constructed(v.desc())) return;   // no XER decoding
  EXPECT_EQ(stat, 0) << xml;
  EXPECT_EQ(back.encode(), der) << xml;
}

}  // namespace asn1test
