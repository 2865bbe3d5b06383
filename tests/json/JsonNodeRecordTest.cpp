// The node record as other drivers meet it: nodes copied by value, nodes
// allocated elsewhere at the size the header declares, Type bits copied from
// parsed nodes, text left in ValueString. Each of these must stay inside the
// record's block (the sanitizer build sees every pool block's bounds) and
// print as valid JSON.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "JsonTestUtil.h"
#include "PoolFixture.h"

namespace {

using Tree = std::unique_ptr<JsonNode, TreeDeleter>;

bool IsJsonNumber(const std::string &s) {
  static const std::regex kNumber(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  return std::regex_match(s, kNumber);
}

class JsonNodeRecordTest : public PoolTest {
 protected:
  // A node as a driver built against the header makes it: a pool block of
  // exactly the declared record, zero-filled.
  static JsonNode *ForeignNode(UINT32 type) {
    auto *n = static_cast<JsonNode *>(AllocatePool(sizeof(JsonNode)));
    std::memset(n, 0, sizeof(JsonNode));
    n->Type = type;
    return n;
  }
};

// Every node of a parsed tree copied by value into a block of its own, as a
// reference to what the original owns: the copy prints as the original does,
// and deleting it frees the copy's block alone.
TEST_F(JsonNodeRecordTest, ParsedNodesCopyByValue) {
  Tree doc(JsonParse(R"({"s":"text","n":7,"exact":-0.05,"long":123456789012345678901234,)"
                     R"("t":true,"z":null,"a":[1,"x",{}],"o":{"k":false}})"));
  ASSERT_NE(doc, nullptr);
  for (const JsonNode *m = doc->Child; m != nullptr; m = m->Next) {
    SCOPED_TRACE(m->Name);
    JsonNode onStack = *m;  // the whole declared record, read from the parser's block
    JsonNode *copy = ForeignNode(0);
    std::memcpy(copy, &onStack, sizeof(JsonNode));
    copy->Next = copy->Prev = nullptr;
    copy->Type |= JsonIsReference | JsonNameIsConst;
    EXPECT_EQ(Print(copy), Print(m));
    const uint64_t before = machine_.pool().stats().liveBlocks;
    JsonDelete(copy);
    EXPECT_EQ(machine_.pool().stats().liveBlocks, before - 1);
  }
  EXPECT_EQ(Print(doc.get()),
            R"({"s":"text","n":7,"exact":-0.05,"long":123456789012345678901234,"t":true,"z":null,"a":[1,"x",{}],)"
            R"("o":{"k":false}})");
}

// The exported number step given another driver's node writes the declared
// record and nothing after it; the text the fields cannot hold becomes the
// node's ValueString, freed with the node.
TEST_F(JsonNodeRecordTest, ParseNumberIntoAForeignNode) {
  struct Guarded {
    JsonNode Node;
    unsigned char After[64];
  };
  const std::pair<const char *, const char *> cases[] = {
      {"42", "42"}, {"-0.5", "-0.5"}, {"0.05", "0.05"}, {"123456789012345678901234", "123456789012345678901234"}};
  for (const auto &[in, out] : cases) {
    SCOPED_TRACE(in);
    Guarded g;
    std::memset(&g, 0, sizeof(g));
    std::memset(g.After, 0xA5, sizeof(g.After));
    const CHAR8 *end = JsonParseNumber(&g.Node, in);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(*end, '\0');
    for (unsigned char b : g.After) ASSERT_EQ(b, 0xA5);
    EXPECT_EQ(g.Node.Type, JsonNumber);
    EXPECT_EQ(Print(&g.Node), out);
    if (g.Node.ValueString != nullptr) FreePool(g.Node.ValueString);  // what JsonDelete frees with a node

    // The same on a pool block of the declared size, freed by JsonDelete.
    JsonNode *n = ForeignNode(JsonFalse);
    ASSERT_NE(JsonParseNumber(n, in), nullptr);
    EXPECT_EQ(Print(n), out);
    JsonDelete(n);
  }
  // A ValueString the node already holds is neither taken over nor dropped:
  // the number prints from its fields, and JsonDelete frees the string.
  JsonNode *n = ForeignNode(JsonString);
  n->ValueString = JsonStrDup("not a number");
  ASSERT_NE(JsonParseNumber(n, "0.05"), nullptr);
  EXPECT_STREQ(n->ValueString, "not a number");
  EXPECT_EQ(Print(n), "0.5");
  JsonDelete(n);
}

// Type copied from a parsed number, with whatever higher bits it or an older
// build carried, onto a node made elsewhere: printed from its fields, deleted
// with its own block alone.
TEST_F(JsonNodeRecordTest, ForeignNodesWithCopiedTypePrintFromTheirFields) {
  Tree parsed(JsonParse("[0.05,1e99999999999,-0]"));
  ASSERT_NE(parsed, nullptr);
  for (const JsonNode *p = parsed->Child; p != nullptr; p = p->Next) {
    for (UINT32 extra : {0u, 0x400u, 0xFFFFFF00u & ~(JsonIsReference | JsonNameIsConst)}) {
      JsonNode *n = ForeignNode(p->Type | extra);
      n->ValueInt = 3;
      n->Fraction = 25;
      n->Exponent = -2;
      EXPECT_EQ(Print(n), "3.25E-2");
      EXPECT_EQ(Take(JsonPrintNumber(n)), "3.25E-2");
      JsonDelete(n);
    }
  }
}

// A number node's ValueString goes out only when it is a JSON number that
// reads back to the node's fields; anything else there is ignored.
TEST_F(JsonNodeRecordTest, TextInANumbersValueStringIsCheckedBeforeUse) {
  struct Case {
    const char *text;
    INT64 v;
    UINT32 f;
    INT32 e;
    const char *out;
  };
  const Case cases[] = {
      {"0.05", 0, 5, 0, "0.05"},                                  // agrees: the exact form
      {"-0", 0, 0, 0, "-0"},                                      // agrees
      {"0.05", 0, 6, 0, "0.6"},                                   // the fields changed since
      {"01234567890123456789", 1234567890123456789, 0, 0, "1234567890123456789"},  // reads back, but no JSON
      {"12abc", 12, 0, 0, "12"},
      {"", 0, 0, 0, "0"},
      {"1e", 1, 0, 0, "1"},
      {"-.5", 0, 5, 0, "0.5"},
      {"1.5\"], \"x", 1, 5, 0, "1.5"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    JsonNode *n = ForeignNode(JsonNumber);
    n->ValueString = JsonStrDup(c.text);
    n->ValueInt = c.v;
    n->Fraction = c.f;
    n->Exponent = c.e;
    EXPECT_EQ(Print(n), c.out);
    EXPECT_EQ(Take(JsonPrintNumber(n)), c.out);
    JsonDelete(n);
  }
}

// Whatever number text the parser accepts, what the printer makes of it is a
// JSON number with the value the fields and the text agree on, and printing
// that again gives the same text.
TEST_F(JsonNodeRecordTest, ParsedNumbersPrintAsValidJson) {
  const std::pair<const char *, const char *> cases[] = {
      {"[01234567890123456789]", "[1234567890123456789]"},
      {"[0123456789012345678901234]", "[123456789012345678901234]"},
      {"[-.5]", "[-0.5]"},
      {"[-]", "[-0]"},
      {"[-e5]", "[-0e5]"},
      {"[1.05e]", "[1.05]"},
      {"[1e+]", "[1]"},
      {"[-0.05E+07]", "[-0.05E07]"},
      {"[012.5]", "[12.5]"},
      {"[0.000]", "[0]"},
      {"[1.12345678901234567890e-123456789012]", "[1.12345678901234567890e-123456789012]"},
  };
  for (const auto &[in, out] : cases) {
    SCOPED_TRACE(in);
    Tree t(JsonParse(in));
    ASSERT_NE(t, nullptr);
    const std::string printed = Print(t.get());
    EXPECT_EQ(printed, out);
    ASSERT_GE(printed.size(), 2u);
    EXPECT_TRUE(IsJsonNumber(printed.substr(1, printed.size() - 2))) << printed;
    Tree again(JsonParse(printed.c_str()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Child->ValueInt, t->Child->ValueInt);
    EXPECT_EQ(again->Child->Fraction, t->Child->Fraction);
    EXPECT_EQ(again->Child->Exponent, t->Child->Exponent);
    EXPECT_EQ(Print(again.get()), printed);
  }
}

}  // namespace
