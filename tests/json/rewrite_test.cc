/*
 * Checks the two functions that rewrite JSON text without building new values: Compact drops the
 * blanks between tokens, and Indent lays the text out over several lines. Both leave numbers and
 * existing escapes as written, but only Compact turns HTML characters and the separators U+2028
 * and U+2029 into escapes. They also differ on bad input: Compact returns an error, Indent an
 * empty string.
 */
#include "json/rewrite.h"

#include <string>

#include <gtest/gtest.h>

namespace ravlin::json {
namespace {

// Finding the end of a string needs care with backslashes: in the fourth row the second backslash
// is itself escaped, so the next quote closes the string and the blanks around the comma go.
TEST(Compact, RemovesBlanksOutsideStringsOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"{ \"a\" : [ 1 , 2 ] ,\n\t\"b\" :\r\n \"x y\" }", "{\"a\":[1,2],\"b\":\"x y\"}"},
      {"  42  \n", "42"},
      {"\"  spaced \\\"  out  \"", "\"  spaced \\\"  out  \""},
      {"[ \"a\\\\\" , \"b\" ]", "[\"a\\\\\",\"b\"]"},  // escaped backslash ends before the quote
      {"{}", "{}"},
      {"[ ]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<std::string> out = Compact(c.in);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(Compact, KeepsStringsAndNumbersAsStoredButEscapesHTMLAndSeparators) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"[1.50, 1E+2, -0, 10000000000000000000000]", "[1.50,1E+2,-0,10000000000000000000000]"},
      {"\"\\u0041\\n\\/ caf\u00e9\"", "\"\\u0041\\n\\/ caf\u00e9\""},
      {"{\"<k>\": \"a&b\"}", "{\"\\u003ck\\u003e\":\"a\\u0026b\"}"},
      {"\"\u2028 \u2029\"", "\"\\u2028 \\u2029\""},
      {"\"\\\\<\"", "\"\\\\\\u003c\""},  // after an escaped backslash
      {"\"\xff \"", "\"\xff \""},        // bytes are not repaired
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<std::string> out = Compact(c.in);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

// The whole input must be one value. "{} {}" and "{\"a\":1}x" fail here, though DecodeFirst would
// accept both and stop after the first object.
TEST(Compact, RejectsInvalidJSON) {
  for (std::string_view in : {"", "  ", "{", "{} {}", "[1,]", "{\"a\":1}x", "nul"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(Compact(in).ok());
  }
}

// Each level adds two spaces, while empty arrays and objects stay on one line. The final newline
// comes from the input; Indent adds none of its own.
TEST(Indent, ReindentsLikeTheClientShowsIt) {
  const std::string_view body =
      "{\"id\":\"wf_1\",\"n\":1748012345,\"tasks\":[{\"a\":[]},{}],\"o\":{\"x\":null}}\n";
  EXPECT_EQ(Indent(body),
            "{\n"
            "  \"id\": \"wf_1\",\n"
            "  \"n\": 1748012345,\n"
            "  \"tasks\": [\n"
            "    {\n"
            "      \"a\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"o\": {\n"
            "    \"x\": null\n"
            "  }\n"
            "}\n");
}

// Blanks are treated by position: dropped before the value, replaced within it and copied after
// it. In "[[[]]]" the two outer arrays are opened up, but the innermost is empty and stays "[]".
TEST(Indent, Cases) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {" \n\t{}", "{}"},                           // leading white space dropped
      {"{} \n \t", "{} \n \t"},                    // trailing white space copied
      {"[ ]\n", "[]\n"},                           // blanks inside an empty container
      {"{ \"a\" :1 }", "{\n  \"a\": 1\n}"},        // blanks between tokens replaced
      {"\"x, {y}: [z]\"\n", "\"x, {y}: [z]\"\n"},  // punctuation in strings untouched
      {"[\"<&>\",\"\\u003c\"]", "[\n  \"<&>\",\n  \"\\u003c\"\n]"},  // no re-escaping
      {"[1.0e+2,-0]", "[\n  1.0e+2,\n  -0\n]"},
      {"[[[]]]", "[\n  [\n    []\n  ]\n]"},
      {"7", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Indent(c.in), c.want);
  }
}

TEST(Indent, UsesTheGivenIndent) {
  EXPECT_EQ(Indent("{\"a\":[1]}", "\t"), "{\n\t\"a\": [\n\t\t1\n\t]\n}");
}

// An empty result can serve as the failure signal because valid JSON has at least one character.
// Trailing blanks are allowed, but a second value or stray text makes the whole input invalid.
TEST(Indent, InvalidJSONGivesEmptyText) {
  for (std::string_view in :
       {"", "\n", "not json\n", "{\"a\":1}{}\n", "{\"a\":1} x", "[1,]\n", "Error", "{\"a\":"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Indent(in), "");
  }
}

}  // namespace
}  // namespace ravlin::json
