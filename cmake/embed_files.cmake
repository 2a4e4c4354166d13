# Script mode of tolvo_embed (embed.cmake): writes OUTPUT from FILES.
set(text "// Generated from the files named below at build time; edit those.\n")
string(APPEND text "#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  string(MAKE_C_IDENTIFIER ${name} symbol)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Every byte as \xHH: an escape always ends where the next begins, and a
  # NUL or any other byte survives as it is.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND text "\n// ${name}\nextern const std::string_view ${symbol};\n")
  string(APPEND text "constexpr std::string_view ${symbol}{\"${escaped}\", ${size}};\n")
endforeach()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUTPUT} "${text}")
