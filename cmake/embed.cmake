# Writes OUTPUT, a C++ source that defines NAME (declared in HEADER) as a
# std::string_view of the bytes of INPUT, so that the file is part of the
# binary. Run by the build whenever INPUT changes:
#   cmake -DINPUT=... -DOUTPUT=... -DNAME=... -DHEADER=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
# Every byte as a \x escape: the next one always begins with a backslash, so
# no escape runs into the following character.
string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
string(LENGTH "${hex}" hex_length)
math(EXPR length "${hex_length} / 2")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "constexpr std::string_view ${NAME}{\"${escaped}\", ${length}};\n")
