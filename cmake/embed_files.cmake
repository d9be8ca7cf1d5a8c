# Turns the web console's files (every file in UI_DIR) and the OpenAPI
# document (DOC) into one C++ source of byte arrays, so the server reads
# nothing from disk to serve them.
file(GLOB ui_files RELATIVE ${UI_DIR} ${UI_DIR}/*)
list(SORT ui_files)

# Appends `name` as a byte array; one trailing zero keeps an empty file legal.
function(append_bytes var name path)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  set(${var} "${${var}}const unsigned char ${name}[] = {\n    ${hex}0};\n" PARENT_SCOPE)
endfunction()

set(out "// Generated from ui/ and src/api/openapi.json; do not edit.\n#include \"api/assets.h\"\n\nnamespace ravlin::api {\n\nnamespace {\n\n")
set(n 0)
foreach(f ${ui_files})
  if(NOT IS_DIRECTORY ${UI_DIR}/${f})
    append_bytes(out kFile${n} ${UI_DIR}/${f})
    math(EXPR n "${n} + 1")
  endif()
endforeach()
append_bytes(out kDocument ${DOC})
string(APPEND out "\nstd::string_view view(const unsigned char* bytes, size_t size) {\n  return {reinterpret_cast<const char*>(bytes), size - 1};\n}\n\n}  // namespace\n\n")
string(APPEND out "const std::vector<Asset>& consoleAssets() {\n  static const std::vector<Asset>* const kAssets = new std::vector<Asset>{\n")
set(n 0)
foreach(f ${ui_files})
  if(NOT IS_DIRECTORY ${UI_DIR}/${f})
    string(APPEND out "      {\"${f}\", view(kFile${n}, sizeof kFile${n})},\n")
    math(EXPR n "${n} + 1")
  endif()
endforeach()
string(APPEND out "  };\n  return *kAssets;\n}\n\nstd::string_view openAPIDocument() {\n  return view(kDocument, sizeof kDocument);\n}\n\n}  // namespace ravlin::api\n")
file(WRITE ${OUT}.tmp "${out}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
