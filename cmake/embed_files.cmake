# Writes OUTPUT: a C++ source defining cv::webui::embeddedFiles(), the files
# FILES (relative to BASE) as byte arrays keyed by their relative path, each
# with an entity tag taken from its SHA-256 (so it changes exactly when the
# content does, and is fixed when the program is built).
set(body "// Generated from the files of src/web; do not edit.\n#include \"webui/embedded.h\"\n\nnamespace cv::webui {\nnamespace {\n")
set(entries "")
set(i 0)
string(REPLACE "|" ";" FILES "${FILES}")
foreach(rel ${FILES})
  file(READ "${BASE}/${rel}" hex HEX)
  file(SHA256 "${BASE}/${rel}" digest)
  string(SUBSTRING "${digest}" 0 32 tag)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char file${i}[] = {${bytes} 0};\n")
  string(APPEND entries "      {\"${rel}\", {std::string_view(file${i}, ${size}), \"\\\"${tag}\\\"\"}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::map<std::string, EmbeddedFile>& embeddedFiles() {\n  static const std::map<std::string, EmbeddedFile> files{\n${entries}  };\n  return files;\n}\n\n}  // namespace cv::webui\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
