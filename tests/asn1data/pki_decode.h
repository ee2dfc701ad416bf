// Helpers of the PKI protocol type tests: hexadecimal byte strings, a decoded value kept with the
// buffer that owns its parts, and a decode of any type with a control class by its name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "asn1/modules/support/asn1object.h"
#include "asn1/runtime/asn1rt.h"
#include "asn1/runtime/asn1xer.h"
#include "tests/asn1data/fixtures.h"
#include "tests/asn1rt/test_util.h"
#include "tests/support/build_shared.h"

namespace asn1test {

// "30 03 02 01 05" (spaces optional) to bytes.
inline std::vector<uint8_t> hex(const char* text) { return asn1rt_test::Hex(text); }

template <typename T, typename C>
struct Decode {
  explicit Decode(const std::vector<uint8_t>& der)
      : bytes(der), in(bytes.data(), static_cast<uint32_t>(bytes.size())) {
    C c(in, value);
    status = c.Decode();
  }
  std::vector<uint8_t> encode() {
    ASN1BEREncodeBuffer out;
    C c(out, value);
    int len = c.Encode();
    return len > 0 ? std::vector<uint8_t>(out.getMsgPtr(), out.getMsgPtr() + len) : std::vector<uint8_t>{};
  }
  std::vector<uint8_t> bytes;
  ASN1BERDecodeBuffer in;
  T value;
  int status;
};

// One row of a table of encodings decoded as named types.
struct DecodeCase {
  const char* what;
  const char* type;
  const char* der;
  int status;
};

// A test suite whose files a shell script makes; its tests skip when the script fails (openssl
// missing or too old). The files are made once per build, in a folder named by the script's text,
// and each test program works in a copy of its own.
template <const char* Script>
class ScriptFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string name = "asn1data-script-" + std::to_string(std::hash<std::string>{}(Script));
    testsupport::SharedBuildFolder(
        name,
        [](const fs::path& made) {
          writeFile(made / "make.sh", Bytes(Script, Script + std::strlen(Script)));
          return run(made, "sh make.sh");
        },
        [](const fs::path& made) { ready_ = testsupport::CopyFolder(made, dir_->path()); });
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "openssl could not make the fixtures";
  }
  static Bytes file(const std::string& name) { return readFile(*dir_ / name); }
  static bool sh(const std::string& command) { return run(dir_->path(), command); }

  static inline TempDir* dir_ = nullptr;
  static inline bool ready_ = false;
};

// Decodes the bytes (BER, or XER with an ASN1XERDecodeBuffer) as the named type through its control
// class; the value goes with the buffer. With xml, a decoded value is written to it in XER (the
// encoder's status replaces the decoder's when it fails).
template <class Buffer>
int decodeByName(const char* type, const std::vector<uint8_t>& bytes, std::string* xml = nullptr) {
  const asn1data::eng::ControlEntry* e = asn1data::findControl(type);
  if (!e) return 1;
  Buffer in(bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::vector<uint64_t> record((e->desc->recordSize + 7) / 8 + 1, 0);
  std::vector<uint64_t> memory((e->controlSize + 7) / 8 + 1, 0);
  ASN1CType* control = e->make(memory.data(), in, record.data());
  int status = control->Decode();
  if (status == 0 && xml) {
    ASN1XEREncodeBuffer out;
    status = control->Encode(out);
    if (status >= 0) xml->assign(reinterpret_cast<const char*>(out.getMsgPtr()), out.getMsgLen());
  }
  control->~ASN1CType();
  return status;
}
inline int decodeByName(const char* type, const std::vector<uint8_t>& der, std::string* xml = nullptr) {
  return decodeByName<ASN1BERDecodeBuffer>(type, der, xml);
}
inline int xerDecodeByName(const char* type, const std::string& xml) {
  return decodeByName<ASN1XERDecodeBuffer>(type, std::vector<uint8_t>(xml.begin(), xml.end()));
}

// An information object's decodeValue over bytes, as the open-type decoders call it.
inline int decodeWith(const asn1data::ASN1InformationObject& object, ASN1BERDecodeBuffer& in,
                      const std::vector<uint8_t>& bytes, ASN1OpenTypeField& field) {
  int stat = xd_setBuffer(in.getContext(), bytes.data(), static_cast<int32_t>(bytes.size()), nullptr, nullptr);
  return stat < 0 ? stat : object.decodeValue(in.getContext(), &field);
}

}  // namespace asn1test
