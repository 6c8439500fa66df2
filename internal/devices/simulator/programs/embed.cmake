# Writes OUT, a C++ unit that holds the simulator helpers' Objective-C
# sources as text: the core compiles them on the person's Mac.
set(text "// Made by internal/devices/simulator/programs/embed.cmake; edit the .m files.\n")
string(APPEND text "#include \"internal/devices/simulator/helper.h\"\n\nnamespace varnel::devices::simulator {\n\n")
file(READ ${DIR}/simview.m simview)
file(READ ${DIR}/simax.m simax)
string(APPEND text "std::string_view simviewSource() {\n  return R\"varnelsrc(${simview})varnelsrc\";\n}\n\n")
string(APPEND text "std::string_view simaxSource() {\n  return R\"varnelsrc(${simax})varnelsrc\";\n}\n\n")
string(APPEND text "}  // namespace varnel::devices::simulator\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
