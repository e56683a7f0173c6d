# Writes a C++ source holding a text file as a std::string_view:
# cmake -DIN=file -DOUT=file.cpp -DNAME=symbol -P embed_text.cmake
# IN may list several files ("a.js;b.js"): they are joined, in order, inside
# one script function, "(function () {" ... "})();", so that what the first
# declares is seen by the others and by nothing else.
list(LENGTH IN count)
if(count GREATER 1)
  set(text "(function () {\n")
  foreach(f IN LISTS IN)
    file(READ "${f}" part)
    string(APPEND text "${part}\n")
  endforeach()
  string(APPEND text "})();\n")
  file(WRITE "${OUT}.txt" "${text}")
  file(READ "${OUT}.txt" hex HEX)
  file(REMOVE "${OUT}.txt")
else()
  file(READ "${IN}" hex HEX)
endif()
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.new" "// Generated; do not edit.
#include <string_view>

namespace {
const char kBytes[] = {${bytes}0};
}  // namespace

extern const std::string_view ${NAME};
const std::string_view ${NAME}(kBytes, ${size});
")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
