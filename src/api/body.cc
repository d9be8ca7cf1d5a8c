/*
 * Checks client input before it reaches the store.
 */
#include "api/body.h"

#include "json/utf8.h"
#include "json/value.h"

namespace ravlin::api {

base::Error decodeBody(std::string_view body, const json::ObjectBinder& binder) {
  auto value = json::DecodeFirst(body, json::Unicode::kStrict);
  if (!value.ok()) return value.error();
  return binder.Bind(*value);
}

bool isStorableText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\0') return false;
    const json::Rune r = json::DecodeRune(s, i);
    if (!r.valid) return false;
    // The step is the rune's length in bytes, so "é" moves i by 2 and i stays on a rune boundary.
    i += r.size;
  }
  return true;
}

}  // namespace ravlin::api
