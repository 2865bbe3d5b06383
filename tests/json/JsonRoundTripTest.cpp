// Parse, print, parse again: the same tree, for both print forms, over a
// small corpus of Redfish documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "JsonTestUtil.h"
#include "PoolFixture.h"

namespace {

using Tree = std::unique_ptr<JsonNode, TreeDeleter>;

std::string ReadFile(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Str(const char *s) { return s ? s : "<null>"; }

// Compares two trees by what they mean to a reader: kinds, names, strings,
// numbers as the printer renders them, and structure.
void ExpectSameTree(const JsonNode *a, const JsonNode *b, const std::string &path) {
  for (; a != nullptr || b != nullptr; a = a->Next, b = b->Next) {
    ASSERT_TRUE(a != nullptr && b != nullptr) << path << ": sibling counts differ";
    const std::string here = path + "/" + Str(a->Name);
    ASSERT_EQ(a->Type & JSON_KIND_MASK, b->Type & JSON_KIND_MASK) << here;
    EXPECT_EQ(Str(a->Name), Str(b->Name)) << here;
    switch (a->Type & JSON_KIND_MASK) {
      case JsonString:
        EXPECT_EQ(Str(a->ValueString), Str(b->ValueString)) << here;
        break;
      case JsonNumber:
        EXPECT_EQ(a->ValueInt, b->ValueInt) << here;
        EXPECT_EQ(a->Fraction, b->Fraction) << here;
        EXPECT_EQ(a->Exponent, b->Exponent) << here;
        EXPECT_EQ(Take(JsonPrintNumber(a)), Take(JsonPrintNumber(b))) << here;
        break;
      case JsonArray:
      case JsonObject:
        ExpectSameTree(a->Child, b->Child, here);
        break;
      default:
        break;
    }
  }
}

class JsonRoundTripTest : public PoolTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(JsonRoundTripTest, ParsePrintParseGivesTheSameTree) {
  const std::string text = ReadFile(std::filesystem::path(CALYRA_JSON_CORPUS) / GetParam());
  ASSERT_FALSE(text.empty());
  Tree first(JsonParse(text.c_str()));
  ASSERT_NE(first, nullptr) << Str(JsonErrorPosition);
  for (bool formatted : {true, false}) {
    SCOPED_TRACE(formatted ? "formatted" : "compact");
    const std::string printed = Print(first.get(), 0, formatted);
    ASSERT_NE(printed, "<NULL>");
    Tree second(JsonParse(printed.c_str()));
    ASSERT_NE(second, nullptr) << Str(JsonErrorPosition);
    ExpectSameTree(first.get(), second.get(), "");
    EXPECT_EQ(Print(second.get(), 0, formatted), printed);  // printing is a fixed point
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, JsonRoundTripTest,
                         ::testing::Values("ServiceRoot.json", "ComputerSystem.json", "Thermal.json", "Collection.json",
                                           "InventoryData.json"),
                         [](const auto &info) { return info.param.substr(0, info.param.find('.')); });

}  // namespace
