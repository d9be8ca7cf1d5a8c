// Checks the reader against a reference parser on generated and mutated
// documents: both must agree on what is one valid JSON value, and on what a
// valid document decodes to.
//
// Inputs are normalised before the reference sees them, for two points where
// it departs from the reader on purpose, and the reader must give the same
// verdict on the normalised text as on the original:
// - a NUL byte ends the reference's input, so NULs become 0x01 (both bytes are
//   invalid anywhere in JSON text);
// - the reference refuses a high surrogate escape that no low one follows,
//   which is valid JSON syntax that the reader decodes to U+FFFD, so every
//   surrogate escape has its digits replaced by 0041.
// The reference is asked to validate UTF-8 only for documents that are valid; for
// others it runs without validation, as the reader accepts any byte >= 0x80
// inside strings. Numbers beyond the range of a double, which the reference
// refuses, are counted and left out.

#include <cctype>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "json/rewrite.h"
#include "json/utf8.h"
#include "json/value.h"

namespace ravlin::json {
namespace {

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    return out;
  }

  // One to three byte edits with characters that matter to a JSON parser.
  std::string Mutate(std::string doc) {
    static constexpr std::string_view kInteresting[] = {"{",
                                                        "}",
                                                        "[",
                                                        "]",
                                                        "\"",
                                                        ",",
                                                        ":",
                                                        "\\",
                                                        " ",
                                                        "\t",
                                                        "\n",
                                                        "\r",
                                                        "0",
                                                        "1",
                                                        "9",
                                                        "-",
                                                        "+",
                                                        ".",
                                                        "e",
                                                        "E",
                                                        "t",
                                                        "n",
                                                        "u",
                                                        "l",
                                                        "a",
                                                        "x",
                                                        "/",
                                                        "'",
                                                        std::string_view("\0", 1),
                                                        "\x01",
                                                        "\x1f",
                                                        "\x7f",
                                                        "\x80",
                                                        "\xbf",
                                                        "\xc0",
                                                        "\xc3",
                                                        "\xe2",
                                                        "\xed",
                                                        "\xf0",
                                                        "\xf4",
                                                        "\xf5",
                                                        "\xff",
                                                        "\\u",
                                                        "\\ud800",
                                                        "\\udc00",
                                                        "\xe2\x80\xa8",
                                                        "\xc3\xa9",
                                                        "\xef\xbb\xbf",
                                                        "\f",
                                                        "1e999",
                                                        "true",
                                                        "null"};
    const int edits = 1 + pick(3);
    for (int i = 0; i < edits; ++i) {
      const size_t at = doc.empty() ? 0 : pick(doc.size() + 1);
      const std::string_view ins = kInteresting[pick(std::size(kInteresting))];
      switch (pick(5)) {
        case 0:  // delete
          if (at < doc.size()) doc.erase(at, 1 + pick(2));
          break;
        case 1:  // insert
          doc.insert(at, ins);
          break;
        case 2:  // replace
          if (at < doc.size()) doc.replace(at, 1, ins);
          break;
        case 3:  // truncate
          doc.resize(at);
          break;
        default:  // duplicate a slice
          if (at < doc.size()) doc.insert(at, doc.substr(at, 1 + pick(8)));
      }
    }
    return doc;
  }

  // Something after the first value: white space, garbage or a second value.
  std::string Trailer() {
    static constexpr std::string_view kTrailers[] = {"",    " ", "\n", " x", "x",   "{}",
                                                     " {}", "]", ",",  "0",  " \"", "\t\r\n "};
    return std::string(kTrailers[pick(std::size(kTrailers))]);
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void space(std::string& out) {
    static constexpr std::string_view kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n", "  "};
    out += kSpaces[pick(std::size(kSpaces))];
  }

  void value(std::string& out, int depth) {
    const size_t kind = pick(depth > 6 ? 5 : 7);
    switch (kind) {
      case 0:
        out += "null";
        break;
      case 1:
        out += pick(2) ? "true" : "false";
        break;
      case 2:
        number(out);
        break;
      case 3:
      case 4:
        string(out);
        break;
      case 5: {
        out += '[';
        const size_t n = pick(5);
        for (size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          value(out, depth + 1);
          space(out);
        }
        if (n == 0) space(out);
        out += ']';
        break;
      }
      default: {
        out += '{';
        const size_t n = pick(5);
        for (size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          string(out);
          space(out);
          out += ':';
          space(out);
          value(out, depth + 1);
          space(out);
        }
        if (n == 0) space(out);
        out += '}';
      }
    }
  }

  void digits(std::string& out, size_t max) {
    const size_t n = 1 + pick(max);
    for (size_t i = 0; i < n; ++i)
      out += static_cast<char>('0' + pick(10));
  }

  void number(std::string& out) {
    if (pick(4) == 0) out += '-';
    if (pick(3) == 0) {
      out += '0';
    } else {
      out += static_cast<char>('1' + pick(9));
      if (pick(2)) digits(out, 18);
    }
    if (pick(3) == 0) {
      out += '.';
      digits(out, 6);
    }
    if (pick(4) == 0) {
      out += pick(2) ? 'e' : 'E';
      const size_t sign = pick(3);
      if (sign == 1) out += '+';
      if (sign == 2) out += '-';
      digits(out, 2);  // |exponent| < 100 keeps every number within a double
    }
  }

  void string(std::string& out) {
    static constexpr std::string_view kPieces[] = {"a",
                                                   "key",
                                                   " ",
                                                   "\\\"",
                                                   "\\\\",
                                                   "\\/",
                                                   "\\b",
                                                   "\\f",
                                                   "\\n",
                                                   "\\r",
                                                   "\\t",
                                                   "\\u0041",
                                                   "\\u00e9",
                                                   "\\u20AC",
                                                   "\\u0000",
                                                   "\\ud83d\\ude00",
                                                   "\\uD834\\uDD1E",
                                                   "\xc3\xa9",
                                                   "\xe2\x82\xac",
                                                   "\xf0\x9f\x98\x80",
                                                   "\xe2\x80\xa8",
                                                   "<&>",
                                                   "\x7f",
                                                   "'",
                                                   "{[:,]}"};
    out += '"';
    const size_t n = pick(5);
    for (size_t i = 0; i < n; ++i)
      out += kPieces[pick(std::size(kPieces))];
    out += '"';
  }

  std::mt19937 rng_;
};

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::string normalise(std::string doc) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] == '\0') doc[i] = '\x01';
  }
  for (size_t i = 0; i + 1 < doc.size(); ++i) {
    if (doc[i] != '\\') continue;
    if (doc[i + 1] == 'u' && i + 6 <= doc.size() && hex(doc[i + 2]) && hex(doc[i + 3]) &&
        hex(doc[i + 4]) && hex(doc[i + 5])) {
      const unsigned long code = std::stoul(doc.substr(i + 2, 4), nullptr, 16);
      if (code >= 0xD800 && code <= 0xDFFF) doc.replace(i + 2, 4, "0041");
    }
    ++i;  // the escaped character is never the start of another escape
  }
  return doc;
}

// The reader's verdict: one value followed only by white space.
bool readerAccepts(std::string_view doc, Value* out = nullptr) {
  base::Result<Value> v = DecodeFirst(doc);
  if (!v.ok()) return false;
  const size_t end = static_cast<size_t>(v->raw.data() - doc.data()) + v->raw.size();
  for (size_t i = end; i < doc.size(); ++i) {
    if (doc[i] != ' ' && doc[i] != '\t' && doc[i] != '\n' && doc[i] != '\r') return false;
  }
  if (out) *out = std::move(v).value();
  return true;
}

// Reads from a plain memory stream: the reference's length-taking Parse wraps
// its input in a stream that skips a leading byte-order mark, even a partial
// one, which JSON text does not allow.
rapidjson::ParseErrorCode referenceParse(const std::string& doc, rapidjson::Document& d) {
  rapidjson::MemoryStream in(doc.data(), doc.size());
  if (validUtf8(doc)) {
    d.ParseStream<rapidjson::kParseDefaultFlags | rapidjson::kParseValidateEncodingFlag>(in);
  } else {
    d.ParseStream<rapidjson::kParseDefaultFlags>(in);
  }
  return d.GetParseError();
}

// One shape for both trees: the same text when they decode alike. Numbers
// compare by kind only, as the reader keeps them as text.
std::string shape(const Value& v) {
  switch (v.type) {
    case Type::kNull:
      return "n";
    case Type::kBool:
      return v.boolean ? "t" : "f";
    case Type::kNumber:
      return "#";
    case Type::kString:
      return "s" + std::to_string(v.str.size()) + ":" + v.str;
    case Type::kArray: {
      std::string out = "[";
      for (const Value& item : v.items)
        out += shape(item);
      return out + "]";
    }
    case Type::kObject: {
      std::string out = "{";
      for (const auto& [k, m] : v.members) {
        out += "s" + std::to_string(k.size()) + ":" + k + shape(m);
      }
      return out + "}";
    }
  }
  return "?";
}

std::string shape(const rapidjson::Value& v) {
  const auto text = [](const rapidjson::Value& s) {
    const std::string str(s.GetString(), s.GetStringLength());
    return "s" + std::to_string(str.size()) + ":" + str;
  };
  if (v.IsNull()) return "n";
  if (v.IsBool()) return v.GetBool() ? "t" : "f";
  if (v.IsNumber()) return "#";
  if (v.IsString()) return text(v);
  std::string out;
  if (v.IsArray()) {
    out = "[";
    for (const rapidjson::Value& item : v.GetArray())
      out += shape(item);
    return out + "]";
  }
  out = "{";
  for (const auto& m : v.GetObject())
    out += text(m.name) + shape(m.value);
  return out + "}";
}

struct Tally {
  int agreedValid = 0, agreedInvalid = 0, skippedNumbers = 0;
};

void check(const std::string& doc, Tally& tally) {
  SCOPED_TRACE(testing::PrintToString(doc));
  const std::string norm = normalise(doc);
  Value ours;
  const bool accepted = readerAccepts(norm, &ours);
  ASSERT_EQ(readerAccepts(doc), accepted) << "normalising changed the verdict";

  rapidjson::Document d;
  const rapidjson::ParseErrorCode code = referenceParse(norm, d);
  if (accepted && code == rapidjson::kParseErrorNumberTooBig) {
    ++tally.skippedNumbers;
    return;
  }
  ASSERT_EQ(accepted, code == rapidjson::kParseErrorNone)
      << "reference: " << rapidjson::GetParseError_En(code) << " at " << d.GetErrorOffset();
  if (!accepted) {
    ++tally.agreedInvalid;
    return;
  }
  ++tally.agreedValid;
  if (validUtf8(norm)) {
    EXPECT_EQ(shape(ours), shape(d));
  }
}

TEST(ReaderDifferential, AgreesWithReferenceOnGeneratedAndMutatedDocuments) {
  Generator gen(20240517);
  Tally tally;
  for (int i = 0; i < 1500; ++i) {
    const std::string doc = gen.Document();
    {
      // Unmutated documents are valid by construction.
      SCOPED_TRACE(testing::PrintToString(doc));
      ASSERT_TRUE(readerAccepts(doc));
    }
    check(doc, tally);
    check(doc + gen.Trailer(), tally);
    for (int m = 0; m < 2; ++m)
      check(gen.Mutate(doc), tally);
    if (testing::Test::HasFatalFailure()) return;
  }
  // Both outcomes must be well represented, or the comparison proves little.
  EXPECT_GT(tally.agreedValid, 1500);
  EXPECT_GT(tally.agreedInvalid, 1500);
  EXPECT_LT(tally.skippedNumbers, 100);
  RecordProperty("valid", tally.agreedValid);
  RecordProperty("invalid", tally.agreedInvalid);
}

// The rewriters change only white space and escapes, so the value read back
// is the same, and they refuse exactly what the reader refuses.
TEST(RewriteProperties, CompactAndIndentKeepTheValue) {
  Generator gen(7);
  for (int i = 0; i < 1000; ++i) {
    const std::string doc = i % 2 ? gen.Document() : gen.Mutate(gen.Document());
    SCOPED_TRACE(testing::PrintToString(doc));
    Value original;
    const bool valid = readerAccepts(doc, &original);
    base::Result<std::string> compact = Compact(doc);
    const std::string indented = Indent(doc);
    ASSERT_EQ(compact.ok(), valid);
    ASSERT_EQ(indented.empty(), !valid);
    if (!valid) continue;

    Value fromCompact, fromIndent;
    ASSERT_TRUE(readerAccepts(*compact, &fromCompact)) << *compact;
    ASSERT_TRUE(readerAccepts(indented, &fromIndent)) << indented;
    EXPECT_EQ(shape(fromCompact), shape(original));
    EXPECT_EQ(shape(fromIndent), shape(original));
    base::Result<std::string> recompacted = Compact(indented);
    ASSERT_TRUE(recompacted.ok());
    EXPECT_EQ(*recompacted, *compact);
    EXPECT_EQ(compact->find_first_of("<>&"), std::string::npos);
    EXPECT_EQ(compact->find("\xe2\x80\xa8"), std::string::npos);
  }
}

TEST(ReaderDifferential, HandPickedDocuments) {
  Tally tally;
  for (std::string_view doc : {
           "[]",
           "{}",
           " 0 ",
           "-0",
           "0.0e-0",
           "[1e5,1E+5,1e-5]",
           "\"\\u0000\"",
           "[\"\\ud800\"]",
           "[\"\\ud800\\udc00\"]",
           "\"\\udc00\"",
           "{\"a\":{\"b\":[null,true,false]}}",
           "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
           "\"\xed\xa0\x80\"",
           "\"\xc0\xaf\"",
           "\"\xf5\"",
           "\"\xe2\x82\"",
           "[1]\n",
           "[1] x",
           "1 2",
           "{\"a\" :1 , \"a\":2}",
           "[01]",
           "[1.]",
           "[-]",
           "\"\\a\"",
           "[\"\x1f\"]",
           "\xef\xbb\xbf[]",
           "[1,]",
           "{,}",
           "[nul]",
       }) {
    check(std::string(doc), tally);
  }
}

}  // namespace
}  // namespace ravlin::json
