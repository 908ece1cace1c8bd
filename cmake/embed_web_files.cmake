# Writes one C++ source that holds every web/ file as a byte array, and a header that names them
# as std::string_view (file "app.js" becomes web_files::app_js). Run by a build step whenever a
# file changes: cmake -DOUTPUT_DIR=... -DFILES="a|b" -P embed_web_files.cmake
set(header "// Generated from web/ by the build. Do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace orvo::server::web_files {\n")
set(source "// Generated from web/ by the build. Do not edit.\n#include \"server/embedded_web_files.h\"\n\nnamespace orvo::server::web_files {\nnamespace {\n")
set(views "")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" symbol)
  file(READ "${file}" content HEX)
  string(LENGTH "${content}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
  string(APPEND header "extern const std::string_view ${symbol};\n")
  # A trailing NUL keeps the array non-empty for empty files; the view leaves it out.
  string(APPEND source "constexpr char ${symbol}_bytes[] = {${bytes}'\\0'};\n")
  string(APPEND views "const std::string_view ${symbol}{${symbol}_bytes, ${size}};\n")
endforeach()
string(APPEND header "\n}  // namespace orvo::server::web_files\n")
string(APPEND source "}  // namespace\n\n${views}\n}  // namespace orvo::server::web_files\n")
file(MAKE_DIRECTORY "${OUTPUT_DIR}/server")
file(WRITE "${OUTPUT_DIR}/server/embedded_web_files.h.tmp" "${header}")
file(WRITE "${OUTPUT_DIR}/embedded_web_files.cpp.tmp" "${source}")
# Rewrite only on change, so that a touched but unchanged file rebuilds nothing.
file(COPY_FILE "${OUTPUT_DIR}/server/embedded_web_files.h.tmp" "${OUTPUT_DIR}/server/embedded_web_files.h" ONLY_IF_DIFFERENT)
file(COPY_FILE "${OUTPUT_DIR}/embedded_web_files.cpp.tmp" "${OUTPUT_DIR}/embedded_web_files.cpp" ONLY_IF_DIFFERENT)
