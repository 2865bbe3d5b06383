#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "JsonTestUtil.h"
#include "PoolFixture.h"

namespace {

using Tree = std::unique_ptr<JsonNode, TreeDeleter>;

// Builds nodes the way another driver does: through the shared fields only.
class JsonPrintTest : public PoolTest {
 protected:
  JsonNode *Node(UINT32 type) {
    JsonNode *n = JsonNewNode();
    n->Type = type;
    return n;
  }
  JsonNode *Number(INT64 v, UINT32 f, INT32 e) {
    JsonNode *n = Node(JsonNumber);
    n->ValueInt = v;
    n->Fraction = f;
    n->Exponent = e;
    return n;
  }
  JsonNode *Str(const char *s, UINT32 form = 0) {
    JsonNode *n = Node(JsonString);
    n->ValueString = s ? JsonStrDup(s) : nullptr;
    n->StringForm = form;
    return n;
  }
  static JsonNode *Named(const char *name, JsonNode *n) {
    n->Name = JsonStrDup(name);
    return n;
  }
  static JsonNode *Container(JsonNode *parent, std::vector<JsonNode *> children) {
    JsonNode *prev = nullptr;
    for (JsonNode *c : children) {
      if (prev) {
        prev->Next = c;
        c->Prev = prev;
      } else {
        parent->Child = c;
      }
      prev = c;
    }
    return parent;
  }
};

struct NumberCase {
  INT64 v;
  UINT32 f;
  INT32 e;
  const char *text;
};

TEST_F(JsonPrintTest, SharedFieldNumbers) {
  const NumberCase cases[] = {
      {0, 0, 0, "0"},          {-5, 0, 0, "-5"},     {1, 5, 0, "1.5"},
      {1, 0, -3, "1E-3"},      {2, 5, 10, "2.5E10"}, {INT64_MIN, 0, 0, "-9223372036854775808"},
      {0, 3000000000u, 0, "0.3000000000"},  // all of Fraction's digits, never a sign after the point
      {-7, 4294967295u, INT32_MIN, "-7.4294967295E-2147483648"},
  };
  for (const auto &c : cases) {
    Tree n(Number(c.v, c.f, c.e));
    EXPECT_EQ(Print(n.get()), c.text);
    EXPECT_EQ(Take(JsonPrintNumber(n.get())), c.text);
  }
}

TEST_F(JsonPrintTest, ParsedNumbersPrintExactly) {
  const std::pair<const char *, const char *> cases[] = {
      {"0.05", "0.05"},   {"0.5", "0.5"},         {"-0.5", "-0.5"},       {"-0", "-0"},
      {"1.50", "1.50"},   {"-12.50e+3", "-12.50E3"}, {"1e", "1"},         {"1E+0", "1"},
      {"2e-07", "2E-7"},  {"123456789012345678901234", "123456789012345678901234"},
      {"3.14159265358979323846", "3.14159265358979323846"},
      {"1e99999999999", "1e99999999999"},    {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto &[in, out] : cases) {
    SCOPED_TRACE(in);
    Tree t(JsonParse(in));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Print(t.get()), out);
  }
}

TEST_F(JsonPrintTest, ChangedParsedNumberPrintsWhatWasWritten) {
  Tree t(JsonParse("0.05"));
  ASSERT_NE(t, nullptr);
  t->Fraction = 25;
  EXPECT_EQ(Print(t.get()), "0.25");
  Tree big(JsonParse("123456789012345678901234"));
  big->ValueInt = 42;
  EXPECT_EQ(Print(big.get()), "42");
}

TEST_F(JsonPrintTest, Strings) {
  const std::pair<const char *, const char *> cases[] = {
      {"a\nb", "\"a\\nb\""},
      {"\x01", "\"\\u0001\""},
      {"\x1f\b\f\r\t", "\"\\u001f\\b\\f\\r\\t\""},
      {"/ \xC3\xA9 \x7f", "\"/ \xC3\xA9 \x7f\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"", "\"\""},
  };
  for (const auto &[in, out] : cases) {
    Tree n(Str(in));
    EXPECT_EQ(Print(n.get()), out);
    EXPECT_EQ(Take(JsonPrintString(in)), out);
  }
  Tree missing(Str(nullptr));
  EXPECT_EQ(Print(missing.get()), "\"\"");
}

TEST_F(JsonPrintTest, RawNumberStrings) {
  const std::pair<const char *, const char *> cases[] = {
      {"12.5e3", "12.5e3"}, {"-1E5", "-1E5"}, {"-0.25", "-0.25"}, {"12a", "0"}, {" 1", "0"}, {"1.5E+3", "0"},
      // Made of number characters but no JSON number: bare, each would break the document.
      {"", "0"}, {"-", "0"}, {"1-2", "0"}, {"1e", "0"}, {".5", "0"}, {"5.", "0"}, {"0123", "0"}, {"1..2", "0"}};
  for (const auto &[in, out] : cases) {
    SCOPED_TRACE(in);
    Tree n(Str(in, 1));
    EXPECT_EQ(Print(n.get()), out);
    EXPECT_EQ(Take(JsonPrintRawString(in)), out);
  }
  Tree missing(Str(nullptr, 1));
  EXPECT_EQ(Print(missing.get()), "0");
}

TEST_F(JsonPrintTest, LiteralsAndUnknownKinds) {
  Tree t(Node(JsonTrue));
  t->ValueInt = 7;
  EXPECT_EQ(Print(t.get()), "true");
  Tree f(Node(JsonFalse | JsonNameIsConst));
  EXPECT_EQ(Print(f.get()), "false");
  Tree n(Node(JsonNull));
  EXPECT_EQ(Print(n.get()), "null");
  Tree bad(Node(7));
  EXPECT_EQ(Print(bad.get()), "<NULL>");
  Tree arr(Container(Node(JsonArray), {Number(1, 0, 0), Node(9)}));
  EXPECT_EQ(Print(arr.get(), 0, true), "<NULL>");
  EXPECT_EQ(Print(nullptr), "<NULL>");
}

TEST_F(JsonPrintTest, EmptyContainers) {
  Tree o(Node(JsonObject));
  EXPECT_EQ(Print(o.get()), "{}");
  EXPECT_EQ(Print(o.get(), 0, true), "{\n}");
  EXPECT_EQ(Print(o.get(), 1, true), "{\n}");
  EXPECT_EQ(Print(o.get(), 2, true), "{\n\t}");
  Tree a(Node(JsonArray));
  EXPECT_EQ(Print(a.get()), "[]");
  EXPECT_EQ(Print(a.get(), 3, true), "[]");
  Tree pair(Container(Node(JsonArray), {Number(1, 0, 0), Number(2, 0, 0)}));
  EXPECT_EQ(Print(pair.get(), 0, true), "[1, 2]");
  EXPECT_EQ(Print(pair.get()), "[1,2]");
}

TEST_F(JsonPrintTest, FormattedDocumentGolden) {
  Tree root(Container(Node(JsonObject),
                      {Named("a", Number(1, 0, 0)),
                       Named("b", Container(Node(JsonArray), {Number(1, 0, 0), Number(2, 0, 0)})),
                       Named("c", Container(Node(JsonObject), {Named("d", Str("x"))}))}));
  EXPECT_EQ(Print(root.get(), 0, true), "{\n\t\"a\":\t1,\n\t\"b\":\t[1, 2],\n\t\"c\":\t{\n\t\t\"d\":\t\"x\"\n\t}\n}");
  EXPECT_EQ(Print(root.get()), R"({"a":1,"b":[1,2],"c":{"d":"x"}})");
  EXPECT_EQ(Take(JsonPrintObject(root.get(), 0, TRUE)), Print(root.get(), 0, true));
  // An object inside an array brings its own newlines and tabs; at depth 1.
  Tree arr(Container(Node(JsonArray), {Container(Node(JsonObject), {Named("k", Node(JsonNull))})}));
  EXPECT_EQ(Print(arr.get(), 1, true), "[{\n\t\t\t\"k\":\tnull\n\t\t}]");
  EXPECT_EQ(Take(JsonPrintArray(arr.get(), 1, TRUE)), Print(arr.get(), 1, true));
}

TEST_F(JsonPrintTest, MemberWithoutNamePrintsEmptyKey) {
  Tree root(Container(Node(JsonObject), {Node(JsonNull)}));
  EXPECT_EQ(Print(root.get()), R"({"":null})");
}

TEST_F(JsonPrintTest, NestingBeyondTheBoundGivesNull) {
  for (UINT32 depth : {JSON_MAX_NESTING, JSON_MAX_NESTING + 1}) {
    Tree root(Node(JsonObject));
    JsonNode *n = root.get();
    for (UINT32 i = 1; i < depth; ++i) {
      n->Child = Named("n", Node(JsonObject));
      n = n->Child;
    }
    std::string text = Print(root.get(), 0, true);
    EXPECT_EQ(text == "<NULL>", depth > JSON_MAX_NESTING) << depth;
  }
}

TEST_F(JsonPrintTest, PoolExhaustionGivesNull) {
  Tree root(JsonParse(R"({"a":[1,2,{"b":"c"}]})"));
  ASSERT_NE(root, nullptr);
  machine_.pool().FailAllocationAt(1);
  EXPECT_EQ(JsonPrintValue(root.get(), 0, TRUE), nullptr);
  machine_.pool().FailAllocationAt(0);
}

}  // namespace
