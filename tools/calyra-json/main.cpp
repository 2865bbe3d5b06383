// calyra-json FILE...: shows how the firmware reads a document. Each file is
// parsed by the firmware's JSON library on a hosted machine's pool and printed
// as the firmware prints it (formatted, depth 0), or, with --check, only
// checked. A failure prints where parsing stopped and the rest of the input
// from there, as the driver's own messages do.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CalyraVersion.h"
#include "Library/MemoryAllocationLib.h"
#include "Machine.h"
#include "OrvikCJsonLib.h"

namespace {

constexpr const char *kUsage = "usage: calyra-json [--check] FILE...   (--version: the tool's version)\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

// 0 when the file parsed (and printed), 1 otherwise.
int ShowFile(const std::string &path, bool checkOnly) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << path << ": cannot read\n";
    return 1;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();  // the firmware sees it up to its first NUL

  JsonNode *root = JsonParse(text.c_str());
  if (root == nullptr) {
    if (JsonErrorPosition == nullptr) {
      std::cerr << path << ": parse failed (out of pool, or the input ends right after a backslash)\n";
    } else {
      std::cerr << path << ": parse failed at offset " << (JsonErrorPosition - text.c_str()) << " - "
                << JsonErrorPosition << "\n";
    }
    return 1;
  }
  int status = 0;
  if (!checkOnly) {
    CHAR8 *printed = JsonPrintValue(root, 0, TRUE);
    if (printed == nullptr) {
      std::cerr << path << ": print failed\n";
      status = 1;
    } else {
      std::cout << printed << "\n";
      FreePool(printed);
    }
  }
  JsonDelete(root);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  bool checkOnly = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--check") {
      checkOnly = true;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--version") {
      std::cout << "calyra-json " << CALYRA_VERSION << "\n";
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      std::cerr << "calyra-json: unknown option " << a << "\n";
      return Usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return Usage();

  calyra::host::Machine machine;
  machine.MakeCurrent();
  int status = 0;
  for (const auto &f : files) status |= ShowFile(f, checkOnly);
  return status;
}
