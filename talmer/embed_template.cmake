# Turns the flame graph page into a C++ source holding it as one string.
file(READ "${IN}" content)
file(WRITE "${OUT}.tmp" "// Generated from flamegraph.html; do not edit.\n#include <string_view>\nnamespace talmer {\nextern const std::string_view kFlamegraphTemplate;\nconst std::string_view kFlamegraphTemplate = R\"talmer_html(${content})talmer_html\";\n}  // namespace talmer\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
