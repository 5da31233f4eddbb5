# Writes OUTPUT: a C++ file holding the texts of BRIDGE and TRANSPORT as byte
# arrays, so no character in them needs escaping.
set(arrays "")
set(functions "")
foreach(pair "bridge_source;${BRIDGE}" "transport_source;${TRANSPORT}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "constexpr char k_${name}[] = {${bytes} 0};\n")
  string(APPEND functions "std::string_view ${name}() { return {k_${name}, ${size}}; }\n")
endforeach()

file(WRITE ${OUTPUT}.tmp
     "// Generated from ui/bridge/bridge.js and shell/gtk/webkit_transport.js.\n"
     "#include \"shell/gtk/bridge.hpp\"\n\n"
     "namespace pixmoor::shell::gtk {\nnamespace {\n${arrays}}  // namespace\n\n"
     "${functions}\n}  // namespace pixmoor::shell::gtk\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
