#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "JsonTestUtil.h"
#include "PoolFixture.h"

namespace {

using Tree = std::unique_ptr<JsonNode, TreeDeleter>;

class JsonParseTest : public PoolTest {
 protected:
  Tree Parse(const std::string &text) { return Tree(JsonParse(text.c_str())); }
};

struct FailureCase {
  const char *input;
  long errorOffset;  // -1: JsonErrorPosition stays NULL
};

TEST_F(JsonParseTest, FailuresStopAtTheOffendingCharacter) {
  const std::string deep129 = std::string(129, '[') + std::string(129, ']');
  const FailureCase cases[] = {
      {"[1,]", 3},                // comma after the last element: at the bracket
      {"{\"a\" 1}", 5},           // key without ':'
      {"{a:1}", 1},               // key not in quotes
      {"{\"a\":1,}", 7},          // comma after the last member
      {"nul", 0},                 // cut-short literals fail at their first character
      {"tru", 0},
      {"[tru]", 1},
      {"", 0},
      {"   ", 3},
      {"[1 2]", 3},
      {"{\"a\":1 \"b\":2}", 7},
      {"[\"abc", 5},              // unterminated string accepted, then the array meets the end
      {"[\"\\u12", 6},            // a \u cut by the end contributes nothing; nothing read past the NUL
      {"\"abc\\", -1},            // backslash right before the end
      {deep129.c_str(), 128},     // the bracket that opens level 129
      {"{\"a\":[{\"b\":x}]}", 11},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    Tree t = Parse(c.input);
    EXPECT_EQ(t, nullptr);
    if (c.errorOffset < 0) {
      EXPECT_EQ(JsonErrorPosition, nullptr);
    } else {
      ASSERT_NE(JsonErrorPosition, nullptr);
      // Positions point into the caller's text, checked by offset below.
    }
  }
  // Offsets need the very buffer that was parsed.
  for (const auto &c : cases) {
    if (c.errorOffset < 0) continue;
    SCOPED_TRACE(c.input);
    EXPECT_EQ(JsonParse(c.input), nullptr);
    EXPECT_EQ(JsonErrorPosition - c.input, c.errorOffset);
  }
}

TEST_F(JsonParseTest, NullInputFailsWithoutPosition) {
  EXPECT_EQ(JsonParse(nullptr), nullptr);
  EXPECT_EQ(JsonErrorPosition, nullptr);
}

TEST_F(JsonParseTest, DepthBoundAcceptsExactlyTheBound) {
  const std::string deep = std::string(JSON_MAX_NESTING, '[') + std::string(JSON_MAX_NESTING, ']');
  Tree t = Parse(deep);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Print(t.get()), deep);
}

TEST_F(JsonParseTest, EmptyContainersAndTrailingText) {
  for (const char *in : {" { \t\r\n } ", "\x01[ ]\x20", "{}garbage", "[] [1]"}) {
    SCOPED_TRACE(in);
    Tree t = Parse(in);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE((t->Type & JSON_KIND_MASK) == JsonObject || (t->Type & JSON_KIND_MASK) == JsonArray);
    EXPECT_EQ(t->Child, nullptr);
  }
}

struct StringCase {
  const char *input;
  std::string bytes;
};

TEST_F(JsonParseTest, StringEscapes) {
  const StringCase cases[] = {
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("a\u0000b")", "ab"},
      {R"("\ud83dx")", "x"},                    // high half without a low half: nothing for the escape
      {R"("\ud83d\u0041z")", "z"},              // second escape not a low half: both dropped
      {R"("\ude00")", ""},                      // lone low half
      {R"("\u00zz!")", "!"},                    // not hex: code 0, the four characters skipped
      {R"("\u20AC")", "\xE2\x82\xAC"},
      {R"("\b\f\n\r\t\/\\\"\q")", "\b\f\n\r\t/\\\"q"},
      {"\"abc", "abc"},                         // no closing quote: up to the end
      {"\"\x01\x7f\xff\"", "\x01\x7f\xff"},     // raw bytes kept as they are
      {R"("ab\u12")", "ab"},                    // escape cut by the closing quote stops there
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    Tree t = Parse(c.input);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Type & JSON_KIND_MASK, JsonString);
    EXPECT_EQ(std::string(t->ValueString), c.bytes);
  }
}

// Inputs the fuzzer turned up: each parse must end, read nothing past the NUL
// (ASan) and leave no block behind (the fixture), whatever tree it gives.
TEST_F(JsonParseTest, HostileStringsEnd) {
  const char *inputs[] = {
      R"({"a \ud{@\"o d\u12")",  // a \u escape whose four characters run into an escaped quote
      R"("\u12\")",
      R"(["\ud83d\u)",
      "\"\\",
  };
  for (const char *in : inputs) {
    SCOPED_TRACE(in);
    Tree t = Parse(in);
  }
}

struct NumberCase {
  const char *input;
  INT64 valueInt;
  UINT32 fraction;
  INT32 exponent;
  UINT32 form;
};

TEST_F(JsonParseTest, NumberFields) {
  const NumberCase cases[] = {
      {"-12.50e+3", -12, 50, 3, 2}, {"7", 7, 0, 0, 1},     {"1e", 1, 0, 0, 2},   {"0", 0, 0, 0, 1},
      {"012", 12, 0, 0, 1},         {"-", 0, 0, 0, 1},     {"1.", 1, 0, 0, 1},   {"2E-7", 2, 0, -7, 2},
      {"0.05", 0, 5, 0, 2},         {"-0.5", 0, 5, 0, 2},  {"9223372036854775807", INT64_MAX, 0, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    Tree t = Parse(c.input);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Type & JSON_KIND_MASK, JsonNumber);
    EXPECT_EQ(t->ValueInt, c.valueInt);
    EXPECT_EQ(t->Fraction, c.fraction);
    EXPECT_EQ(t->Exponent, c.exponent);
    EXPECT_EQ(t->NumberForm, c.form);
  }
}

TEST_F(JsonParseTest, LiteralsNeedNoDelimiter) {
  Tree t = Parse("[true,false,null,nullx]");
  EXPECT_EQ(t, nullptr);  // the array then meets the 'x'
  t = Parse("[true,false,null]");
  ASSERT_NE(t, nullptr);
  const JsonNode *e = t->Child;
  EXPECT_EQ(e->Type, JsonTrue);
  EXPECT_EQ(e->ValueInt, 1);
  EXPECT_EQ(e->Next->Type, JsonFalse);
  EXPECT_EQ(e->Next->ValueInt, 0);
  EXPECT_EQ(e->Next->Next->Type, JsonNull);
  EXPECT_EQ(e->Next->Next->ValueInt, 0);
  EXPECT_EQ(e->Next->Next->Prev, e->Next);
  t = Parse("nullx");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Type, JsonNull);
}

TEST_F(JsonParseTest, ObjectItemLookupIsCaseBlindFirstWins) {
  Tree t = Parse(R"({"a":1,"A":2,"b":3,"Ab-\u00e9":4})");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(JsonGetObjectItem(t.get(), "a")->ValueInt, 1);
  EXPECT_EQ(JsonGetObjectItem(t.get(), "A")->ValueInt, 1);
  EXPECT_EQ(JsonGetObjectItem(t.get(), "B")->ValueInt, 3);
  EXPECT_EQ(JsonGetObjectItem(t.get(), "aB-\xC3\xA9")->ValueInt, 4);
  EXPECT_EQ(JsonGetObjectItem(t.get(), "aB-\xC3\x89"), nullptr);  // only ASCII letters fold
  EXPECT_EQ(JsonGetObjectItem(t.get(), "c"), nullptr);
  EXPECT_EQ(JsonGetObjectItem(nullptr, "a"), nullptr);
  Tree arr = Parse("[1]");
  EXPECT_EQ(JsonGetObjectItem(arr.get(), ""), nullptr);  // an element has no name
}

TEST_F(JsonParseTest, DeleteRespectsOwnershipFlags) {
  Tree shared = Parse(R"({"k":"v"})");
  ASSERT_NE(shared, nullptr);
  static char constName[] = "fixed";
  JsonNode *ref = JsonNewNode();
  ASSERT_NE(ref, nullptr);
  ref->Type = JsonObject | JsonIsReference | JsonNameIsConst;
  ref->Child = shared->Child;
  ref->Name = constName;
  const uint64_t before = machine_.pool().stats().liveBlocks;
  JsonDelete(ref);
  EXPECT_EQ(machine_.pool().stats().liveBlocks, before - 1);  // only the node itself
  EXPECT_STREQ(shared->Child->ValueString, "v");
}

TEST_F(JsonParseTest, DeleteHandlesAnyDepthWithoutRecursion) {
  // A chain far deeper than any stack frame budget, as another driver might build.
  JsonNode *root = JsonNewNode();
  JsonNode *n = root;
  for (int i = 0; i < 200000; ++i) {
    n->Type = JsonArray;
    n->Child = JsonNewNode();
    n = n->Child;
  }
  EXPECT_EQ(Print(root), "<NULL>");  // the printer refuses past the bound
  JsonDelete(root);
}

TEST_F(JsonParseTest, PoolExhaustionAtEveryAllocationFailsCleanly) {
  const char *doc = R"({"Id":"1","Name":"S\u00e9rver","Big":123456789012345678901234,"L":[1,{"x":null}],"E":{}})";
  for (uint64_t n = 1;; ++n) {
    machine_.pool().FailAllocationAt(n);
    JsonNode *t = JsonParse(doc);
    machine_.pool().FailAllocationAt(0);
    if (t != nullptr) {
      EXPECT_FALSE(JsonOutOfResources);
      JsonDelete(t);
      EXPECT_GT(n, 10u);
      break;
    }
    EXPECT_EQ(JsonErrorPosition, nullptr) << "allocation " << n;
    EXPECT_TRUE(JsonOutOfResources) << "allocation " << n;
    EXPECT_EQ(machine_.pool().stats().liveBlocks, baseline_) << "allocation " << n;
  }
}

// A document at fault is no shortage of pool, even right after one: callers
// tell the BMC's error from the firmware's by this.
TEST_F(JsonParseTest, OutOfResourcesTellsAShortPoolFromABadDocument) {
  machine_.pool().FailAllocationAt(1);
  EXPECT_EQ(JsonParse("{}"), nullptr);
  machine_.pool().FailAllocationAt(0);
  EXPECT_TRUE(JsonOutOfResources);
  for (const char *bad : std::initializer_list<const char *>{"{oops", "[1,", "\"ends in a backslash\\", "", nullptr}) {
    EXPECT_EQ(JsonParse(bad), nullptr) << (bad ? bad : "NULL");
    EXPECT_FALSE(JsonOutOfResources) << (bad ? bad : "NULL");
  }
  EXPECT_EQ(machine_.pool().stats().liveBlocks, baseline_);
}

TEST_F(JsonParseTest, CompareNStopsAtNul) {
  EXPECT_EQ(JsonCompareN("null", "null", 4), 0);
  EXPECT_EQ(JsonCompareN("nu", "null", 4), 0 - 'l');
  EXPECT_EQ(JsonCompareN("ab", "ab", 10), 0);
  EXPECT_EQ(JsonCompareN("abc", "abd", 2), 0);
  EXPECT_EQ(JsonParseHex4("00e9"), 0xE9u);
  EXPECT_EQ(JsonParseHex4("D83D"), 0xD83Du);
  EXPECT_EQ(JsonParseHex4("12g4"), 0u);
}

}  // namespace
