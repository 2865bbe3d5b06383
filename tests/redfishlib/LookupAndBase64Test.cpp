/*
 * Pins down the edge behaviour of the recursive JSON lookup, the ASCII to UTF-16 copy and the
 * Base64 encoder. The first two run on a pool fixture that can make a chosen allocation fail, and
 * each test releases what it was handed. The Base64 tests need no fixture, because the encoder
 * writes into a buffer the caller supplies and reports a length.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../json/PoolFixture.h"
#include "Library/MemoryAllocationLib.h"
#include "OrvikRedfishLib.h"

namespace {

class LookupTest : public PoolTest {};

TEST_F(LookupTest, RecursiveFindIsExactDepthFirstAndSkipsArrays) {
  JsonNode *root = JsonParse(R"({"Oem":{"Orvik":{"InventoryData":{"@odata.id":"/inv"}}},
      "List":[{"Hidden":1}], "Later":{"Hidden":2}, "InventoryData":"top"})");
  ASSERT_NE(root, nullptr);
  const JsonNode *inv = JsonFindItemRecursive(root, "InventoryData");
  ASSERT_NE(inv, nullptr);
  EXPECT_STREQ(JsonGetObjectItem(inv, "@odata.id")->ValueString, "/inv");  // nested, listed first: wins
  EXPECT_EQ(JsonFindItemRecursive(root, "inventorydata"), nullptr);
  EXPECT_EQ(JsonFindItemRecursive(root, "Hidden")->ValueInt, 2);        // not the one inside the array
  EXPECT_NE(JsonFindItemRecursive(root, "List"), nullptr);             // an array itself can match
  EXPECT_EQ(JsonFindItemRecursive(nullptr, "List"), nullptr);
  EXPECT_EQ(JsonFindItemRecursive(JsonGetObjectItem(root, "InventoryData"), "x"), nullptr);
  JsonDelete(root);
}

TEST_F(LookupTest, RecursiveFindStopsAtTheNestingBound) {
  std::string doc;
  // Builds JSON_MAX_NESTING objects, each the sole member "n" of the one around it, with the
  // number 1 innermost. The parser still accepts this depth.
  for (UINT32 i = 0; i < JSON_MAX_NESTING; ++i) doc += "{\"n\":";
  doc += "1";
  for (UINT32 i = 0; i < JSON_MAX_NESTING; ++i) doc += "}";
  JsonNode *root = JsonParse(doc.c_str());
  ASSERT_NE(root, nullptr);
  // Deepen by hand past the bound, as another driver might.
  JsonNode *inner = root;
  while (inner->Child != nullptr) inner = inner->Child;
  JsonNode *parent = inner;  // the number member; make it an object holding "deep"
  // Turning the number into an object adds one level beyond what was parsed, so "deep" sits just
  // out of the search's reach while "n" matches at the root.
  parent->Type = JsonObject;
  parent->Child = JsonNewNode();
  parent->Child->Name = JsonStrDup("deep");
  EXPECT_EQ(JsonFindItemRecursive(root, "deep"), nullptr);
  EXPECT_NE(JsonFindItemRecursive(root, "n"), nullptr);
  JsonDelete(root);
}

TEST_F(LookupTest, AsciiToUnicodeDup) {
  CHAR16 *u = AsciiStrToUnicodeDup("/redfish/v1/");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(std::u16string(u), u"/redfish/v1/");
  FreePool(u);
  EXPECT_EQ(AsciiStrToUnicodeDup(nullptr), nullptr);
  // Makes the next allocation fail, which must give null just as null input does.
  machine_.pool().FailAllocationAt(1);
  EXPECT_EQ(AsciiStrToUnicodeDup("x"), nullptr);
}

struct Base64Case {
  std::string in;
  std::string out;
};

TEST(Base64Test, EncodesWithPadding) {
  // The explicit length 3 keeps the trailing zero byte, which a plain literal would lose. Its 24
  // bits split into 63, 63, 56 and 0, giving "//4A".
  const Base64Case cases[] = {{"abc", "YWJj"},    {"a", "YQ=="},         {"ab", "YWI="},
                              {"", ""},           {std::string("\xff\xfe\x00", 3), "//4A"}, {"user:pass", "dXNlcjpwYXNz"}};
  for (const auto &c : cases) {
    UINT8 out[32];
    std::fill(std::begin(out), std::end(out), '#');
    UINTN written = 99;
    EXPECT_EQ(Base64Encode(out, sizeof out, &written, (const UINT8 *)c.in.data(), c.in.size()), 0);
    EXPECT_EQ(written, c.out.size());
    EXPECT_EQ(std::string((char *)out, written), c.out);
    EXPECT_EQ(out[written], '#');  // no NUL of its own
  }
}

TEST(Base64Test, SizeQueryAndShortDestination) {
  UINTN written = 0;
  // Four bytes need two groups of three, so 2 * 4 = 8 characters are reported even with no
  // destination.
  EXPECT_EQ(Base64Encode(nullptr, 0, &written, (const UINT8 *)"abcd", 4), BASE64_ERROR_BUFFER);
  EXPECT_EQ(written, 8u);
  UINT8 out[7] = {'#', '#', '#', '#', '#', '#', '#'};
  EXPECT_EQ(Base64Encode(out, sizeof out, &written, (const UINT8 *)"abcd", 4), BASE64_ERROR_BUFFER);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(out[0], '#');  // nothing written
  // 2^62 bytes round up to 0x1555555555555556 groups, and four times that still fits in 64 bits.
  // The one-byte source is never read that far, since the size check comes first.
  EXPECT_EQ(Base64Encode(out, 0, &written, (const UINT8 *)"x", 1ULL << 62), BASE64_ERROR_BUFFER);
  EXPECT_EQ(written, 0x5555555555555558ull);
  EXPECT_EQ(Base64Encode(out, 0, &written, (const UINT8 *)"x", ~0ULL), BASE64_ERROR_BUFFER);
  EXPECT_EQ(written, ~0ULL);  // groups * 4 would wrap
}

}  // namespace
