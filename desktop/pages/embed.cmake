# Writes OUT, a C++ unit that holds each of FILES (in folder DIR) as text,
# for the pages the local API serves from inside the program.
set(text "// Made by desktop/pages/embed.cmake from desktop/pages/; edit those files.\n")
string(APPEND text "#include \"desktop/local_api.h\"\n\nnamespace varnel::desktop::api {\n\n")
string(APPEND text "std::optional<std::string_view> Page(std::string_view name) {\n")
foreach(f IN LISTS FILES)
  file(READ ${DIR}/${f} body)
  string(APPEND text "  if (name == \"${f}\") return std::string_view(R\"varnelpage(${body})varnelpage\");\n")
endforeach()
string(APPEND text "  return std::nullopt;\n}\n\n}  // namespace varnel::desktop::api\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
