/*
 * Checks DecodeFirst, which reads the first JSON value of a text and returns either a tree of
 * Value nodes or an error with a message. Many tests walk a table of inputs, with SCOPED_TRACE
 * tagging a failure with its row, and compare the raw text a node spans, its decoded content or
 * the message on refusal. Raw spans point into the input, so a test that reads their bytes keeps
 * that input alive. Later tests push nesting to kMaxDepth, also on a small thread stack, and set
 * strict Unicode handling against the lenient default.
 */
#include <string>

#include <gtest/gtest.h>
#include <pthread.h>

#include "json/value.h"

namespace ravlin::json {
namespace {

// A body without any value is told apart from one that breaks off inside a value: blanks alone
// give "EOF", while "[1" gives "unexpected EOF" in ErrorMessagesNameTheProblem.
TEST(DecodeFirst, EmptyOrBlankBodyIsEOF) {
  for (std::string_view body : {"", " ", " \t\r\n "}) {
    // PrintToString escapes control characters, so the blank bodies can be told apart in failure
    // output.
    SCOPED_TRACE(testing::PrintToString(body));
    base::Result<Value> v = DecodeFirst(body);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "EOF");
  }
}

// Text after the first value is not an error, even when it is malformed, as in "[]]". A closing
// bracket ends an array or object by itself, so "{}garbage" passes, but a scalar needs a blank or
// the end of the input behind it.
TEST(DecodeFirst, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string_view body;
    std::string_view raw;  // the first value's text
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"  \n{\"a\":1}{\"b\":2}", "{\"a\":1}"},
      {"[1,2]xyz", "[1,2]"},
      {"{}garbage", "{}"},
      {"[]]", "[]"},
      {"null", "null"},
      {"null  junk", "null"},
      {"null\n{", "null"},
      {"123 abc", "123"},
      {"-0.5e+3\t", "-0.5e+3"},
      {"\"a\" \"b\"", "\"a\""},
      {"true\r", "true"},
      {" false ", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Result<Value> v = DecodeFirst(c.body);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->raw, c.raw);
    // The view points into the caller's buffer.
    EXPECT_GE(v->raw.data(), c.body.data());
    // The end of the span may equal the end of the input, as for "null", but must not lie past it.
    EXPECT_LE(v->raw.data() + v->raw.size(), c.body.data() + c.body.size());
  }
}

// Each body starts with a complete scalar: without this rule "01" would read as 0 and "truefalse"
// as true. A comma is no terminator at top level either, so "null," is refused although "[null,1]"
// would be fine.
TEST(DecodeFirst, TopLevelScalarMustEndAtBlankOrEnd) {
  for (std::string_view body : {"nullx", "123abc", "\"a\"x", "truefalse", "0x10", "1.5.3", "01",
                                "-0-", "\"a\"\"b\"", "null,"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodeFirst(body).ok());
  }
  base::Result<Value> v = DecodeFirst("nullx");
  EXPECT_EQ(v.error().message(), "invalid character 'x' after top-level value");
}

TEST(DecodeFirst, RawSpansKeepInnerWhiteSpace) {
  // A named string rather than a temporary, because the raw spans compared below point into it.
  const std::string body =
      "{ \"input\" : { \"a\" : [ 1 , 2 ] ,\n\t\"b\":\"x y\" } , \"n\": -1e5 }  ";
  base::Result<Value> v = DecodeFirst(body);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->type, Type::kObject);
  // The span runs from the opening to the closing brace, so the two blanks at the end of the input
  // are left out.
  EXPECT_EQ(v->raw, "{ \"input\" : { \"a\" : [ 1 , 2 ] ,\n\t\"b\":\"x y\" } , \"n\": -1e5 }");
  ASSERT_EQ(v->members.size(), 2u);
  EXPECT_EQ(v->members[0].first, "input");
  const Value& input = v->members[0].second;
  EXPECT_EQ(input.raw, "{ \"a\" : [ 1 , 2 ] ,\n\t\"b\":\"x y\" }");
  ASSERT_EQ(input.members.size(), 2u);
  EXPECT_EQ(input.members[0].second.raw, "[ 1 , 2 ]");
  ASSERT_EQ(input.members[0].second.items.size(), 2u);
  EXPECT_EQ(input.members[0].second.items[1].raw, "2");
  EXPECT_EQ(input.members[1].second.raw, "\"x y\"");
  // For a string, raw keeps the quotation marks and str holds the content without them.
  EXPECT_EQ(input.members[1].second.str, "x y");
  EXPECT_EQ(v->members[1].second.type, Type::kNumber);
  EXPECT_EQ(v->members[1].second.raw, "-1e5");
}

// Members form a sequence, not a map: both "b" entries survive, at positions 0 and 2, and "a" is
// not sorted ahead of them. Code that looks up a key must therefore decide which duplicate counts.
TEST(DecodeFirst, TypesAndMembersInInputOrderWithDuplicates) {
  base::Result<Value> v =
      DecodeFirst(R"({"b":true,"a":false,"b":null,"s":"x","n":0,"l":[],"o":{}})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  const auto& m = v->members;
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[0].second.type, Type::kBool);
  EXPECT_TRUE(m[0].second.boolean);
  EXPECT_EQ(m[1].first, "a");
  EXPECT_FALSE(m[1].second.boolean);
  EXPECT_EQ(m[2].first, "b");
  EXPECT_EQ(m[2].second.type, Type::kNull);
  EXPECT_EQ(m[2].second.raw, "null");
  EXPECT_EQ(m[3].second.type, Type::kString);
  EXPECT_EQ(m[4].second.type, Type::kNumber);
  EXPECT_EQ(m[5].second.type, Type::kArray);
  EXPECT_TRUE(m[5].second.items.empty());
  EXPECT_EQ(m[6].second.type, Type::kObject);
  EXPECT_TRUE(m[6].second.members.empty());
}

TEST(DecodeFirst, RejectsMalformedJSON) {
  // Several rows are near misses. "\"\\\"" is an opening quote and an escaped one, so the string
  // never closes. "[1.e5]" lacks a digit after the point. A raw tab or newline is refused inside a
  // string, though both are blanks between tokens.
  const std::string_view bodies[] = {
      "x",
      "{",
      "[",
      "{\"a\"}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{\"a\":1,}",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{a:1}",
      "{'a':1}",
      "['a']",
      "01",
      "[01]",
      "-01",
      "[-]",
      "[1.]",
      "[.5]",
      "[1e]",
      "[1e+]",
      "[+1]",
      "[1.e5]",
      "NaN",
      "[Infinity]",
      "[nul]",
      "[True]",
      "\"abc",
      "\"\\x\"",
      "\"\\u12g4\"",
      "\"\\u12\"",
      "\"\\\"",
      "[\"a\tb\"]",
      "\"a\nb\"",
      "\"\x01\"",
      "\xef\xbb\xbf{}",  // a byte-order mark is not white space
      "\f{}",            // form feed is not white space
      "[\x80]",
      "{\"a\":1\"b\":2}",
      "{\"a\":1 , }",
  };
  for (std::string_view body : bodies) {
    SCOPED_TRACE(testing::PrintToString(std::string(body)));
    base::Result<Value> v = DecodeFirst(body);
    // The streamed part is evaluated only if the check fails, which is when v holds a value, so
    // v->raw is never taken from an error.
    EXPECT_FALSE(v.ok()) << "raw: " << v->raw;
    // EXPECT_FALSE does not end the test, so the error is read only when there is one.
    if (!v.ok()) {
      EXPECT_NE(v.error().message(), "");
    }
  }
}

// The message depends on what could have come next: after the comma in "[1,]" a value is due,
// after the one in "{\"a\":1,}" a key. Running out of input is reported as such, even inside a
// literal like "tru". An unprintable byte is shown as a hex escape.
TEST(DecodeFirst, ErrorMessagesNameTheProblem) {
  struct Case {
    std::string_view body, message;
  };
  const Case cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"[1", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"tru", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Result<Value> v = DecodeFirst(c.body);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(DecodeFirst, DecodesStrings) {
  struct Case {
    std::string name;
    std::string body;
    // A std::string, built with an explicit length in the NUL row, since a plain literal would end
    // at the NUL.
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("abc")", "abc"},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"("\u0041\u00e9\u20AC")", "A\u00e9\u20ac"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"surrogate pair", R"("\ud83d\ude00")", "\U0001F600"},
      {"upper-case pair", R"("\uD83D\uDE00")", "\U0001F600"},
      {"lone high at end", R"("\ud800")", "\ufffd"},
      {"lone high then letter", R"("\ud800x")", "\ufffdx"},
      {"high then non-low escape", R"("\ud800\u0041")", "\ufffdA"},
      {"two highs", R"("\ud800\ud800")", "\ufffd\ufffd"},
      {"lone low", R"("\udc00")", "\ufffd"},
      {"low then high", R"("\udc00\ud800")", "\ufffd\ufffd"},
      {"raw UTF-8 kept", "\"\xe2\x82\xac\xf0\x9f\x98\x80\"", "\u20ac\U0001F600"},
      {"raw U+2028 kept", "\"\xe2\x80\xa8\"", "\u2028"},
      {"invalid byte", "\"a\xffz\"", "a\ufffdz"},
      {"truncated sequence", "\"\xe2\x82\"", "\ufffd\ufffd"},
      {"overlong slash", "\"\xc0\xaf\"", "\ufffd\ufffd"},
      {"UTF-8 surrogate", "\"\xed\xa0\x80\"", "\ufffd\ufffd\ufffd"},
      {"DEL raw", "\"\x7f\"", "\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Value> v = DecodeFirst(c.body);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->type, Type::kString);
    EXPECT_EQ(v->str, c.want);
    // Replacement affects str only; raw still holds the original escapes and invalid bytes.
    EXPECT_EQ(v->raw, c.body);
  }
}

TEST(DecodeFirst, DecodesObjectKeys) {
  base::Result<Value> v = DecodeFirst(R"({"\u006eame":1,"a\"b":2})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->members.size(), 2u);
  EXPECT_EQ(v->members[0].first, "name");
  EXPECT_EQ(v->members[1].first, "a\"b");
}

// Numbers are checked for syntax, not range. The 30-digit integer exceeds 64 bits and 1e400
// exceeds a double, yet both are accepted with their text intact, which leaves conversion and
// overflow to the caller.
TEST(DecodeFirst, NumbersKeepTheirText) {
  for (std::string_view n : {"0", "-0", "12", "-12.50", "1e5", "1E+05", "2.5e-3",
                             "123456789012345678901234567890", "1e400"}) {
    SCOPED_TRACE(n);
    base::Result<Value> v = DecodeFirst(n);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->type, Type::kNumber);
    EXPECT_EQ(v->raw, n);
  }
}

// For example, nested(2, '[', ']') gives "[[]]", and the length is 2 * depth plus that of inner.
std::string nested(size_t depth, char open, char close, std::string_view inner = "") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

TEST(DecodeFirst, DepthLimit) {
  base::Result<Value> ok = DecodeFirst(nested(kMaxDepth, '[', ']'));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // The input was a temporary and is gone by now, so only the size of the span may be read, not
  // its bytes.
  EXPECT_EQ(ok->raw.size(), 2 * kMaxDepth);

  base::Result<Value> deep = DecodeFirst(nested(kMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "exceeded max depth");

  std::string objects;
  // The loop includes kMaxDepth itself, so it opens kMaxDepth + 1 objects, one too many; the
  // closing braces match that count, leaving depth as the only fault.
  for (size_t i = 0; i <= kMaxDepth; ++i)
    objects += "{\"a\":";
  objects += "1" + std::string(kMaxDepth + 1, '}');
  EXPECT_FALSE(DecodeFirst(objects).ok());
}

// Runs `fn` on a thread with the stack size of a connection thread.
void runOnSmallStack(void (*fn)()) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // The lambda captures nothing and so converts to the plain function pointer that pthread_create
  // takes. The function to run travels as the void* argument and is cast back to its own type
  // before the call.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  reinterpret_cast<void (*)()>(arg)();
                  return nullptr;
                },
                reinterpret_cast<void*>(fn)),
            0);
  // The attributes matter only while the thread is created, so they can go before the join.
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(DecodeFirst, DeepInputFitsAConnectionThreadStack) {
  // Decoding, and dropping, a tree at the depth limit must not recurse: a
  // recursive parser or destructor overflows 256 KiB long before 10000 levels.
  runOnSmallStack([] {
    std::string body;
    // Arrays sit at even levels and objects at odd ones, so both kinds of nesting are covered. Two
    // levels would give "[{\"k\":0}]".
    for (size_t i = 0; i < kMaxDepth; ++i)
      body += i % 2 ? "{\"k\":" : "[";
    body += "0";
    // Closers are added from the innermost level outwards; testing before the decrement lets the
    // unsigned counter stop after 0.
    for (size_t i = kMaxDepth; i-- > 0;)
      body += i % 2 ? "}" : "]";
    // The tree is destroyed when this lambda returns, still on the small stack, which is what
    // tests dropping it.
    base::Result<Value> v = DecodeFirst(body);
    EXPECT_TRUE(v.ok()) << v.error().message();
    // Input far beyond the limit must also end in an error rather than exhaust the stack.
    EXPECT_FALSE(DecodeFirst(std::string(1'000'000, '[')).ok());
  });
}

}  // namespace
}  // namespace ravlin::json

namespace ravlin::json {
namespace {

// Strict decoding refuses exactly the strings that lenient decoding would
// change by putting U+FFFD in them.
TEST(DecodeFirst, StrictUnicodeRefusesWhatWouldBeReplaced) {
  struct Case {
    std::string body;
    bool strictOk;
  };
  const Case cases[] = {
      {"\"\xff\"", false},
      {"{\"a\":\"x\xc3\"}", false},              // truncated sequence
      {"{\"\xc0\xaf\":1}", false},               // overlong, in a key
      {"[\"\xed\xa0\x80\"]", false},             // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", false},           // beyond U+10FFFF
      {R"("\ud800")", false},                    // lone high surrogate
      {R"("\udc00\ud800")", false},              // reversed pair
      {R"("\ud800\u0041")", false},              // high then not low
      {R"("\ud83d\ude00")", true},               // a pair
      {"\"h\xc3\xa9 \xf0\x9f\x98\x80\"", true},  // valid multi-byte text
      {R"("\ufffd")", true},                     // the replacement itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Result<Value> strict = DecodeFirst(c.body, Unicode::kStrict);
    EXPECT_EQ(strict.ok(), c.strictOk);
    // Lenient decoding must accept every row, which proves that a strict refusal comes from the
    // Unicode rule and not from bad syntax.
    base::Result<Value> lenient = DecodeFirst(c.body);
    ASSERT_TRUE(lenient.ok());
    if (c.strictOk) {
      EXPECT_EQ(strict->raw, lenient->raw);
    }
  }
}

}  // namespace
}  // namespace ravlin::json
