# Script mode: writes OUTPUT, a C++ source defining NAMESPACE::NAME as a
# std::string_view over the bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}
"// Generated from ${INPUT}.
#include \"resources/${HEADER}\"

namespace ${NAMESPACE} {
namespace {
const char kBytes[] = {
    ${bytes}'\\0'};
}  // namespace
const std::string_view ${NAME}{kBytes, ${size}};
}  // namespace ${NAMESPACE}
")
