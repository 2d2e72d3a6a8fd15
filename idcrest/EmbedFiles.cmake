# cmake -DOUTPUT=<file.cpp> -DBASE=<dir> -DNAME=<function> -DFILES=<f1;f2;...> -P EmbedFiles.cmake
# Writes a C++ source defining `std::map<std::string, std::string> <NAME>()` in namespace
# idcrest: each file's path relative to BASE mapped to its bytes.
set(out "// Generated from the files under ${NAME}'s folder; do not edit.\n")
string(APPEND out "#include <map>\n#include <string>\n\nnamespace idcrest {\n\n")
string(APPEND out "std::map<std::string, std::string> ${NAME}() {\n  std::map<std::string, std::string> files;\n")
foreach(file IN LISTS FILES)
  file(RELATIVE_PATH relative "${BASE}" "${file}")
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND out "  {\n    static const char data[] = {${bytes} 0};\n")
  string(APPEND out "    files[\"${relative}\"] = std::string(data, ${size});\n  }\n")
endforeach()
string(APPEND out "  return files;\n}\n\n}  // namespace idcrest\n")
file(WRITE "${OUTPUT}.tmp" "${out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
