// The JSON reader and the two rewriters take bodies straight from clients and
// from stored rows. Besides not crashing, they must agree with each other:
// whatever Compact accepts is one value that DecodeFirst reads, that Indent
// lays out, and that compacts to the same text from either form.

#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "json/binder.h"
#include "json/rewrite.h"
#include "json/value.h"
#include "json/writer.h"

using namespace ravlin;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);

  auto loose = json::DecodeFirst(in);
  auto strict = json::DecodeFirst(in, json::Unicode::kStrict);
  // Strict only refuses more; what it reads, the loose mode reads alike.
  if (strict.ok()) require(loose.ok() && loose->type == strict->type && loose->raw == strict->raw);

  auto compact = json::Compact(in);
  const std::string indented = json::Indent(in);
  if (compact.ok()) {
    require(json::DecodeFirst(*compact).ok());
    auto again = json::Compact(*compact);
    require(again.ok() && *again == *compact);
    require(!indented.empty());
    auto fromIndented = json::Compact(indented);
    require(fromIndented.ok() && *fromIndented == *compact);
  }

  if (loose.ok()) {
    (void)json::ParseInt(*loose);
    if (loose->type == json::Type::kString) {
      // A decoded string written back out reads as the same text.
      std::string out;
      json::AppendString(out, loose->str);
      auto back = json::DecodeFirst(out, json::Unicode::kStrict);
      require(back.ok() && back->type == json::Type::kString && back->str == loose->str);
    }
  }
  return 0;
}
