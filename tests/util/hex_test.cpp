// SPDX-License-Identifier: Apache-2.0
#include <tarvex/hex.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Output bytes nobody wrote keep this value.
constexpr char kUntouched = '\x5A';

// The output is plain digits without a terminating zero; the expected size is exactly twice the
// input.
TEST(Data2HexStringTest, WritesTwoUppercaseDigitsPerByteAndNothingAfterThem) {
  struct Case {
    std::vector<unsigned char> data;
    std::string hex;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00, 0xAB, 0xFF}, "00ABFF"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "0123456789ABCDEF"},
      {{0x0F, 0xF0, 0x10}, "0FF010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // Two spare bytes behind the expected digits act as a guard: a terminator or an extra pair
    // would change them.
    std::string out(2 * c.data.size() + 2, kUntouched);
    unsigned char* p = reinterpret_cast<unsigned char*>(&out[0]);
    // The function returns the pointer to the start of the output, not to its end. In the empty
    // case the data pointer may be null, with a length of 0.
    EXPECT_EQ(data2HexString(p, c.data.data(), c.data.size()), p);
    EXPECT_EQ(out.substr(0, c.hex.size()), c.hex);
    EXPECT_EQ(out.substr(c.hex.size()), std::string(2, kUntouched)) << "wrote past 2 * len";
  }
}

TEST(HexToBinTest, ConvertsPairsAndOnFailureKeepsExactlyWhatWasWritten) {
  struct Case {
    const char* name;
    std::string hex;
    int len;
    int result;
    std::string out;  // the first bytes of the output afterwards
  };
  // The high digit is stored first, with a zero low half, and the second digit is added to it. So
  // "1x" leaves 0x10, and "123" leaves 0x12 and 0x30, while a bad first digit leaves its output
  // byte alone.
  const Case cases[] = {
      {"lower and upper case", "0aFf", 4, 0, "\x0A\xFF"},
      {"same bytes either case", "0AfF", 4, 0, "\x0A\xFF"},
      {"every digit", "0123456789abcdefABCDEF", 22, 0,
       "\x01\x23\x45\x67\x89\xAB\xCD\xEF\xAB\xCD\xEF"},
      {"len shorter than the text", "1234", 2, 0, std::string("\x12") + kUntouched},
      {"bad digit opens a pair", "12G4", 4, -1, std::string("\x12") + kUntouched},
      {"bad second digit keeps the high nibble", "1x", 2, -1, "\x10"},
      {"odd length keeps the high nibble of the last", "123", 3, -1, "\x12\x30"},
      {"odd length 1", "a", 1, -1, "\xA0"},
      {"NUL is no digit", std::string("1\0", 2), 2, -1, "\x10"},
      {"space is no digit", " 1", 2, -1, std::string(1, kUntouched)},
      {"length 0 writes nothing", "12", 0, 0, std::string(1, kUntouched)},
      {"negative length writes nothing", "12", -4, 0, std::string(1, kUntouched)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out(16, kUntouched);
    EXPECT_EQ(HexToBin(c.hex.data(), c.len, &out[0]), c.result);
    EXPECT_EQ(out.substr(0, c.out.size()), c.out);
    // The rest of the 16 bytes must still hold the fill value, so a write too far is caught on
    // success and on failure.
    EXPECT_EQ(out.substr(c.out.size()), std::string(16 - c.out.size(), kUntouched));
  }
}

TEST(HexToBinTest, NullPointers_ReturnMinusOneEvenForLengthZero) {
  char out[2] = {kUntouched, kUntouched};
  // Length 0 alone would succeed, as the table above shows, so the pointers have to be checked
  // before the length.
  for (int len : {0, 2}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(HexToBin(nullptr, len, out), -1);
    EXPECT_EQ(HexToBin("12", len, nullptr), -1);
    EXPECT_EQ(HexToBin(nullptr, len, nullptr), -1);
  }
  EXPECT_EQ(out[0], kUntouched);
}

TEST(HexToBinTest, ReadsNothingAtOrPastLen) {
  // The text ends exactly at `len` in its own allocation, so a read past it
  // shows under the address sanitizer.
  std::vector<char> odd = {'1', '2', '3'};
  std::vector<char> out(2, kUntouched);
  EXPECT_EQ(HexToBin(odd.data(), 3, out.data()), -1);
  // The lone '3' was stored as a high nibble before the missing partner was noticed.
  EXPECT_EQ(out[1], '\x30');
}

TEST(HexTest, RoundTrip_GivesEveryByteValueBack) {
  std::vector<unsigned char> data(256);
  // Values run downward from 255, so no byte equals its own index and an output that merely
  // counted up would fail.
  for (int i = 0; i < 256; ++i) data[static_cast<size_t>(i)] = static_cast<unsigned char>(255 - i);
  std::vector<unsigned char> hex(2 * data.size());
  data2HexString(hex.data(), data.data(), data.size());
  std::vector<char> back(data.size(), kUntouched);
  ASSERT_EQ(HexToBin(reinterpret_cast<const char*>(hex.data()), static_cast<int>(hex.size()),
                     back.data()),
            0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin(), [](unsigned char a, char b) {
    // char may be signed, in which case 0xFF reads as -1 and would not equal 255 without the cast.
    return a == static_cast<unsigned char>(b);
  }));
}

}  // namespace
