#include "json/writer.h"

#include <string>

#include <gtest/gtest.h>

namespace ravlin::json {
namespace {

// Gives the six-character escape n times as text, not the encoded character itself.
std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "\\ufffd";
  return out;
}

// AppendString only appends, so starting from an empty string leaves just the quoted form to
// compare.
std::string escaped(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// Each byte of a malformed sequence is replaced separately: f0 9f 98 followed by "!" gives three
// escapes, and the "!" is kept. Overlong forms, encoded surrogates and values above U+10FFFF count
// as malformed from their first byte, so a four-byte one gives four escapes. The rows next to
// these limits, such as ed 9f bf just below the surrogates, must be copied unchanged.
TEST(AppendString, Escaping) {
  struct Case {
    std::string name;
    // Held as std::string so that the row of control characters can include a NUL by giving its
    // length.
    std::string in;
    std::string want;  // without the surrounding quotation marks
  };
  const Case cases[] = {
      {"plain", "hello world", "hello world"},
      {"empty", "", ""},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"slash is not escaped", "a/b", "a/b"},
      {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"other controls lowercase hex", std::string("\x00\x01\x1f\x0b", 4),
       "\\u0000\\u0001\\u001f\\u000b"},
      {"DEL copied", "\x7f", "\x7f"},
      {"html characters", "<a href=\"x\">&amp;</a>",
       "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"U+2027 and U+202A untouched", "\u2027\u202a", "\u2027\u202a"},
      {"two-byte", "caf\u00e9", "caf\u00e9"},
      {"three-byte", "\u20ac\uffff", "\u20ac\uffff"},
      {"four-byte", "\U0001F600\U0010FFFF", "\U0001F600\U0010FFFF"},
      {"lone continuation byte", "a\x80z", "a\\ufffdz"},
      {"lead byte without continuation", "\xc3z", "\\ufffdz"},
      {"truncated three-byte at end", "\xe2\x82", "\\ufffd\\ufffd"},
      {"truncated four-byte then ascii", "\xf0\x9f\x98!", "\\ufffd\\ufffd\\ufffd!"},
      {"overlong two-byte C0 C1", "\xc0\xaf\xc1\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"surrogate D800 in UTF-8", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"surrogate DFFF in UTF-8", "\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd"},
      {"last before surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"F5 and above", "\xf5\x80\x80\x80\xff\xfe", fffd(6)},
      {"invalid byte then valid sequence", "\xff\u00e9<", "\\ufffd\u00e9\\u003c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.in), "\"" + c.want + "\"");
  }
}

TEST(AppendString, AppendsToExistingText) {
  std::string out = "x=";
  AppendString(out, "<");
  EXPECT_EQ(out, "x=\"\\u003c\"");
}

// A comma depends on what came before at the same level: none after a key or an opening bracket,
// one after a finished sibling, even an empty container, as in "[1,{},[],\"\"]". Raw text counts
// as a value for this purpose, but is copied as it is, inner blanks included. The smallest 64-bit
// integer is written as a subtraction because 9223372036854775808 does not fit a long long
// literal.
TEST(Writer, InsertsCommasBetweenSiblingsOnly) {
  Writer w;
  w.BeginObject()
      .Key("id")
      .String("wf_1")
      .Key("n")
      .Int(-9223372036854775807LL - 1)
      .Key("ok")
      .Bool(true)
      .Key("no")
      .Bool(false)
      .Key("none")
      .Null()
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .String("")
      .EndArray()
      .Key("raw")
      .Raw("{\"a\": [1, 2]}")
      .Key("after")
      .Int(0)
      .EndObject();
  EXPECT_EQ(w.str(),
            "{\"id\":\"wf_1\",\"n\":-9223372036854775808,\"ok\":true,\"no\":false,\"none\":null,"
            "\"list\":[1,{},[],\"\"],\"raw\":{\"a\": [1, 2]},\"after\":0}");
}

TEST(Writer, EscapesKeysAndValues) {
  Writer w;
  w.BeginObject().Key("a<b").String("\n&").EndObject();
  EXPECT_EQ(w.str(), "{\"a\\u003cb\":\"\\n\\u0026\"}");
}

// Take hands over the text and resets the writer, including its memory of a preceding sibling, so
// one writer can produce several documents in turn.
TEST(Writer, TakeLeavesAFreshWriter) {
  Writer w;
  w.BeginArray().Int(1).EndArray();
  EXPECT_EQ(w.Take(), "[1]");
  EXPECT_EQ(w.str(), "");
  w.Int(2);  // no comma left over from the taken value
  EXPECT_EQ(w.str(), "2");
}

}  // namespace
}  // namespace ravlin::json
