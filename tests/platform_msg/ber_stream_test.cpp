// Lengths made definite: what other encoders write in indefinite or long forms comes out as the
// DER lengths a signature was made over, with nothing else touched; anything that is not one
// whole element fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/msg/ber_stream.h"

namespace {

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(DefiniteLengths, RewritesOnlyTheLengths) {
  const struct {
    const char* in;
    const char* out;  // null: unchanged
  } rows[] = {
      {"30 03 02 01 05", nullptr},
      {"30 80 02 01 05 00 00", "30 03 02 01 05"},
      {"30 81 04 02 81 01 05", "30 03 02 01 05"},  // long forms, outer and inner
      {"24 80 04 01 61 24 80 04 00 00 00 00 00", "24 07 04 01 61 24 02 04 00"},  // segments stay segments
      {"a0 80 31 80 30 80 06 01 2a 00 00 00 00 00 00", "a0 07 31 05 30 03 06 01 2a"},
      {"bf 1f 80 05 00 00 00", "bf 1f 02 05 00"},  // a high tag number
  };
  for (const auto& r : rows) {
    std::vector<uint8_t> in = Hex(r.in), out;
    bool changed = true;
    ASSERT_TRUE(platform::msg::DefiniteLengths(in.data(), in.size(), &out, &changed, 64)) << r.in;
    EXPECT_EQ(changed, r.out != nullptr) << r.in;
    if (r.out) {
      EXPECT_EQ(out, Hex(r.out)) << r.in;
    }
  }
  // Contents of 128 bytes and more get a long-form length.
  std::vector<uint8_t> big = Hex("30 80 04 81 80"), out;
  big.resize(big.size() + 128, 0x61);
  big.push_back(0);
  big.push_back(0);
  bool changed = false;
  ASSERT_TRUE(platform::msg::DefiniteLengths(big.data(), big.size(), &out, &changed, 64));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6), Hex("30 81 83 04 81 80"));
  EXPECT_EQ(out.size(), 3u + 3u + 128u);
}

TEST(DefiniteLengths, RefusesWhatIsNotOneWholeElement) {
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "30 80 ";
  for (int i = 0; i < 70; ++i) deep += "00 00 ";
  for (const char* in : {"", "30 80 02 01 05", "30 03 02 01 05 00", "30 02 00 00", "04 80 00 00", "30 05 02 01 05",
                         "30 80 00 00 00 00", "02 01", "1f 81"}) {
    std::vector<uint8_t> b = Hex(in), out;
    bool changed = false;
    EXPECT_FALSE(platform::msg::DefiniteLengths(b.data(), b.size(), &out, &changed, 64)) << in;
  }
  std::vector<uint8_t> b = Hex(deep), out;
  bool changed = false;
  EXPECT_FALSE(platform::msg::DefiniteLengths(b.data(), b.size(), &out, &changed, 64));
  EXPECT_TRUE(platform::msg::DefiniteLengths(b.data(), b.size(), &out, &changed, 80));
}

}  // namespace
