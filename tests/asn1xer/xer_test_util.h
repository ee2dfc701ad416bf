// Helpers of the XML run-time tests: a context of its own, the written text, temporary files and
// a well-formedness check with xmllint.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "asn1/runtime/asn1xer.h"
#include "tests/support/temp_home.h"

namespace xertest {

// A context owned by the test (through a holder, as buffers own theirs).
class Ctxt {
 public:
  Ctxt() : mHolder(new ASN1ContextHolder()) {}
  ASN1RunContext* get() { return mHolder.getContext(); }
  ASN1RunContext* operator->() { return get(); }
  operator ASN1RunContext*() { return get(); }
  int first() { return get()->errInfo.firstStatus; }

 private:
  ASN1ContextHolderRef mHolder;
};

// The text written so far into an XER output context.
inline std::string Written(ASN1RunContext* ctxt) {
  return std::string(reinterpret_cast<const char*>(ctxt->data), ctxt->byteIndex);
}

// A fresh temporary folder, removed with the object; file names in it as texts.
class TempDir {
 public:
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = Path(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  testsupport::TempDir dir_{"asn1xer"};
};

// True when xmllint finds the document well-formed.
inline bool WellFormed(const std::string& document) {
  TempDir dir;
  std::string file = dir.File("doc.xml", document);
  std::string cmd = "xmllint --noout '" + file + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace xertest
