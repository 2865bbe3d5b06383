#include <gtest/gtest.h>

#include <string>

#include "../json/PoolFixture.h"
#include "Library/MemoryAllocationLib.h"
#include "OrvikRedfishLib.h"

namespace {

class HttpHeaderListTest : public PoolTest {
 protected:
  HttpHeaderList Make(UINTN count) {
    HttpHeaderList l{count, nullptr};
    EXPECT_EQ(HttpHeadersAllocate(&l), EFI_SUCCESS);
    return l;
  }
  static void Free(HttpHeaderList &l) {
    HttpHeadersFree(&l);
    l = {};
  }
};

TEST_F(HttpHeaderListTest, AllocateRejectsZeroCount) {
  HttpHeaderList l{0, nullptr};
  EXPECT_EQ(HttpHeadersAllocate(&l), EFI_INVALID_PARAMETER);
  machine_.pool().FailAllocationAt(1);
  l.Count = 2;
  EXPECT_EQ(HttpHeadersAllocate(&l), EFI_OUT_OF_RESOURCES);
}

TEST_F(HttpHeaderListTest, SetReplacesCaseBlindAndFailsWhenFull) {
  HttpHeaderList l = Make(2);
  EXPECT_EQ(HttpHeaderSet(&l, "Host", "a"), EFI_SUCCESS);
  EXPECT_EQ(HttpHeaderSet(&l, "Accept", "*/*"), EFI_SUCCESS);
  EXPECT_EQ(HttpHeaderSet(&l, "host", "b"), EFI_SUCCESS);  // replaced in place
  EXPECT_STREQ(l.Headers[0].FieldName, "Host");
  EXPECT_STREQ(l.Headers[0].FieldValue, "b");
  EXPECT_EQ(HttpHeaderSet(&l, "OData-Version", "4.0"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(HttpHeaderSet(&l, nullptr, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HttpHeaderSet(&l, "x", nullptr), EFI_INVALID_PARAMETER);
  HttpHeaderList empty{0, nullptr};
  EXPECT_EQ(HttpHeaderSet(&empty, "x", "y"), EFI_OUT_OF_RESOURCES);
  HttpHeaderList broken{3, nullptr};
  EXPECT_EQ(HttpHeaderSet(&broken, "x", "y"), EFI_INVALID_PARAMETER);
  Free(l);
}

TEST_F(HttpHeaderListTest, FailedValueCopyLeavesSlotEmpty) {
  HttpHeaderList l = Make(1);
  machine_.pool().FailAllocationAt(2);  // name copied, value not
  EXPECT_EQ(HttpHeaderSet(&l, "Host", "a"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(l.Headers[0].FieldName, nullptr);
  Free(l);
}

TEST_F(HttpHeaderListTest, FindSkipsEmptySlots) {
  HttpHeaderList l = Make(3);
  ASSERT_EQ(HttpHeaderSet(&l, "A", "1"), EFI_SUCCESS);
  ASSERT_EQ(HttpHeaderSet(&l, "B", "2"), EFI_SUCCESS);
  ASSERT_EQ(HttpHeaderSet(&l, "C", "3"), EFI_SUCCESS);
  FreePool(l.Headers[1].FieldName);
  FreePool(l.Headers[1].FieldValue);
  l.Headers[1] = {};
  EXPECT_EQ(HttpHeaderFind(&l, "c"), &l.Headers[2]);
  EXPECT_EQ(HttpHeaderFind(&l, "B"), nullptr);
  EXPECT_EQ(HttpHeaderFind(&l, nullptr), nullptr);
  HttpHeaderList none{0, nullptr};
  EXPECT_EQ(HttpHeaderFind(&none, "A"), nullptr);
  Free(l);
}

TEST_F(HttpHeaderListTest, CopyFillsLeadingSlotsOnly) {
  HttpHeaderList src = Make(2);
  ASSERT_EQ(HttpHeaderSet(&src, "A", "1"), EFI_SUCCESS);
  ASSERT_EQ(HttpHeaderSet(&src, "B", "2"), EFI_SUCCESS);
  HttpHeaderList dst = Make(4);
  ASSERT_EQ(HttpHeaderSet(&dst, "Old", "x"), EFI_SUCCESS);  // released by the copy
  EXPECT_EQ(HttpHeadersCopy(&dst, &src), EFI_SUCCESS);
  EXPECT_STREQ(dst.Headers[0].FieldName, "A");
  EXPECT_STREQ(dst.Headers[1].FieldValue, "2");
  EXPECT_EQ(dst.Headers[2].FieldName, nullptr);
  EXPECT_EQ(dst.Headers[3].FieldName, nullptr);

  HttpHeaderList big = Make(5);
  EXPECT_EQ(HttpHeadersCopy(&dst, &big), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HttpHeadersCopy(nullptr, &src), EFI_INVALID_PARAMETER);
  HttpHeaderList none{0, nullptr};
  EXPECT_EQ(HttpHeadersCopy(nullptr, &none), EFI_SUCCESS);

  machine_.pool().FailAllocationAt(3);  // second pair's name
  EXPECT_EQ(HttpHeadersCopy(&dst, &src), EFI_OUT_OF_RESOURCES);
  EXPECT_STREQ(dst.Headers[0].FieldName, "A");  // copied so far: kept
  EXPECT_EQ(dst.Headers[1].FieldName, nullptr);
  Free(src);
  Free(dst);
  Free(big);
  HttpHeadersFree(&none);  // NULL Headers: nothing to do
}

}  // namespace
