/*
 * Copies the members of a parsed JSON object into caller-owned variables through a table of
 * fields. The registration methods fill fields_ by way of add, which stores each key beside its
 * folded form. Bind then looks up each input member with find and lets bindField convert it by the
 * alternative its target holds. The first error ends the pass. Fields that no member named are not
 * reported and keep their values.
 */
#include "json/binder.h"

#include <charconv>

#include "json/utf8.h"

namespace ravlin::json {

namespace {

using base::Error;

std::string_view typeName(Type t) {
  switch (t) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "boolean";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

// Maps a key to the form in which keys that differ only in case are equal.
// Field keys are ASCII, so beyond ASCII only the two characters that fold to
// ASCII letters matter; every other character stays as it is.
std::string foldKey(std::string_view key) {
  // For example, "userId" and "USERID" both give "USERID", and U+017F followed by "ize" gives
  // "SIZE".
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    const Rune r = DecodeRune(key, i);
    if (r.valid && r.code >= 'a' && r.code <= 'z') {
      out.push_back(static_cast<char>(r.code - 'a' + 'A'));
    } else if (r.valid && r.code == 0x212A) {  // KELVIN SIGN
      out.push_back('K');
    } else if (r.valid && r.code == 0x017F) {  // LATIN SMALL LETTER LONG S
      out.push_back('S');
    } else {
      out.append(key, i, r.size);
    }
    // The loop relies on r.size being above zero for invalid bytes too; otherwise it would never
    // advance.
    i += r.size;
  }
  return out;
}

// Whether a string anywhere in a valid JSON text decodes to a NUL. A raw NUL
// byte cannot occur in valid JSON, so only the escape needs finding, told
// apart from an escaped backslash followed by "u0000".
bool escapesNul(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') continue;
    if (raw.substr(i + 1, 5) == "u0000") return true;
    ++i;  // the escaped character; a \uXXXX's digits hold no backslash
  }
  return false;
}

Error nulIn(std::string_view key) {
  return Error("field \"" + std::string(key) + "\" holds a NUL character");
}

Error mismatch(const Value& v, std::string_view key, std::string_view want) {
  return Error("cannot decode " + std::string(typeName(v.type)) + " into field \"" +
               std::string(key) + "\" of type " + std::string(want));
}

}  // namespace

base::Result<int64_t> ParseInt(const Value& v) {
  if (v.type != Type::kNumber) return Error("not a number: " + std::string(typeName(v.type)));
  const std::string_view t = v.raw;
  // The spelling decides, not the value: 1.0 and 1e3 are refused although both are whole numbers.
  if (t.find_first_of(".eE") != std::string_view::npos) {
    return Error("number " + std::string(t) + " is not an integer");
  }
  int64_t n = 0;
  // Overflow shows up in ec: 9223372036854775807 passes, 9223372036854775808 fails. Comparing end
  // with the end of the text makes sure that no character was left unread.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) {
    return Error("number " + std::string(t) + " does not fit in a 64-bit integer");
  }
  return n;
}

// Registration order matters only when keys are equal or differ just in case; find then prefers
// the earlier field.
ObjectBinder& ObjectBinder::add(std::string_view key, Target target) {
  fields_.push_back(Field{std::string(key), foldKey(key), std::move(target)});
  return *this;
}

ObjectBinder& ObjectBinder::Text(std::string_view key, std::string* out) {
  return add(key, TextField{out});
}
ObjectBinder& ObjectBinder::Int(std::string_view key, int64_t* out) {
  return add(key, IntField{out});
}
ObjectBinder& ObjectBinder::OptionalInt(std::string_view key, std::optional<int64_t>* out) {
  return add(key, OptionalIntField{out});
}
ObjectBinder& ObjectBinder::RawJSON(std::string_view key, std::string* out) {
  return add(key, RawField{out});
}
ObjectBinder& ObjectBinder::TextList(std::string_view key, std::vector<std::string>* out) {
  return add(key, ListField{out});
}
ObjectBinder& ObjectBinder::Custom(std::string_view key, CustomFn fn) {
  return add(key, std::move(fn));
}

// Makes two passes so that an exact match on a later field beats a folded match on an earlier one.
// With fields "id" and "ID", a member "ID" reaches the second and "Id" the first. The result
// points into fields_, so adding a field may invalidate it.
const ObjectBinder::Field* ObjectBinder::find(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return &f;
  }
  const std::string folded = foldKey(key);
  for (const Field& f : fields_) {
    if (f.folded == folded) return &f;
  }
  return nullptr;
}

base::Error ObjectBinder::Bind(const Value& v) const {
  if (v.type == Type::kNull) return Error();
  if (v.type != Type::kObject) {
    return Error("cannot decode " + std::string(typeName(v.type)) + " into an object");
  }
  for (const auto& [key, member] : v.members) {
    const Field* f = find(key);
    if (f == nullptr) continue;
    if (Error err = bindField(*f, member)) return err;
  }
  return Error();
}

// Tries the alternatives in turn; the target holds exactly one. The built-in kinds finish checking
// and converting before they write to out, so a member that fails leaves its own field untouched.
// For a Custom field that is up to the callback.
base::Error ObjectBinder::bindField(const Field& f, const Value& v) {
  const bool isNull = v.type == Type::kNull;
  if (const auto* t = std::get_if<TextField>(&f.target)) {
    if (isNull) return Error();
    if (v.type != Type::kString) return mismatch(v, f.key, "string");
    // v.str is decoded text, so an escaped NUL is a real zero byte by now.
    if (v.str.find('\0') != std::string::npos) return nulIn(f.key);
    *t->out = v.str;
  } else if (const auto* t = std::get_if<IntField>(&f.target)) {
    if (isNull) return Error();
    if (v.type != Type::kNumber) return mismatch(v, f.key, "integer");
    base::Result<int64_t> n = ParseInt(v);
    if (!n.ok()) return Error::Wrap("field \"" + f.key + "\"", n.error());
    *t->out = *n;
  } else if (const auto* t = std::get_if<OptionalIntField>(&f.target)) {
    if (isNull) {
      t->out->reset();
      return Error();
    }
    if (v.type != Type::kNumber) return mismatch(v, f.key, "integer");
    base::Result<int64_t> n = ParseInt(v);
    if (!n.ok()) return Error::Wrap("field \"" + f.key + "\"", n.error());
    *t->out = *n;
  } else if (const auto* t = std::get_if<RawField>(&f.target)) {
    // The raw text still has its escapes, so a search for a zero byte, as done for Text, would
    // miss the NUL.
    if (escapesNul(v.raw)) return nulIn(f.key);
    t->out->assign(v.raw);  // a null member's text is "null"
  } else if (const auto* t = std::get_if<ListField>(&f.target)) {
    if (isNull) {
      t->out->clear();
      return Error();
    }
    if (v.type != Type::kArray) return mismatch(v, f.key, "list of strings");
    // Collected aside so that a bad element halfway, as in ["a", 5], leaves the old list in place.
    std::vector<std::string> list;
    list.reserve(v.items.size());
    for (const Value& item : v.items) {
      if (item.type == Type::kNull) {
        list.emplace_back();
      } else if (item.type == Type::kString) {
        if (item.str.find('\0') != std::string::npos) return nulIn(f.key + "[]");
        list.push_back(item.str);
      } else {
        return mismatch(item, f.key + "[]", "string");
      }
    }
    *t->out = std::move(list);
  } else if (const auto* fn = std::get_if<CustomFn>(&f.target)) {
    // Null is not filtered out on this path, so the callback has to handle it.
    if (Error err = (*fn)(v)) return Error::Wrap("field \"" + f.key + "\"", err);
  }
  return Error();
}

}  // namespace ravlin::json
