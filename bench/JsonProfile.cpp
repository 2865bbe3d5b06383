// Parses (or prints) the 1 MB inventory document a fixed number of times, for
// instruction counts that do not depend on how busy the machine is:
//   valgrind --tool=callgrind --instr-atstart=no calyra_json_profile [parse|print] [N]
// Only the N measured rounds are counted; one round before them fills the
// pool's free lists, as a long-running firmware's would be.
#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Library/MemoryAllocationLib.h"
#include "Machine.h"
#include "OrvikCJsonLib.h"
#include "gen_inventory.h"

int main(int argc, char **argv) {
  bool print = argc > 1 && std::strcmp(argv[1], "print") == 0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  calyra::host::Machine machine;
  machine.MakeCurrent();
  const std::string text = MakeInventory(1024 * 1024);
  size_t out = 0;
  const auto start = std::chrono::steady_clock::now();
  if (print) {
    JsonNode *root = JsonParse(text.c_str());
    if (root == nullptr) return 1;
    FreePool(JsonPrintValue(root, 0, TRUE));
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < rounds; ++i) {
      CHAR8 *s = JsonPrintValue(root, 0, TRUE);
      out += std::strlen(s);
      FreePool(s);
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    JsonDelete(root);
  } else {
    JsonDelete(JsonParse(text.c_str()));
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < rounds; ++i) {
      JsonNode *root = JsonParse(text.c_str());
      if (root == nullptr) return 1;
      JsonDelete(root);
    }
    CALLGRIND_STOP_INSTRUMENTATION;
  }
  // Wall time includes the warm-up round; outside callgrind it is a quick
  // figure for comparing two builds run in turn.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d %s rounds of %zu bytes (%zu printed): %.3f ms a round, %.0f MB/s\n", rounds, print ? "print" : "parse",
              text.size(), out, ms / (rounds + 1), double(text.size()) * (rounds + 1) / (ms * 1000.0));
  return 0;
}
