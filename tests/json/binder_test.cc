/*
 * Pins down how ObjectBinder copies the members of a decoded JSON object into C++ fields: key
 * matching, nulls, integer range, type errors, raw text and NULs. The fixture's bind() decodes a
 * body, then runs a newly built binder over it, writing into the shared rec_. Members a body
 * leaves out keep their earlier contents, so KeyMatching and IntegerRules reset rec_ before each
 * bind. Tests that need other fields or a callback build their own binder. A base::Error is true
 * when it holds an error, so ASSERT_FALSE(bind(...)) demands success.
 */
#include "json/binder.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravlin::json {
namespace {

// A record shaped like the workflow creation body, with one field of each kind.
struct Record {
  std::string name;
  int64_t timeout = 0;
  // Optional, so that an explicit 0 can be told from a null or absent member.
  std::optional<int64_t> maxAttempts;
  // Holds JSON source text, not a decoded string.
  std::string input;
  std::vector<std::string> dependsOn;
};

class BinderTest : public testing::Test {
 protected:
  // Decodes `body` and binds it into rec_.
  base::Error bind(std::string_view body) {
    // Decoding and binding errors leave by the same return, so a failure seen through bind() does
    // not tell which stage refused.
    base::Result<Value> v = DecodeFirst(body);
    if (!v.ok()) return v.error();
    return binder().Bind(*v);
  }

  // The binder writes through pointers into rec_. Resetting rec_ by assignment keeps those
  // addresses valid.
  ObjectBinder binder() {
    ObjectBinder b;
    b.Text("name", &rec_.name)
        .Int("timeout_sec", &rec_.timeout)
        .OptionalInt("max_attempts", &rec_.maxAttempts)
        .RawJSON("input", &rec_.input)
        .TextList("depends_on", &rec_.dependsOn);
    return b;
  }

  Record rec_;
};

TEST_F(BinderTest, BindsEachKind) {
  ASSERT_FALSE(bind(R"({"name":"n\u00e9","timeout_sec":-5,"max_attempts":0,
                       "input":{ "a" : [1, 2] },"depends_on":["a","b"],"other":{"x":1}})"));
  // The raw literal above hands the escape to the JSON decoder, while here the compiler expands
  // it; both must give the same bytes.
  EXPECT_EQ(rec_.name, "n\u00e9");
  EXPECT_EQ(rec_.timeout, -5);
  EXPECT_EQ(rec_.maxAttempts, std::optional<int64_t>(0));
  // Spaces inside the braces survive, but those around the value are not part of it.
  EXPECT_EQ(rec_.input, "{ \"a\" : [1, 2] }");
  EXPECT_EQ(rec_.dependsOn, (std::vector<std::string>{"a", "b"}));
}

TEST_F(BinderTest, AbsentMembersLeaveFieldsAlone) {
  ASSERT_FALSE(bind("{}"));
  EXPECT_EQ(rec_.name, "");
  EXPECT_EQ(rec_.timeout, 0);
  EXPECT_FALSE(rec_.maxAttempts.has_value());
  EXPECT_EQ(rec_.input, "");
  EXPECT_TRUE(rec_.dependsOn.empty());
}

TEST_F(BinderTest, KeyMatching) {
  struct Case {
    std::string_view body;
    std::string_view name;  // what lands in `name`
  };
  const Case cases[] = {
      {R"({"NAME":"a"})", "a"},
      {R"({"Name":"a"})", "a"},
      {R"({"nAmE":"a"})", "a"},
      {R"({"name ":"a"})", ""},       // not the same key
      {R"({"names":"a"})", ""},       // not a prefix match
      {R"({"n\u0061me":"a"})", "a"},  // keys are compared decoded
      {R"({"name":"a","name":"b"})", "b"},
      {R"({"name":"a","NAME":"b"})", "b"},  // a case-variant duplicate still wins by order
      {R"({"NAME":"b","name":"a"})", "a"},
      {R"({"name":"a","name":null})", "a"},  // a later null leaves the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Without the reset, the "name " case would still see the "a" bound by the case before it and
    // fail.
    rec_ = Record();
    ASSERT_FALSE(bind(c.body));
    EXPECT_EQ(rec_.name, c.name);
  }
}

TEST_F(BinderTest, NonAsciiCaseFolding) {
  // U+212A KELVIN SIGN folds to k, U+017F LONG S to s; other look-alikes do not.
  struct Case {
    std::string_view key;
    bool matches;
  };
  const Case cases[] = {
      {"tan\u212A", true},  {"\u212Aind", true}, {"\u212AIND", true},
      {"\u017Fize", true},  {"\u017FIZE", true}, {"\u0138ind", false},  // KRA is not k
      {"\u0455ize", false},                                             // Cyrillic dze is not s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string kind, size;
    ObjectBinder b;
    b.Text("kind", &kind).Text("size", &size).Text("tank", &size);
    // The text must outlive the Value, whose raw view points into it.
    const std::string body = "{\"" + std::string(c.key) + "\":\"x\"}";
    base::Result<Value> v = DecodeFirst(body);
    ASSERT_TRUE(v.ok());
    // An unmatched key is ignored, not an error, so binding succeeds in the false cases too.
    ASSERT_FALSE(b.Bind(*v));
    EXPECT_EQ(kind + size, c.matches ? "x" : "");
  }
}

TEST(ObjectBinder, ExactMatchBeatsFoldedMatch) {
  std::string lower, upper;
  ObjectBinder b;
  b.Text("id", &lower).Text("ID", &upper);
  // Members apply in document order: "ID" sets upper to "u", "id" sets lower to "l", then "Id"
  // overwrites lower with "f".
  base::Result<Value> v = DecodeFirst(R"({"ID":"u","id":"l","Id":"f"})");
  ASSERT_TRUE(v.ok());
  ASSERT_FALSE(b.Bind(*v));
  EXPECT_EQ(upper, "u");
  EXPECT_EQ(lower, "f");  // "Id" has no exact field; the first folded match takes it
}

TEST_F(BinderTest, NullRules) {
  // Non-default starting values make the three outcomes of null distinguishable: text and plain
  // integers stay, the optional and the list are emptied, and the raw field stores the word null
  // itself.
  rec_.name = "keep";
  rec_.timeout = 7;
  rec_.maxAttempts = 4;
  rec_.input = "old";
  rec_.dependsOn = {"x"};
  ASSERT_FALSE(bind(R"({"name":null,"timeout_sec":null,"max_attempts":null,"input":null,
                       "depends_on":null})"));
  EXPECT_EQ(rec_.name, "keep");
  EXPECT_EQ(rec_.timeout, 7);
  EXPECT_FALSE(rec_.maxAttempts.has_value());
  EXPECT_EQ(rec_.input, "null");
  EXPECT_TRUE(rec_.dependsOn.empty());
}

TEST_F(BinderTest, ListReplacesAndNullElementsBecomeEmpty) {
  rec_.dependsOn = {"old1", "old2", "old3"};
  ASSERT_FALSE(bind(R"({"depends_on":["a",null]})"));
  // Three old entries give way to two, and the null keeps its position as an empty string.
  EXPECT_EQ(rec_.dependsOn, (std::vector<std::string>{"a", ""}));
  ASSERT_FALSE(bind(R"({"depends_on":[]})"));
  EXPECT_TRUE(rec_.dependsOn.empty());
}

// The notation decides, not the value: 1.0 and 1e2 are whole numbers but are refused for their
// fraction or exponent. The limits are tested one step either side of the int64_t range.
TEST_F(BinderTest, IntegerRules) {
  struct Case {
    std::string_view number;
    std::optional<int64_t> want;  // none: a decoding error
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-2", -2},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"100000000000000000000", std::nullopt},
      {"2.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"1E2", std::nullopt},
      {"0e0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // Plain and optional integers must follow the same rules, so each number goes through both.
    for (std::string_view key : {"timeout_sec", "max_attempts"}) {
      SCOPED_TRACE(key);
      rec_ = Record();
      base::Error err = bind("{\"" + std::string(key) + "\":" + std::string(c.number) + "}");
      EXPECT_EQ(err.ok(), c.want.has_value()) << err.message();
      if (!c.want) continue;
      if (key == "timeout_sec") {
        EXPECT_EQ(rec_.timeout, *c.want);
      } else {
        // Comparing optional with optional also fails if the field was left unset.
        EXPECT_EQ(rec_.maxAttempts, c.want);
      }
    }
  }
}

TEST_F(BinderTest, TypeMismatchesFail) {
  for (std::string_view body : {
           R"({"name":1})", R"({"name":true})", R"({"name":["a"]})", R"({"name":{}})",
           R"({"timeout_sec":"5"})", R"({"timeout_sec":true})", R"({"timeout_sec":[1]})",
           R"({"max_attempts":"3"})", R"({"max_attempts":{}})", R"({"depends_on":"a"})",
           R"({"depends_on":{"a":1}})", R"({"depends_on":["a",1]})", R"({"depends_on":[["a"]]})",
           R"({"NAME":5})",  // a folded match is type-checked too
       }) {
    SCOPED_TRACE(body);
    base::Error err = bind(body);
    EXPECT_TRUE(err);
    EXPECT_NE(err.message(), "");
  }
  // The exact wording is checked once here; it names the JSON type, the field and the target type.
  base::Error err = bind(R"({"name":1})");
  EXPECT_EQ(err.message(), "cannot decode number into field \"name\" of type string");
}

TEST_F(BinderTest, RawJSONTakesAnyValueExactly) {
  for (std::string_view raw : {"\"a\\u0041\"", "-1.5e3", "true", "[ 1 ,\n 2 ]", "{}", "null"}) {
    SCOPED_TRACE(raw);
    ASSERT_FALSE(bind("{\"input\":" + std::string(raw) + "}"));
    // The comparison is with the source text, so the escape for A must stay six characters and the
    // line break inside the array must be kept.
    EXPECT_EQ(rec_.input, raw);
  }
}

TEST_F(BinderTest, TopLevelNullBindsNothingOtherNonObjectsFail) {
  rec_.name = "keep";
  // Null succeeds without touching a field, unlike the other non-objects below.
  EXPECT_FALSE(bind("null"));
  EXPECT_EQ(rec_.name, "keep");
  for (std::string_view body : {"[]", "[{\"name\":\"a\"}]", "\"name\"", "1", "true"}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(bind(body));
  }
  EXPECT_EQ(bind("[]").message(), "cannot decode array into an object");
  // None of the refused bodies may have written anything, not even the array whose element is an
  // object with a "name".
  EXPECT_EQ(rec_.name, "keep");
}

TEST(ObjectBinder, CustomReceivesEveryValueAndCanReject) {
  struct Task {
    std::string name;
    std::optional<int64_t> maxAttempts;
  };
  std::vector<Task> tasks;
  // Logs the type passed to each callback run, so the last assertion can show that it ran once per
  // Bind.
  std::vector<Type> seen;
  ObjectBinder b;
  // The callback gets nulls and wrong types as they come, so it has to deal with both itself. It
  // captures locals by reference and must not run after they are gone.
  b.Custom("tasks", [&](const Value& v) -> base::Error {
    seen.push_back(v.type);
    if (v.type == Type::kNull) {
      tasks.clear();
      return base::Error();
    }
    if (v.type != Type::kArray) return base::Error("tasks must be an array");
    // Clearing first makes a new array replace the old tasks instead of adding to them.
    tasks.clear();
    for (const Value& item : v.items) {
      Task t;
      // A new binder for each element, because its pointers lead into this iteration's t; binding
      // must finish before t is moved.
      ObjectBinder tb;
      tb.Text("name", &t.name).OptionalInt("max_attempts", &t.maxAttempts);
      if (base::Error err = tb.Bind(item)) return err;
      tasks.push_back(std::move(t));
    }
    return base::Error();
  });

  base::Result<Value> ok = DecodeFirst(R"({"tasks":[{"name":"a"},{"Name":"b","max_attempts":2}]})");
  ASSERT_TRUE(ok.ok());
  ASSERT_FALSE(b.Bind(*ok));
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].name, "a");
  EXPECT_FALSE(tasks[0].maxAttempts.has_value());
  EXPECT_EQ(tasks[1].name, "b");
  EXPECT_EQ(tasks[1].maxAttempts, std::optional<int64_t>(2));

  // Custom fields match keys without regard to case as well.
  base::Result<Value> null = DecodeFirst(R"({"TASKS":null})");
  ASSERT_TRUE(null.ok());
  ASSERT_FALSE(b.Bind(*null));
  EXPECT_TRUE(tasks.empty());

  // 2.5 is valid JSON, so decoding succeeds and only the nested OptionalInt refuses it.
  base::Result<Value> bad = DecodeFirst(R"({"tasks":[{"max_attempts":2.5}]})");
  ASSERT_TRUE(bad.ok());
  base::Error err = b.Bind(*bad);
  ASSERT_TRUE(err);
  // rfind from position 0 is a prefix test: the outer binder puts its field name before the
  // callback's own message.
  EXPECT_EQ(err.message().rfind("field \"tasks\": ", 0), 0u) << err.message();
  EXPECT_EQ(seen, (std::vector<Type>{Type::kArray, Type::kNull, Type::kArray}));
}

}  // namespace
}  // namespace ravlin::json

namespace ravlin::json {
namespace {

// A NUL cannot be stored as sent, so every field that keeps text refuses one,
// wherever in the value it hides; an escaped backslash before "u0000" is no NUL.
TEST_F(BinderTest, TextFieldsRefuseNul) {
  struct Case {
    std::string_view body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"name":"a\u0000"})", false},
      {R"({"depends_on":["x","\u0000y"]})", false},
      {R"({"input":"\u0000"})", false},
      {R"({"input":{"a":[1,{"b":"c\u0000"}]}})", false},
      {R"({"input":{"k\u0000":1}})", false},
      {R"({"input":"\\\u0000"})", false},  // an escaped backslash, then a NUL
      {R"({"name":"a\\u0000","input":{"\\u0000":"\\\\u0000"},"depends_on":["\\u0000"]})", true},
      {R"({"input":"\u0001 \u00000"})", false},
      {R"({"input":"\u0001 \u1000"})", true},
      {R"({"other":"\u0000","name":"n"})", true},  // not bound, so not kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Only the verdict is compared, so values left in rec_ by earlier cases do not matter.
    EXPECT_EQ(bind(c.body).ok(), c.ok);
  }
}

}  // namespace
}  // namespace ravlin::json
