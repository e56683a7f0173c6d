# Writes a C++ source holding a text file as a std::string_view:
# cmake -DIN=file -DOUT=file.cpp -DNAME=symbol -P embed_text.cmake
file(READ "${IN}" hex HEX)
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
