// The firmware's JSON document library: a tree of JsonNode records, the
// parser that builds it from a BMC's response and the printer that turns it
// back into text for uploads.
//
// Ownership: every node, every ValueString and every Name is its own pool
// block. A node owns its Child chain, its ValueString and its Name unless a
// flag in Type says otherwise. Whoever holds a root owns the tree and frees it
// with JsonDelete. Texts returned by the printer are pool blocks that the
// caller frees with FreePool.
#pragma once
#include "Uefi.h"

// Kind codes: the low 8 bits of Type.
#define JsonFalse 0u
#define JsonTrue 1u
#define JsonNull 2u
#define JsonNumber 3u
#define JsonString 4u
#define JsonArray 5u
#define JsonObject 6u
#define JSON_KIND_MASK 0xFFu

// Flags: the higher bits of Type.
#define JsonIsReference 0x100u  // Child and ValueString belong to someone else
#define JsonNameIsConst 0x200u  // Name belongs to someone else

// Nesting bound of arrays and objects. Redfish documents nest a dozen levels
// at most, and each level is a few stack frames in a firmware stack of tens of
// KiB; 128 levels stay well inside that. Deeper input fails to parse at the
// bracket that opens level 129; the printer and the recursive lookup give NULL
// for trees deeper than this.
#define JSON_MAX_NESTING 128u

// Every node is one block of exactly this record, whoever made it: other
// drivers copy nodes by value, allocate their own and read and extend parsed
// trees in place, so the library keeps nothing of its own past Name.
struct JsonNode {
  // Shared with separately built drivers: order, widths and offsets fixed.
  JsonNode *Next;      // next sibling; NULL at the end
  JsonNode *Prev;      // previous sibling; NULL for the first child
  JsonNode *Child;     // first element or member
  UINT32 Type;         // kind code and flags
  UINT32 NumberForm;   // parsed numbers: 1 integer, 2 fraction or exponent marker seen
  UINT32 StringForm;   // 1: the printer writes ValueString bare as number text
  CHAR8 *ValueString;  // NUL-terminated UTF-8; on numbers, see below
  INT64 ValueInt;      // integer part with its sign; 1 for JsonTrue
  UINT32 Fraction;     // digits after the decimal point as one integer
  INT32 Exponent;      // decimal exponent with its sign
  CHAR8 *Name;         // member name inside an object; NULL otherwise
};

// Numbers and their text. ValueInt, Fraction and Exponent cannot tell .05
// from .5 or -0.5 from 0.5 and wrap on long digit runs. For a number whose
// fields cannot say what its text said, the parser keeps the text, as JSON
// number text, in the node's ValueString, owned like a string node's (freed
// by JsonDelete unless JsonIsReference is set). The printer writes a number
// node's ValueString only while it is a valid JSON number that reads back to
// the node's ValueInt, Fraction and Exponent, so a driver that changes a
// number through those fields gets exactly what it wrote, and any other text
// there is ignored; else it prints the fields. Other numbers, and numbers
// other drivers build, leave ValueString NULL.

static_assert(OFFSET_OF(JsonNode, Next) == 0 && sizeof(JsonNode::Next) == 8);
static_assert(OFFSET_OF(JsonNode, Prev) == 8 && sizeof(JsonNode::Prev) == 8);
static_assert(OFFSET_OF(JsonNode, Child) == 16 && sizeof(JsonNode::Child) == 8);
static_assert(OFFSET_OF(JsonNode, Type) == 24 && sizeof(JsonNode::Type) == 4);
static_assert(OFFSET_OF(JsonNode, NumberForm) == 28 && sizeof(JsonNode::NumberForm) == 4);
static_assert(OFFSET_OF(JsonNode, StringForm) == 32 && sizeof(JsonNode::StringForm) == 4);
static_assert(OFFSET_OF(JsonNode, ValueString) == 40 && sizeof(JsonNode::ValueString) == 8);
static_assert(OFFSET_OF(JsonNode, ValueInt) == 48 && sizeof(JsonNode::ValueInt) == 8);
static_assert(OFFSET_OF(JsonNode, Fraction) == 56 && sizeof(JsonNode::Fraction) == 4);
static_assert(OFFSET_OF(JsonNode, Exponent) == 60 && sizeof(JsonNode::Exponent) == 4);
static_assert(OFFSET_OF(JsonNode, Name) == 64 && sizeof(JsonNode::Name) == 8);
static_assert(sizeof(JsonNode) == 72, "the shared record and nothing else");

// Where the last failing parse stopped; NULL when it ran out of pool or the
// input ended right after a backslash inside a string. Callers print the rest
// of the input from here with "%a". One for the library: read it before the
// next parse.
extern CONST CHAR8 *JsonErrorPosition;
// TRUE when the last parse failed because the pool was exhausted, so callers
// can tell a firmware short of memory from a document at fault; FALSE after
// a successful parse or one the text made fail. Read it with
// JsonErrorPosition.
extern BOOLEAN JsonOutOfResources;

// Parses the NUL-terminated Text (NULL fails). Returns the root, which the
// caller frees with JsonDelete, or NULL. Text after the first complete value
// is ignored. Never reads past the NUL.
JsonNode *EFIAPI JsonParse(IN CONST CHAR8 *Text OPTIONAL);
// Frees Node, every node after it on its Next chain and what they own.
VOID EFIAPI JsonDelete(IN JsonNode *Node OPTIONAL);
// A zero-filled node (JsonFalse, no links), or NULL when the pool is exhausted.
JsonNode *EFIAPI JsonNewNode(VOID);
// First member whose Name equals Name with ASCII letters compared without
// regard to case; NULL when there is none or Object is NULL. Owned by the tree.
JsonNode *EFIAPI JsonGetObjectItem(IN CONST JsonNode *Object OPTIONAL, IN CONST CHAR8 *Name);

// Parser steps: each fills Item from Value and returns the position after what
// it consumed, or NULL on failure. They write only the record above and the
// blocks they allocate for it (JsonParseNumber sets ValueString only on a
// node that has none), so any node a driver holds may be given to them.
CONST CHAR8 *EFIAPI JsonParseValue(IN OUT JsonNode *Item, IN CONST CHAR8 *Value);
CONST CHAR8 *EFIAPI JsonParseNumber(IN OUT JsonNode *Item, IN CONST CHAR8 *Value);
CONST CHAR8 *EFIAPI JsonParseString(IN OUT JsonNode *Item, IN CONST CHAR8 *Value);
CONST CHAR8 *EFIAPI JsonParseArray(IN OUT JsonNode *Item, IN CONST CHAR8 *Value);
CONST CHAR8 *EFIAPI JsonParseObject(IN OUT JsonNode *Item, IN CONST CHAR8 *Value);
// Four hex characters to a code; a character that is no hex digit makes it 0.
// The caller guarantees the four characters are there.
UINT32 EFIAPI JsonParseHex4(IN CONST CHAR8 *Text);
// Compares at most N characters, stopping at a NUL in either; the difference
// of the first unequal bytes, 0 when equal.
INTN EFIAPI JsonCompareN(IN CONST CHAR8 *First, IN CONST CHAR8 *Second, IN UINTN N);

// Printer. Each returns a new NUL-terminated pool text that the caller frees,
// or NULL (no pool, a kind code outside 0 to 6 anywhere below, nesting past
// JSON_MAX_NESTING). Depth is the indentation level of Node, 0 for a root.
// Every number and bare number text comes out as a valid JSON number: text
// that is none (a number's ValueString, a StringForm 1 string) gives way to
// the number's fields, or to 0 for a string. They read nothing of a node but
// the record above and the strings it points to.
CHAR8 *EFIAPI JsonPrintValue(IN CONST JsonNode *Node OPTIONAL, IN UINT32 Depth, IN BOOLEAN Formatted);
CHAR8 *EFIAPI JsonPrintNumber(IN CONST JsonNode *Node);
CHAR8 *EFIAPI JsonPrintString(IN CONST CHAR8 *Text OPTIONAL);
CHAR8 *EFIAPI JsonPrintRawString(IN CONST CHAR8 *Text OPTIONAL);
CHAR8 *EFIAPI JsonPrintArray(IN CONST JsonNode *Node, IN UINT32 Depth, IN BOOLEAN Formatted);
CHAR8 *EFIAPI JsonPrintObject(IN CONST JsonNode *Node, IN UINT32 Depth, IN BOOLEAN Formatted);
CHAR8 *EFIAPI JsonStrDup(IN CONST CHAR8 *Text);
