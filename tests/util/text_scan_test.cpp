// SPDX-License-Identifier: Apache-2.0
#include <tarvex/text_scan.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Runs table-driven checks on functions that scan bytes: they find line ends, tokens, substrings
// and the end of leading spaces, and read decimal and hexadecimal numbers. Apart from one
// get_token form that relies on a terminating NUL, the input is a pointer and a length, and
// several rows place a tempting byte just behind the range. The helper here gives a view into the
// string without copying, so the string must outlive the pointer. Expected positions are offsets
// from the start, with -1 for null, and out-parameters start from marker values that reveal
// whether they were written.
const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A value no function writes on its own, to show that an out-parameter was
// left alone.
constexpr size_t kUntouchedLen = 777;
constexpr unsigned int kUntouchedValue = 0xDEADBEEFU;

// The length counts the bytes before the line feed, so "abc\r\n" gives 4 with the carriage return
// included. A NUL is an ordinary byte; rows that contain one pass an explicit size, as the string
// constructor would otherwise stop at it.
TEST(GetLineTest, FindsTheFirstLineFeedAndKeepsCarriageReturnInTheLine) {
  struct Case {
    const char* name;
    std::string input;
    bool found;
    size_t line_len;  // expected when found
  } cases[] = {
      {"cr lf", std::string("abc\r\n", 5), true, 4},
      {"lone lf", "\n", true, 0},
      {"two lines", "ab\ncd\n", true, 2},
      {"no lf", "abc", false, 0},
      {"empty", "", false, 0},
      {"nul before lf", std::string("a\0b\n", 4), true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t line_len = kUntouchedLen;
    EXPECT_EQ(get_line(bytes(c.input), c.input.size(), line_len), c.found);
    // Without a line feed the marker must survive, so the 0 in those rows is never compared.
    EXPECT_EQ(line_len, c.found ? c.line_len : kUntouchedLen);
  }
}

TEST(GetLineTest, ReadsNothingBeyondTheRange) {
  const std::string input = "abc\n";
  size_t line_len = kUntouchedLen;
  // The line feed is the fourth byte and the range holds three, so it must not be found.
  EXPECT_FALSE(get_line(bytes(input), 3, line_len));
  EXPECT_EQ(line_len, kUntouchedLen);
}

TEST(GetTokenStringTest, SkipsBlanksAndEndsTokensAtBlanksOrNul) {
  // Blanks are space, tab, CR and LF; other control bytes belong to a token. In the second row the
  // token starts at 2 and holds a, b, 0x01 and c, which makes 4. Its literal is split because the
  // c would otherwise be read as part of the hex escape.
  struct Case {
    const char* name;
    std::string input;  // the terminating NUL is added by c_str()
    long offset;        // expected token start, -1 for null
    size_t token_len;
  } cases[] = {
      {"leading spaces", "  foo bar", 2, 3},
      {"control byte inside",
       std::string("\r\nab\x01"
                   "c d"),
       2, 4},
      {"only spaces", "   ", -1, 0},
      {"empty string", "", -1, 0},
      {"vertical tab is no blank", "\vab", 0, 3},
      {"form feed is no blank", "\f", 0, 1},
      {"tab and lf are blanks", "\t\nx\ty", 2, 1},
      {"byte above 127 belongs to the token", "\xe9t\xe9 x", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer stays valid for the comparison below because the row owns the string and is not
    // changed.
    const unsigned char* str = reinterpret_cast<const unsigned char*>(c.input.c_str());
    size_t token_len = kUntouchedLen;
    const unsigned char* token = get_token(str, token_len);
    if (c.offset < 0) {
      EXPECT_EQ(token, nullptr);
      EXPECT_EQ(token_len, kUntouchedLen);
    } else {
      EXPECT_EQ(token, str + c.offset);
      EXPECT_EQ(token_len, c.token_len);
    }
  }
}

TEST(GetTokenStringTest, StopsAtTheTerminatingNulOfAnEmbeddedString) {
  // The NUL ends the string: the bytes behind it are never looked at.
  const char text[] = {' ', 'a', 'b', '\0', 'c', 'd'};
  size_t token_len = kUntouchedLen;
  const unsigned char* token = get_token(reinterpret_cast<const unsigned char*>(text), token_len);
  EXPECT_EQ(token, reinterpret_cast<const unsigned char*>(text + 1));
  EXPECT_EQ(token_len, 2U);

  // Blanks followed by the NUL hold no token, so the x behind it must not be returned.
  const char blank_then_nul[] = {' ', '\0', 'x'};
  token_len = kUntouchedLen;
  EXPECT_EQ(get_token(reinterpret_cast<const unsigned char*>(blank_then_nul), token_len), nullptr);
  EXPECT_EQ(token_len, kUntouchedLen);
}

// Unlike in the NUL-terminated form, a NUL right after blanks starts a token here, and only a
// later one ends it. For " \0ab c" the token begins at 1 and covers the NUL, a and b, length 3;
// for " a\0b" it is just the a.
TEST(GetTokenRangeTest, StartsTokensAtAnyNonBlankAndEndsThemAtBlanksNulOrRangeEnd) {
  struct Case {
    const char* name;
    std::string input;
    size_t len;   // range length handed in
    long offset;  // expected token start, -1 for null
    size_t token_len;
  } cases[] = {
      {"nul right after blanks starts a token", std::string(" \0ab c", 6), 6, 1, 3},
      {"nul later ends the token", std::string(" a\0b", 4), 4, 1, 1},
      {"range end cuts the token", "abc", 2, 0, 2},
      {"token up to the range end", "  xyz", 5, 2, 3},
      {"all blanks", " \t\r\n", 4, -1, 0},
      {"empty range", "abc", 0, -1, 0},
      {"blanks inside the range, token behind it", "  ab", 2, -1, 0},
      {"vertical tab starts a token", "\v\v x", 4, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t token_len = kUntouchedLen;
    const unsigned char* token = get_token(bytes(c.input), c.len, token_len);
    if (c.offset < 0) {
      EXPECT_EQ(token, nullptr);
      EXPECT_EQ(token_len, kUntouchedLen);
    } else {
      EXPECT_EQ(token, bytes(c.input) + c.offset);
      EXPECT_EQ(token_len, c.token_len);
    }
  }
}

// An empty pattern matches at the start, even in an empty range. For "aaab" and "ab" the search
// has to resume inside a failed attempt to reach offset 2. In the row with NUL bytes, the NUL at 1
// is followed by b, so the match is the one at 3.
TEST(FindStrTest, FindsTheLeftmostMatchInsideTheRangeOnly) {
  struct Case {
    const char* name;
    std::string data;
    size_t len;  // range length handed in
    std::string pattern;
    long offset;  // expected match, -1 for null
  } cases[] = {
      {"pattern longer than range", "ab", 2, "abc", -1},
      {"empty pattern", "abc", 3, "", 0},
      {"empty pattern in empty range", "", 0, "", 0},
      {"overlapping prefix", "aaab", 4, "ab", 2},
      {"match ending at the range end", "xxabc", 5, "abc", 2},
      {"match only beyond the range end", "xxabc", 4, "abc", -1},
      {"leftmost of two", "abab", 4, "ab", 0},
      {"whole range", "abc", 3, "abc", 0},
      {"no match", "abcdef", 6, "xy", -1},
      {"bytes with nul", std::string("a\0b\0c", 5), 5, std::string("\0c", 2), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned char* found = find_str(bytes(c.data), c.len, bytes(c.pattern), c.pattern.size());
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, bytes(c.data) + c.offset);
    }
  }
}

// CR and LF stop the skipping here, although get_token treats them as blanks. Null means that
// nothing but spaces and tabs was there, which includes the empty range.
TEST(SkipSpacesTest, SkipsOnlySpaceAndTab) {
  struct Case {
    const char* name;
    std::string input;
    long offset;  // -1 for null
  } cases[] = {
      {"spaces and tab", " \t x", 3},
      {"lone cr is no space", "\r", 0},
      {"lf is no space", " \n", 1},
      {"all spaces", " \t\t ", -1},
      {"empty", "", -1},
      {"nothing to skip", "x ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned char* p = SkipSpaces(bytes(c.input), c.input.size());
    if (c.offset < 0) {
      EXPECT_EQ(p, nullptr);
    } else {
      EXPECT_EQ(p, bytes(c.input) + c.offset);
    }
  }
}

// The value starts again from 0 and grows digit by digit until one is refused, so "12a" fails with
// 12 and "-1" with 0. An empty range succeeds with 0. For "4294967300" the last digit would turn
// 429496730 into 4294967300, past 4294967295, so 429496730 remains. Leading zeros do not count
// towards the limit.
TEST(ParseNumberTest, WholeRangeFormAcceptsOnlyDigitsOfA32BitNumber) {
  struct Case {
    const char* input;
    int result;
    unsigned int value;  // what `value` holds afterwards
  } cases[] = {
      {"", 0, 0},
      {"123", 0, 123},
      {"0", 0, 0},
      {"007", 0, 7},
      {"12a", -1, 12},
      {"-1", -1, 0},
      {" 1", -1, 0},
      {"1 ", -1, 1},
      {"4294967295", 0, 4294967295U},
      {"0004294967295", 0, 4294967295U},
      // Numbers past 32 bits fail; `value` keeps the digits that still fitted.
      {"4294967296", -1, 429496729U},
      {"4294967300", -1, 429496730U},
      {"42949672950", -1, 4294967295U},
      {"5000000000", -1, 500000000U},
      {"99999999999999999999", -1, 999999999U},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    unsigned int value = kUntouchedValue;
    EXPECT_EQ(parse_number(bytes(c.input), std::strlen(c.input), value), c.result);
    // Checked on failing rows too: callers of this form find the marker overwritten even after -1.
    EXPECT_EQ(value, c.value);
  }
}

TEST(ParseNumberTest, WholeRangeFormReadsOnlyItsRange) {
  unsigned int value = kUntouchedValue;
  // The temporary string lives until the end of the full expression, so the pointer is valid
  // throughout the call.
  EXPECT_EQ(parse_number(bytes("12x"), 2, value), 0);
  EXPECT_EQ(value, 12U);
}

// At least one digit is required, unlike in the whole-range form; without one, both out-parameters
// keep their markers. What follows the digits is no error, so "12 34" gives 12 with 2 bytes used.
TEST(ParseNumberTest, LeadingDigitsFormTakesDigitsUpToTheFirstNonDigit) {
  struct Case {
    std::string input;
    int result;
    unsigned int value;  // expected `value`
    size_t used;         // expected `used`
  } cases[] = {
      {"123abc", 0, 123, 3},
      {"12 34", 0, 12, 2},
      {"7", 0, 7, 1},
      {"4294967295", 0, 4294967295U, 10},
      {"4294967295x", 0, 4294967295U, 10},
      {"abc", -1, kUntouchedValue, kUntouchedLen},
      {"", -1, kUntouchedValue, kUntouchedLen},
      {" 1", -1, kUntouchedValue, kUntouchedLen},
      // Past 32 bits: -1, `value` holds the digits that still fitted and
      // `used` is left alone.
      {"4294967296", -1, 429496729U, kUntouchedLen},
      {"42949672950 x", -1, 4294967295U, kUntouchedLen},
      {"10000000000", -1, 1000000000U, kUntouchedLen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    unsigned int value = kUntouchedValue;
    size_t used = kUntouchedLen;
    // The fourth argument selects this form.
    EXPECT_EQ(parse_number(bytes(c.input), c.input.size(), value, used), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(used, c.used);
  }
}

TEST(ParseNumberTest, LeadingDigitsFormStopsAtTheRangeEnd) {
  unsigned int value = kUntouchedValue;
  size_t used = kUntouchedLen;
  // The range ends before the 4, which counts as the end of the number: 123 with 3 bytes used.
  EXPECT_EQ(parse_number(bytes("12345"), 3, value, used), 0);
  EXPECT_EQ(value, 123U);
  EXPECT_EQ(used, 3U);
}

// A failure leaves the value alone, unlike the decimal forms, which can store partial digits. The
// limit applies to the value and not to the digit count: seventeen digits that make 1 pass, while
// "100000000" is one more than FFFFFFFF and fails. A 0x prefix is refused at the x, and an empty
// range gives 0.
TEST(ParseHexNumberTest, AcceptsOnlyHexDigitsOfA32BitNumber) {
  struct Case {
    const char* input;
    int result;
    unsigned int value;  // expected `value`; untouched after -1
  } cases[] = {
      {"aBcD", 0, 0xABCDU},
      {"FFFFFFFF", 0, 4294967295U},
      {"00000000000000001", 0, 1},
      {"0000000000ffffffff", 0, 0xFFFFFFFFU},
      {"", 0, 0},
      {"09afAF", 0, 0x09AFAFU},
      {"100000000", -1, kUntouchedValue},
      {"ffffffff0", -1, kUntouchedValue},
      {"0x10", -1, kUntouchedValue},
      {"12 ", -1, kUntouchedValue},
      {"g", -1, kUntouchedValue},
      {"G", -1, kUntouchedValue},
      {"-1", -1, kUntouchedValue},
      {"@", -1, kUntouchedValue},  // one below 'A'
      {"`", -1, kUntouchedValue},  // one below 'a'
      {":", -1, kUntouchedValue},  // one above '9'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    unsigned int value = kUntouchedValue;
    // strlen leaves out the terminating NUL, which would otherwise count as a bad digit.
    EXPECT_EQ(parse_hex_number(bytes(c.input), std::strlen(c.input), value), c.result);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
