# Turns the page's files into one C++ source of byte arrays, run at build time:
#   cmake -DOUTPUT=file.cpp -DBASE=dir -DFILES="a.html;b.js" -P embed.cmake
# Each file becomes an array of its bytes (never a text literal), listed with
# its URL path ("/" for index.html, "/webapi/openapi.json" for the API's
# description) and its content type, which follows from
# the file's extension. An extension without a known type stops the build.
cmake_minimum_required(VERSION 3.16)

set(types_html "text/html; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_json "application/json")
set(types_svg "image/svg+xml")

string(REPEAT "0x[0-9a-f][0-9a-f]," 16 sixteen)
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS FILES)
  get_filename_component(ext "${name}" LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  if(NOT DEFINED types_${ext})
    message(FATAL_ERROR "embed.cmake: no content type for ${name}")
  endif()
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line (CMake's expressions know no {16}).
  string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${name}\nconst unsigned char kFile${index}[] = {\n    ${bytes}0};\n\n")
  if(name STREQUAL "index.html")
    set(path "/")
  elseif(name STREQUAL "openapi.json")
    set(path "/webapi/openapi.json")
  else()
    set(path "/${name}")
  endif()
  string(APPEND entries "    {\"${path}\", kFile${index}, ${size}, \"${types_${ext}}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated at build time from the files of web/; do not edit.\n#include \"page_files.h\"\n\n")
string(APPEND text "namespace vorn::serve {\nnamespace {\n\n${arrays}}  // namespace\n\n")
string(APPEND text "const EmbeddedFile kEmbeddedFiles[] = {\n${entries}    {nullptr, nullptr, 0, nullptr},\n};\n\n")
string(APPEND text "}  // namespace vorn::serve\n")
file(WRITE "${OUTPUT}" "${text}")
