# cmake -DINPUT=<32x32 BGRA pixels> -DOUTPUT=<file.cpp> -P embed_window_icon.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
if(NOT hex_length EQUAL 8192)
  message(FATAL_ERROR "${INPUT} must hold 32 x 32 pixels of 4 bytes")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
     "// Generated from window-icon-32.bgra. Do not edit.\n"
     "#include <cstdint>\n\n#include \"config/window_icon.hpp\"\n\n"
     "namespace pixmoor::config {\n\nnamespace {\nconstexpr std::uint8_t kPixels[] = {${bytes}};\n}\n\n"
     "std::span<const std::uint8_t> embedded_window_icon_bgra() { return kPixels; }\n\n"
     "}  // namespace pixmoor::config\n")
