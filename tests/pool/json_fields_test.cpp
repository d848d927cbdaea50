/*
 * Tests the JSON field readers on one-line texts. The number, string and array readers find a
 * member by its quoted name anywhere in the line, and the first match wins even inside a nested
 * object or a string value. They then read the value by scanning characters, not by parsing the
 * JSON. outcome and joined turn each result or error into one string, so every case is a row of
 * input, name and expected text, with "!" marking an error. The cases pin down the lenient
 * readings as well as the missing, malformed and unterminated errors.
 */
#include "pool/json_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace korvane {
namespace {

// A reader's result, or "!" + the error text; vectors are joined with "|".
std::string outcome(const std::function<std::string()>& run) {
  // Only runtime_error is caught. stoi's invalid_argument and out_of_range pass through, which is
  // why IntArray checks those with EXPECT_THROW.
  try {
    return run();
  } catch (const std::runtime_error& e) {
    return std::string("!") + e.what();
  }
}

template <typename T>
std::string joined(const std::vector<T>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += "|";
    // Strings are joined as they are; numbers, bytes included, are printed as ints, so a byte 0xff
    // shows as "255".
    if constexpr (std::is_same_v<T, std::string>) {
      out += values[i];
    } else {
      out += std::to_string(static_cast<int>(values[i]));
    }
  }
  return out;
}

struct MemberCase {
  const char* line;
  const char* name;
  const char* expected;  // result, or "!" + error text
};

// The value is the run of digits after the first colon that follows the quoted name. So "2.5"
// gives "2", "007" keeps its zeros, and any text between the name and the colon is skipped. The
// name must match exactly, so "K" and "kk" do not count.
TEST(JsonFields, NumberText) {
  const MemberCase cases[] = {
      {R"({"k":4096})", "k", "4096"},
      {"{\"k\": \t 4096,\"m\":1}", "k", "4096"},
      {R"({"k":007})", "k", "007"},
      {R"({"k":2.5})", "k", "2"},
      {R"({"k":12)", "k", "12"},
      {R"({"k" = junk :5})", "k", "5"},
      {R"({"params":{"k":7},"k":4096})", "k", "7"},
      {R"({"note":"copied "k":12 here","k":4096})", "k", "12"},
      {R"({"k":-5})", "k", "!malformed JSON integer field: k"},
      {R"({"k":"12"})", "k", "!malformed JSON integer field: k"},
      {R"({"k":true})", "k", "!malformed JSON integer field: k"},
      {R"({"k":   )", "k", "!malformed JSON integer field: k"},
      {R"({"k" 5})", "k", "!malformed JSON integer field: k"},
      {R"({"x":1,"k")", "k", "!malformed JSON integer field: k"},
      {R"({"K":1})", "k", "!missing JSON field: k"},
      {R"({"kk":1})", "k", "!missing JSON field: k"},
  };
  for (const MemberCase& c : cases) {
    EXPECT_EQ(outcome([&] { return json_number_text(c.line, c.name); }), c.expected) << c.line;
  }
}

// The text between the next two quotes after the colon comes back raw, with its escapes undecoded,
// whatever type the value has.
TEST(JsonFields, StringText) {
  const MemberCase cases[] = {
      {R"({"seed":"abc"})", "seed", "abc"},
      {R"({"seed":""})", "seed", ""},
      {R"({"seed" : "x y"})", "seed", "x y"},
      // Not a string value: the next quoted text of the line is taken, whatever it is.
      {R"({"seed":12,"x":"ab"})", "seed", "x"},
      {R"({"seed":[12,"ab"]})", "seed", "ab"},
      {R"({"seed":"a\"b"})", "seed", R"(a\"b)"},
      {R"({"seed":"a\nb"})", "seed", R"(a\nb)"},
      {R"({"seed":"ab)", "seed", "!unterminated JSON string field: seed"},
      // A quote after any backslash never ends the value, even an escaped one.
      {R"({"seed":"a\\"})", "seed", "!unterminated JSON string field: seed"},
      {R"({"seed":12})", "seed", "!malformed JSON string field: seed"},
      {R"({"x":1,"seed")", "seed", "!malformed JSON string field: seed"},
      {R"({"seed" "a"})", "seed", "!malformed JSON string field: seed"},
      {R"({"Seed":"a"})", "seed", "!missing JSON field: seed"},
  };
  for (const MemberCase& c : cases) {
    EXPECT_EQ(outcome([&] { return json_string_text(c.line, c.name); }), c.expected) << c.line;
  }
}

// Brackets are counted outside strings only, so a "]" inside a string does not close the array. An
// object value yields the first array found inside it.
TEST(JsonFields, ArrayText) {
  const MemberCase cases[] = {
      {R"({"params":[1,2],"x":3})", "params", "[1,2]"},
      {R"({"params":[["a","]"],1]})", "params", R"([["a","]"],1])"},
      {R"({"params":["a\"]",2]})", "params", R"(["a\"]",2])"},
      {R"({"params":[{"a":"}"},[]]})", "params", R"([{"a":"}"},[]])"},
      {R"({"params":{"x":[1,2]}})", "params", "[1,2]"},
      {R"({"params":[]})", "params", "[]"},
      {R"({"params":[1,[2])", "params", "!unterminated JSON array field: params"},
      {R"({"params":["]])", "params", "!unterminated JSON array field: params"},
      {R"({"params":5})", "params", "!malformed JSON array field: params"},
      {R"({"p":[1]})", "params", "!missing JSON array field: params"},
  };
  for (const MemberCase& c : cases) {
    EXPECT_EQ(outcome([&] { return json_array_text(c.line, c.name); }), c.expected) << c.line;
  }
}

struct TextCase {
  const char* input;
  const char* expected;
};

// Only top-level commas split, and pieces keep their blanks. An empty piece in the middle stays,
// while an empty last piece is dropped. The text must open with '[' and close with ']'.
TEST(JsonFields, SplitArray) {
  const TextCase cases[] = {
      {"[]", ""},
      {R"(["a", {"b":[1,2]}, 3])", R"("a"| {"b":[1,2]}| 3)"},
      {R"(["a,b",1])", R"("a,b"|1)"},
      {R"(["x\",y",2])", R"("x\",y"|2)"},
      {"[1,,2]", "1||2"},
      {"[1,2,]", "1|2"},
      {"[ ]", " "},
      {"[[1,2],[3]]", "[1,2]|[3]"},
      {"[1],2,3]", "1],2,3"},  // an extra closer: depth goes negative, commas stop splitting
      {"1,2]", "!expected JSON array"},
      {"[1,2", "!expected JSON array"},
      {"[", "!expected JSON array"},
      {"", "!expected JSON array"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(outcome([&] { return joined(split_json_array(c.input)); }), c.expected) << c.input;
  }
  // joined cannot tell zero pieces from one empty piece, so the piece counts are checked directly.
  EXPECT_EQ(split_json_array("[1,,2]").size(), 3u);
  EXPECT_EQ(split_json_array("[ ]").size(), 1u);
}

// Blanks are trimmed. In a quoted value a backslash keeps the next character, even the closing
// quote, and no escape is decoded. A lone quote or an unclosed value comes back only trimmed.
TEST(JsonFields, UnquoteValue) {
  const TextCase cases[] = {
      {R"(  "a\\b\"c"  )", R"(a\b"c)"},
      {" true ", "true"},
      {"\t12\r\n", "12"},
      {"null", "null"},
      {"\"\"", ""},
      {"\"", "\""},
      {R"("\n")", "n"},
      {R"("a\")", "a\""},
      {R"("\u0041")", "u0041"},
      {R"("abc)", R"("abc)"},
      {"", ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(unquote_json_value(c.input), c.expected) << c.input;
  }
}

// Each element is unquoted and handed to stoi, so quoted numbers, leading blanks and signs are
// accepted, and 3.5 stops at 3.
TEST(JsonFields, IntArray) {
  const MemberCase cases[] = {
      {R"({"p":[0,"32",7]})", "p", "0|32|7"},
      {R"({"p":[]})", "p", ""},
      {R"({"p":[3.5, " -2", +4]})", "p", "3|-2|4"},
      {R"({"p":[2147483647,-2147483648]})", "p", "2147483647|-2147483648"},
      {R"({"q":[1]})", "p", "!missing JSON array field: p"},
      {R"({"p":[1,2)", "p", "!unterminated JSON array field: p"},
  };
  for (const MemberCase& c : cases) {
    EXPECT_EQ(outcome([&] { return joined(json_int_array(c.line, c.name)); }), c.expected) << c.line;
  }
  // stoi's own exceptions, not runtime errors: callers that catch by type see them as such.
  EXPECT_THROW(json_int_array(R"({"p":[1,,2]})", "p"), std::invalid_argument);
  EXPECT_THROW(json_int_array(R"({"p":[abc]})", "p"), std::invalid_argument);
  // One past the int32 maximum.
  EXPECT_THROW(json_int_array(R"({"p":[2147483648]})", "p"), std::out_of_range);
}

// Two digits make each byte, in either case; blanks and a 0x prefix are invalid.
TEST(JsonFields, HexDecode) {
  const TextCase cases[] = {
      {"", ""},
      {"0aFf", "10|255"},
      {"00ff7F80", "0|255|127|128"},
      {"abc", "!hex data has odd length"},
      {"0g", "!invalid hex data"},
      {" 0", "!invalid hex data"},
      {"0x12", "!invalid hex data"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(outcome([&] { return joined(hex_decode(c.input)); }), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace korvane
