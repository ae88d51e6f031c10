# Script mode: writes OUTPUT, a C++ source holding the bytes of INPUT under SYMBOL.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
file(WRITE "${OUTPUT}"
    "#include <cstddef>\n"
    "extern const unsigned char ${SYMBOL}[] = {${bytes} 0x00};\n"
    "extern const std::size_t ${SYMBOL}_size = ${size};\n")
