/*
 * Pins the exact bytes that storage_to_json writes and the values and error texts that
 * parse_storage returns. Some values are written and read back; other tests hand the reader a
 * fixed text and compare its result with an expected value or message. Larger sets of cases sit in
 * tables walked by a loop, with the input streamed into the assertions so that a failure names its
 * row. A result is checked with ASSERT before its value or error is used, because ASSERT leaves
 * the test at once while EXPECT carries on.
 */
#include "storage.hpp"

#include <gtest/gtest.h>

#include <string>

namespace karvel_healthcheck {
namespace {

TEST(StorageJson, WritesTheTwoExactContents) {
  const std::string yes = storage_to_json({"1.0", true});
  const std::string no = storage_to_json({"1.0", false});
  EXPECT_EQ(yes, R"({"version":"1.0","checkResult":true})");
  // The text before the flag takes 31 bytes and the closing brace one, so `true` gives 31 + 4 + 1
  // = 36 and `false` gives 37.
  EXPECT_EQ(yes.size(), 36u);
  EXPECT_EQ(no, R"({"version":"1.0","checkResult":false})");
  EXPECT_EQ(no.size(), 37u);
}

TEST(StorageJson, WrittenTextReadsBack) {
  // The second value mixes characters that JSON must escape (quote, backslash, line feed, byte
  // 0x01) with a slash and a non-ASCII letter that may stand as they are. The slash also ends the
  // `\x01` escape, which would otherwise take in any hex digits after it.
  for (const HealthCheckStorage& s : {HealthCheckStorage{"1.0", true}, HealthCheckStorage{"q\"\\\n\x01/é", false}}) {
    auto back = parse_storage(storage_to_json(s));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, s);
  }
}

// The content is built from a C string, so a NUL byte inside a literal would cut the case short
// there.
struct Accepted {
  std::string content;
  HealthCheckStorage expected;
};

TEST(StorageJson, AcceptsTheReadForms) {
  const Accepted cases[] = {
      {R"({"version":"1.0","checkResult":true})", {"1.0", true}},
      {R"({"checkResult":false,"version":"2.0"})", {"2.0", false}},
      {" \t\r\n{ \"version\" : \"\" ,\n\"checkResult\" : true } \n\t", {"", true}},
      {R"({"extra":[1,{"a":[null,true,false,-1.5e3,0,"x\"\\\u00e9",{}]}],"version":"1.0",)"
       R"("n":-0.25E+2,"checkResult":true,"z":{"y":[[],{}]}})",
       {"1.0", true}},
      {R"(["1.0",true])", {"1.0", true}},
      {" [ \"x\" , false ] ", {"x", false}},
      {R"({"version":"a\u00e9\ud83d\ude00\n\/\b\f\r\t","checkResult":true})", {"a\u00e9\U0001F600\n/\b\f\r\t", true}},
      // Keys are compared after their escapes are resolved.
      {R"({"versio\u006e":"1.0","checkResult":true})", {"1.0", true}},
      // Skipped strings are not checked for UTF-8.
      {"{\"a\":\"\xff\",\"version\":\"1.0\",\"checkResult\":true}", {"1.0", true}},
      // Large numbers in a skipped member are not evaluated.
      {R"({"a":1e999999999999,"version":"1.0","checkResult":true})", {"1.0", true}},
  };
  for (const auto& c : cases) {
    auto got = parse_storage(c.content);
    ASSERT_TRUE(got.ok()) << c.content << " -> " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.content;
  }
}

struct Rejected {
  std::string content;
  std::string message;
};

// The whole message is compared, position included. Lines count from 1, and the column is the
// number of bytes taken on the current line, so empty input fails at column 0 and a line feed
// starts again from 0. A missing field is noticed only at the closing brace: `{"version":"1.0"}`
// has 17 bytes and fails at column 17. A duplicate is noticed as soon as its key ends: 17 bytes up
// to the comma plus 9 for the second `"version"` give column 26.
TEST(StorageJson, RejectsWithExactMessages) {
  // A wrong scalar is reported after its last byte, but a sequence or map before its bracket is
  // taken, hence column 11 for `[]` and 12 for `1` in the same place. UTF-8 is checked once the
  // closing quote is read: 12 bytes, the bad byte and the quote give column 14. Member names get
  // this check even when their value would be skipped. Skipped numbers must still be well formed,
  // so `01` fails there too.
  const Rejected cases[] = {
      // Empty and wrong top-level values.
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"42", "invalid type: integer `42`, expected struct HealthCheckStorage at line 1 column 2"},
      {R"("x")", R"(invalid type: string "x", expected struct HealthCheckStorage at line 1 column 3)"},
      {"null", "invalid type: null, expected struct HealthCheckStorage at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct HealthCheckStorage at line 1 column 4"},
      {"-1.5", "invalid type: floating point `-1.5`, expected struct HealthCheckStorage at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      // Record rules of the object form.
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"checkResult":true})", "missing field `version` at line 1 column 20"},
      {R"({"version":"1.0"})", "missing field `checkResult` at line 1 column 17"},
      {"{\n  \"version\": \"1.0\"\n}", "missing field `checkResult` at line 3 column 1"},
      {R"({"version":"1.0","version":"1.0","checkResult":true})", "duplicate field `version` at line 1 column 26"},
      {R"({"checkResult":true,"version":"1","checkResult":true})",
       "duplicate field `checkResult` at line 1 column 47"},
      {R"({"version":1,"checkResult":true})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"version":[],"checkResult":true})", "invalid type: sequence, expected a string at line 1 column 11"},
      {R"({"version":{},"checkResult":true})", "invalid type: map, expected a string at line 1 column 11"},
      {R"({"version":"1.0","checkResult":"true"})",
       R"(invalid type: string "true", expected a boolean at line 1 column 37)"},
      {R"({"version":"1.0","checkResult":1})", "invalid type: integer `1`, expected a boolean at line 1 column 32"},
      {R"({"version":"1.0","checkResult":null})", "invalid type: null, expected a boolean at line 1 column 35"},
      // Array form.
      {"[]", "invalid length 0, expected struct HealthCheckStorage with 2 elements at line 1 column 2"},
      {R"(["1.0"])", "invalid length 1, expected struct HealthCheckStorage with 2 elements at line 1 column 7"},
      {R"(["1.0",true,false])", "trailing characters at line 1 column 13"},
      {R"(["1.0",true,])", "trailing comma at line 1 column 13"},
      {R"(["1.0",true)", "EOF while parsing a list at line 1 column 11"},
      {R"([true,"1.0"])", "invalid type: boolean `true`, expected a string at line 1 column 5"},
      {R"(["1.0" true])", "expected `,` or `]` at line 1 column 8"},
      // After the value.
      {R"({"version":"1.0","checkResult":true}x)", "trailing characters at line 1 column 37"},
      {R"({"version":"1.0","checkResult":true} {})", "trailing characters at line 1 column 38"},
      // Object syntax.
      {R"({"version":"1.0" "checkResult":true})", "expected `,` or `}` at line 1 column 18"},
      {R"({"version":"1.0",})", "trailing comma at line 1 column 18"},
      {R"({"version":"1.0","checkResult":true,})", "trailing comma at line 1 column 37"},
      {R"({1:true})", "key must be a string at line 1 column 2"},
      {R"({"version" "1.0"})", "expected `:` at line 1 column 12"},
      {R"({"version":"1.0","checkResult":true)", "EOF while parsing an object at line 1 column 35"},
      {R"({"version":"1.0","checkResult":tru})", "expected ident at line 1 column 35"},
      // Strings.
      {R"({"version":"1.0)", "EOF while parsing a string at line 1 column 15"},
      {"{\"version\":\"a\x01b\",\"checkResult\":true}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {R"({"version":"\q","checkResult":true})", "invalid escape at line 1 column 14"},
      {R"({"version":"\uZZZZ","checkResult":true})", "invalid escape at line 1 column 18"},
      {R"({"version":"\udc00","checkResult":true})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"version":"\ud800x","checkResult":true})", "unexpected end of hex escape at line 1 column 19"},
      {R"({"version":"\ud800\u0041","checkResult":true})",
       "lone leading surrogate in hex escape at line 1 column 24"},
      {"{\"version\":\"\xff\",\"checkResult\":true}", "invalid unicode code point at line 1 column 14"},
      {"{\"\xc3\":1}", "invalid unicode code point at line 1 column 4"},
      // Numbers read for a message.
      {R"({"version":"1.0","checkResult":1e999})", "number out of range at line 1 column 36"},
      {R"({"version":01,"checkResult":true})", "invalid number at line 1 column 13"},
      {R"({"version":1.,"checkResult":true})", "invalid number at line 1 column 14"},
      // Skipped members.
      {R"({"a":[1,2},"version":"1.0","checkResult":true})", "expected `,` or `]` at line 1 column 10"},
      {R"({"a":01})", "invalid number at line 1 column 7"},
      {R"({"a":{"b" 1}})", "expected `:` at line 1 column 11"},
      {R"({"a":[})", "expected value at line 1 column 7"},
      {R"({"a":{,}})", "key must be a string at line 1 column 7"},
      {R"({"a":"\u12"})", "invalid escape at line 1 column 12"},
      {"{\"a\":\"\x1f\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":[[[)", "EOF while parsing a list at line 1 column 8"},
      {R"({"a":-})", "invalid number at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto got = parse_storage(c.content);
    ASSERT_FALSE(got.ok()) << c.content;
    EXPECT_EQ(got.error().message(), c.message) << c.content;
  }
}

TEST(StorageJson, NamesNumbersInTheirReadForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.5", "floating point `1.5`"},
      {"1e3", "floating point `1000.0`"},
      {"-0", "floating point `-0.0`"},
      {"0.0", "floating point `0.0`"},
      {"1e20", "floating point `1e20`"},
      {"0.00001", "floating point `0.00001`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"123.456e1", "floating point `1234.56`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      {"1e-400", "floating point `0.0`"},
      {"5e99999999999", "number out of range"},
      {"0e99999999999", "floating point `0.0`"},
  };
  for (const auto& [number, found] : cases) {
    // The number stands where a string is required, so the reader has to name it in its type
    // error.
    const std::string content = R"({"version":)" + number + R"(,"checkResult":true})";
    auto got = parse_storage(content);
    ASSERT_FALSE(got.ok()) << content;
    const std::string& message = got.error().message();
    // A number out of range has no value to name, so its message lacks the type wording. Searching
    // backwards from position 0 can match only at the start, which makes `rfind` a prefix test;
    // the column is left out because it grows with the length of the number.
    if (found == "number out of range") {
      EXPECT_EQ(message.rfind(found, 0), 0u) << message;
    } else {
      EXPECT_EQ(message.rfind("invalid type: " + found + ", expected a string at line 1 column ", 0), 0u) << message;
    }
  }
}

TEST(StorageJson, NamesStringsWithEscapes) {
  auto got = parse_storage(R"({"version":"1","checkResult":"a\"\\\t\n\r\u0000\u0007é"})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            R"(invalid type: string "a\"\\\t\n\r\0\u{7}é", expected a boolean at line 1 column 56)");
}

TEST(StorageJson, SkipsValuesOfAnyDepthWithoutRecursion) {
  // Deep enough that a reader using a call frame for each level would be expected to exhaust the
  // stack.
  constexpr std::size_t kDepth = 2'000'000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto got = parse_storage(R"({"a":)" + deep + R"(,"version":"1.0","checkResult":false})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(*got, (HealthCheckStorage{"1.0", false}));

  // Both fields are already read here, yet the unclosed member must still fail. Each of the
  // 250,000 levels adds 5 bytes to a prefix of 40, so the input ends at column 1,250,040, just
  // where a value is due.
  std::string objects = R"({"version":"1.0","checkResult":true,"a":)";
  for (std::size_t i = 0; i < kDepth / 8; ++i) objects += R"({"b":)";
  auto open = parse_storage(objects);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message(), "EOF while parsing a value at line 1 column " + std::to_string(objects.size()));
}

}  // namespace
}  // namespace karvel_healthcheck
