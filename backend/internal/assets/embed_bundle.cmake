# Writes OUT, a C++ source defining EmbeddedWebFiles() over every file that MANIFEST lists
# (one absolute path a line, all below ROOT). Run with cmake -P at build time.
cmake_minimum_required(VERSION 3.25)

file(READ "${MANIFEST}" files)
string(REPLACE "\n" ";" files "${files}")
list(REMOVE_ITEM files "")

# Bytes become "\xNN" escapes in string literals, 64 bytes a line: compilers take long
# literals far faster than brace-initialised arrays.
function(escape_bytes hex out)
  string(REPEAT "[0-9a-f]" 128 line)
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(REGEX REPLACE "\n$" "" hex "${hex}")
  string(REPLACE "\n" "\"\n        \"" hex "${hex}")
  set(${out} "\"${hex}\"" PARENT_SCOPE)
endfunction()

set(entries "")
foreach(f IN LISTS files)
  file(RELATIVE_PATH name "${ROOT}" "${f}")
  string(HEX "${name}" nameHex)
  string(LENGTH "${name}" nameLen)
  file(SIZE "${f}" dataLen)
  file(READ "${f}" dataHex HEX)
  escape_bytes("${nameHex}" nameLit)
  escape_bytes("${dataHex}" dataLit)
  string(APPEND entries "        File{std::string_view(${nameLit}, ${nameLen}),\n"
                        "             std::string_view(${dataLit}, ${dataLen})},\n")
endforeach()

if(entries)
  set(body "static const File files[] = {\n${entries}    };\n    return files;")
else()
  set(body "return {};")
endif()

file(WRITE "${OUT}.tmp" "// Generated from the built web page; do not edit.\n"
  "#include \"internal/assets/embedded.hpp\"\n\n"
  "namespace vandrel::assets {\n\n"
  "std::span<const File> EmbeddedWebFiles() {\n    ${body}\n}\n\n"
  "}  // namespace vandrel::assets\n")
file(RENAME "${OUT}.tmp" "${OUT}")
