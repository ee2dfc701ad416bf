// Fuzzes what the signed-message commands read from files before the message engine sees it: the
// streaming reader (binary, or Base64 text cut between whole groups across 64 KiB chunks) feeding
// a message opened for decoding, the text's layout it learns on the way, and the check that an
// attribute value is one BER element.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/dsign.h"
#include "core/encodings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 18)) return 0;
  IsSingleBerElement(data, size);
  std::FILE* file = std::tmpfile();
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (file == nullptr || sink == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::rewind(file);
  StreamOutputContext context;  // the content only passes through
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, StreamOutputCallback, &context};
  MsgHolder msg(CryptMsgOpenToDecode(kMsgEncoding, 0, 0, 0, nullptr, &stream));
  if (!msg) std::abort();
  ProgressFigure progress(sink, false);
  bool text = false;
  TextForm form;
  const ErrorCode rc = StreamFileToMessage(msg, file, "input", true, &progress, &text, &form);
  // A failure closes the message; success leaves it open.
  if ((rc != 0) == static_cast<bool>(msg)) std::abort();
  // The layout learnt is one the writer can make: whole groups a line, a bounded armour label.
  if (form.width % 4 != 0 || form.width > 4096 || form.label.size() > 80) std::abort();
  std::fclose(file);
  std::fclose(sink);
  return 0;
}
