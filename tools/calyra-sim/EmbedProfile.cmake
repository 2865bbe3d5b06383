# Writes the default machine profile into a C++ source as a raw string.
file(READ ${INPUT} CONTENT)
file(WRITE ${OUTPUT}
  "// Generated from profiles/default.json; do not edit.\n"
  "namespace calyra::sim {\n"
  "const char *BuiltInProfileText() {\n"
  "  return R\"calyraprofile(${CONTENT})calyraprofile\";\n"
  "}\n"
  "}  // namespace calyra::sim\n")
