// The firmware's JSON parser and printer side by side with cJSON, jansson and
// RapidJSON on the same inputs. Parse counts the tree's release too; print
// counts freeing the text. The firmware library runs on the hosted machine's
// pool, as in the tests.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <jansson.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "Library/MemoryAllocationLib.h"
#include "Machine.h"
#include "OrvikCJsonLib.h"
#include "gen_inventory.h"

namespace {

calyra::host::Machine &TheMachine() {
  static calyra::host::Machine m;
  m.MakeCurrent();
  return m;
}

std::string ServiceRoot() {
  std::ifstream in(CALYRA_BENCH_CORPUS "/ServiceRoot.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Input {
  std::string name;
  std::string text;
};

const std::vector<Input> &Inputs() {
  static const std::vector<Input> inputs = {
      {"ServiceRoot", ServiceRoot()},
      {"Inventory10KB", MakeInventory(10 * 1024)},
      {"Inventory1MB", MakeInventory(1024 * 1024)},
      {"Inventory10MB", MakeInventory(10 * 1024 * 1024)},
      {"Depth8", MakeNested(8)},
      {"Depth32", MakeNested(32)},
      {"Depth64", MakeNested(64)},
  };
  return inputs;
}

void ParseCalyra(benchmark::State &st, const std::string &t) {
  TheMachine();
  for (auto _ : st) {
    JsonNode *n = JsonParse(t.c_str());
    if (!n) st.SkipWithError("parse failed");
    JsonDelete(n);
  }
}
void ParseCJson(benchmark::State &st, const std::string &t) {
  for (auto _ : st) cJSON_Delete(cJSON_Parse(t.c_str()));
}
void ParseJansson(benchmark::State &st, const std::string &t) {
  for (auto _ : st) {
    json_error_t e;
    json_decref(json_loads(t.c_str(), 0, &e));
  }
}
void ParseRapid(benchmark::State &st, const std::string &t) {
  for (auto _ : st) {
    rapidjson::Document d;
    d.Parse(t.c_str());
    benchmark::DoNotOptimize(d.HasParseError());
  }
}

void PrintCalyra(benchmark::State &st, const std::string &t) {
  TheMachine();
  JsonNode *n = JsonParse(t.c_str());
  size_t bytes = 0;
  for (auto _ : st) {
    CHAR8 *s = JsonPrintValue(n, 0, TRUE);
    if (!s) st.SkipWithError("print failed");
    bytes = strlen(s);
    FreePool(s);
  }
  st.counters["out_bytes"] = (double)bytes;
  JsonDelete(n);
}
void PrintCJson(benchmark::State &st, const std::string &t) {
  cJSON *n = cJSON_Parse(t.c_str());
  for (auto _ : st) {
    char *s = cJSON_Print(n);
    benchmark::DoNotOptimize(s);
    cJSON_free(s);
  }
  cJSON_Delete(n);
}
void PrintJansson(benchmark::State &st, const std::string &t) {
  json_error_t e;
  json_t *n = json_loads(t.c_str(), 0, &e);
  for (auto _ : st) {
    char *s = json_dumps(n, JSON_INDENT(1) | JSON_PRESERVE_ORDER);
    benchmark::DoNotOptimize(s);
    free(s);
  }
  json_decref(n);
}
void PrintRapid(benchmark::State &st, const std::string &t) {
  rapidjson::Document d;
  d.Parse(t.c_str());
  for (auto _ : st) {
    rapidjson::StringBuffer b;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(b);
    w.SetIndent('\t', 1);
    d.Accept(w);
    benchmark::DoNotOptimize(b.GetString());
  }
}

using Fn = void (*)(benchmark::State &, const std::string &);

int Register() {
  const std::pair<const char *, Fn> parsers[] = {
      {"calyra", ParseCalyra}, {"cjson", ParseCJson}, {"jansson", ParseJansson}, {"rapidjson", ParseRapid}};
  const std::pair<const char *, Fn> printers[] = {
      {"calyra", PrintCalyra}, {"cjson", PrintCJson}, {"jansson", PrintJansson}, {"rapidjson", PrintRapid}};
  for (const auto &in : Inputs()) {
    for (const auto &[lib, fn] : parsers) {
      benchmark::RegisterBenchmark(("Parse/" + in.name + "/" + lib).c_str(), [fn = fn, &in](benchmark::State &st) {
        fn(st, in.text);
        st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)in.text.size());
      });
    }
    if (in.name.rfind("Depth", 0) == 0) continue;
    for (const auto &[lib, fn] : printers) {
      benchmark::RegisterBenchmark(("Print/" + in.name + "/" + lib).c_str(), [fn = fn, &in](benchmark::State &st) {
        fn(st, in.text);
        st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)in.text.size());
      });
    }
  }
  return 0;
}
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
