/*
 * Tests for TExpToken, the expression node: how its value buffer is sized, its child slots, how
 * its value goes out as a parameter, token equality, copying and its byte stream form. A node's
 * value buffer follows a floor rule. Compact values and copies share their bytes until one side
 * writes, and the writer then gets a buffer of its own. ReadFromStream reads length-prefixed items
 * and raises VORLEK_UNCOMPRESS on any length that does not fit. StringConstant and IntegerConstant
 * build the constant nodes that the tests compare and stream.
 */
#include "engine/expr/exp_token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/expr/exp_tree.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"

namespace vorlek {
namespace {

using testing::ErrorOf;

// The value holds the characters plus one terminating byte. The terminator is never written,
// because a sized buffer's new bytes are zero.
TExpTreePtr StringConstant(const std::string& value) {
  TExpTreePtr node(new TExpToken());
  node->token_class = TExpTokenClass::Constant;
  node->data_type = kFieldTypeString;
  node->SetValueSize(static_cast<int32_t>(value.size()) + 1);
  std::memcpy(node->Value(), value.data(), value.size());
  return node;
}

// An Integer value is 4 little-endian bytes. The text is kept apart from the value, and SameToken
// does not compare it.
TExpTreePtr IntegerConstant(int32_t value, const char* text) {
  TExpTreePtr node(new TExpToken());
  node->token_class = TExpTokenClass::Constant;
  node->text = text;
  node->data_type = kFieldTypeInteger;
  node->SetValueSize(4);
  WriteInt32Value(node->Value(), value);
  return node;
}

// A fresh node already has the floor capacity and a data size of 0. Any size up to the floor,
// 1016, takes the floor. A larger size takes exactly that capacity, keeps the old bytes and zeroes
// the new ones. A smaller size that is still above the floor keeps the larger buffer. A size at or
// below the floor returns to it.
TEST(ExpToken, ValueBufferFollowsTheSizeRule) {
  TExpToken node;
  EXPECT_EQ(node.BufferCapacity(), kMinValueBufferSize);
  EXPECT_EQ(node.data_size, 0);
  EXPECT_EQ(node.data_type, 0);
  EXPECT_EQ(node.GetChild(0), nullptr);

  node.SetValueSize(4);
  EXPECT_EQ(node.BufferCapacity(), 1016);
  EXPECT_EQ(node.data_size, 4);
  node.Value()[3] = 0x5A;

  node.SetValueSize(2000);
  EXPECT_EQ(node.BufferCapacity(), 2000);
  EXPECT_EQ(node.Value()[3], 0x5A);  // kept
  for (int i = 1016; i < 2000; ++i) ASSERT_EQ(node.Value()[i], 0) << i;  // new bytes zero
  node.Value()[1999] = 1;

  node.SetValueSize(1500);  // never shrinks above the floor
  EXPECT_EQ(node.BufferCapacity(), 2000);
  node.SetValueSize(8);  // back to the floor
  EXPECT_EQ(node.BufferCapacity(), 1016);
  EXPECT_EQ(node.Value()[3], 0x5A);

  // Size 0 frees the buffer and makes Value null. Growing again starts from zeroed bytes, so the
  // 0x5A written earlier is gone.
  node.SetValueSize(0);
  EXPECT_EQ(node.BufferCapacity(), 0);
  EXPECT_EQ(node.Value(), nullptr);
  node.SetValueSize(3);
  EXPECT_EQ(node.BufferCapacity(), 1016);
  EXPECT_EQ(node.Value()[0], 0);
}

// SetChild past the end pads the list with null slots, and GetChild past the end returns null
// instead of failing. SetChild inside the range replaces the slot without changing the count.
TEST(ExpToken, ChildSlotsGrowWithEmptyEntries) {
  TExpToken node;
  TExpToken a, b;
  node.AppendChild(&a);
  node.SetChild(3, &b);
  ASSERT_EQ(node.ChildCount(), 4u);
  EXPECT_EQ(node.GetChild(0), &a);
  EXPECT_EQ(node.GetChild(1), nullptr);
  EXPECT_EQ(node.GetChild(2), nullptr);
  EXPECT_EQ(node.GetChild(3), &b);
  EXPECT_EQ(node.GetChild(4), nullptr);
  node.SetChild(1, &a);
  EXPECT_EQ(node.ChildCount(), 4u);
  EXPECT_EQ(node.GetChild(1), &a);
}

// A string longer than 512 characters goes out as type 3, subtype 22, with an 8-byte image: the
// 4-byte length, then a 4-byte handle registered in handles. Handles start at 1, and 0 or an
// unused handle finds nothing.
TEST(ExpToken, LongParameterIsALengthAndAHandleNeverAnAddress) {
  TParamValueHandles handles;
  const std::string long_text(600, 'x');
  TExpTreePtr long_value = StringConstant(long_text);
  EXPECT_TRUE(long_value->IsLongParam());
  EXPECT_EQ(long_value->GetParamDataType(), 3);
  EXPECT_EQ(long_value->GetParamSubType(), 22);
  ASSERT_EQ(long_value->GetParamSize(), 8);
  uint8_t image[8];
  long_value->GetParamValue(image, handles);
  EXPECT_EQ(ReadInt32Value(image), 600);
  const uint32_t handle = static_cast<uint32_t>(ReadInt32Value(image + 4));
  EXPECT_EQ(handle, 1u);
  const std::span<const uint8_t> bytes = handles.Find(handle);
  ASSERT_EQ(bytes.size(), 600u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), long_text);
  EXPECT_TRUE(handles.Find(0).empty());
  EXPECT_TRUE(handles.Find(2).empty());

  // 512 characters still go as themselves.
  TExpTreePtr short_value = StringConstant(std::string(512, 'y'));
  // At exactly 512 characters the value goes inline as type 1, in 513 bytes with the terminator,
  // and registers no handle, so the count stays at 1.
  EXPECT_FALSE(short_value->IsLongParam());
  EXPECT_EQ(short_value->GetParamDataType(), 1);
  EXPECT_EQ(short_value->GetParamSubType(), 0);
  ASSERT_EQ(short_value->GetParamSize(), 513);
  std::vector<uint8_t> value(513);
  short_value->GetParamValue(value.data(), handles);
  EXPECT_EQ(value[0], 'y');
  EXPECT_EQ(value[511], 'y');
  EXPECT_EQ(value[512], 0);
  EXPECT_EQ(handles.Count(), 1u);

  // A blob takes the long path even with 5 bytes, so the choice depends on the type and not only
  // on the size.
  TExpToken blob;
  blob.data_type = kFieldTypeBlob;
  blob.subtype = kFieldSubtypeGraphic;
  blob.SetValueSize(5);
  EXPECT_EQ(blob.GetParamDataType(), 3);
  EXPECT_EQ(blob.GetParamSubType(), 22);
  EXPECT_EQ(blob.GetParamSize(), 8);
}

// Columns match on column and table names, ignoring case. Constants match on type and on every
// value byte, so Integer 1 differs from Float 1.0. Two NULL constants match; NULL against non-NULL
// does not.
TEST(ExpToken, SameTokenComparesNamesBlindToCaseAndConstantsOverTheWholeValue) {
  auto column = [](const char* name, const char* table) {
    TExpTreePtr node(new TExpToken());
    node->token_class = TExpTokenClass::Column;
    node->column_name = name;
    node->table_name = table;
    node->text = name;
    return node;
  };
  EXPECT_TRUE(column("Name", "t")->SameToken(*column("NAME", "T")));
  EXPECT_FALSE(column("Name", "t")->SameToken(*column("Name", "u")));

  TExpTreePtr one = IntegerConstant(1, "1");
  TExpTreePtr one_float(new TExpToken());
  one_float->token_class = TExpTokenClass::Constant;
  one_float->data_type = kFieldTypeFloat;
  one_float->SetValueSize(8);
  WriteDoubleValue(one_float->Value(), 1.0);
  EXPECT_FALSE(one->SameToken(*one_float));
  EXPECT_TRUE(one->SameToken(*IntegerConstant(1, "0001")));  // text is not compared
  EXPECT_FALSE(one->SameToken(*IntegerConstant(2, "1")));

  TExpToken null_a, null_b;
  null_a.token_class = null_b.token_class = TExpTokenClass::Constant;
  null_a.is_null = null_b.is_null = true;
  EXPECT_TRUE(null_a.SameToken(null_b));
  null_b.is_null = false;
  EXPECT_FALSE(null_a.SameToken(null_b));

  // Two long constants equal in their first 65 536 bytes and their size: the
  // value counts in full, not over the low 16 bits of the size.
  std::string text_a(65535, 'a');
  // text_a has 65535 characters, so its value size is 65536, whose low 16 bits are 0. A compare
  // bounded by those bits would cover no bytes and call the two values equal.
  std::string text_b = text_a;
  text_b[40000] = 'b';
  EXPECT_FALSE(StringConstant(text_a)->SameToken(*StringConstant(text_b)));
  EXPECT_TRUE(StringConstant(text_a)->SameToken(*StringConstant(text_a)));
}

// Assign copies the content fields, the value, and the parent, operand and argument links. It
// resets line, column, join_link and left_offset to zero, and the copy is still SameToken to its
// source. AssignValue copies only the value, the null flag, the type, the subtype and the scale.
TEST(ExpToken, AssignCopiesEveryFieldButPositionsJoinLinkAndStreamFields) {
  TExpToken left, right, argument, join, parent;
  int source_object = 0;
  TExpToken source;
  source.text = "x";
  source.token_class = TExpTokenClass::PreparedCompare;
  source.code = TExpOperator::Less;
  source.optimizer_level = 2;
  source.optimizer_count = 17;
  source.optimizer_cost = 1LL << 40;
  source.optimizer_extra = 9;
  source.column_name = "c";
  source.field_number = 12;
  source.table_name = "t";
  source.source = &source_object;
  source.is_null = true;
  source.prefix_length = 3;
  source.case_insensitive = true;
  source.option_spare = 7;
  source.data_type = kFieldTypeString;
  source.subtype = kFieldSubtypeFixedChar;
  // 3000 is above the floor, so the copy must carry the full capacity as well as the last byte.
  source.SetValueSize(3000);
  source.Value()[2999] = 0x77;
  source.scale = 2;
  source.line = 5;
  source.column = 6;
  source.parent = &parent;
  source.left = &left;
  source.right = &right;
  source.join_link = &join;
  source.AppendChild(&argument);
  source.left_offset = 100;

  TExpToken copy;
  copy.Assign(source);
  EXPECT_EQ(copy.text, "x");
  EXPECT_EQ(copy.token_class, TExpTokenClass::PreparedCompare);
  EXPECT_EQ(copy.code, TExpOperator::Less);
  EXPECT_EQ(copy.optimizer_level, 2);
  EXPECT_EQ(copy.optimizer_count, 17);
  EXPECT_EQ(copy.optimizer_cost, 1LL << 40);
  EXPECT_EQ(copy.optimizer_extra, 9u);
  EXPECT_EQ(copy.column_name, "c");
  EXPECT_EQ(copy.field_number, 12);
  EXPECT_EQ(copy.table_name, "t");
  EXPECT_EQ(copy.source, &source_object);
  EXPECT_TRUE(copy.is_null);
  EXPECT_EQ(copy.prefix_length, 3);
  EXPECT_TRUE(copy.case_insensitive);
  EXPECT_EQ(copy.option_spare, 7);
  EXPECT_EQ(copy.data_type, kFieldTypeString);
  EXPECT_EQ(copy.subtype, kFieldSubtypeFixedChar);
  EXPECT_EQ(copy.data_size, 3000);
  EXPECT_EQ(copy.BufferCapacity(), 3000);
  EXPECT_EQ(copy.Value()[2999], 0x77);
  EXPECT_EQ(copy.scale, 2);
  EXPECT_EQ(copy.parent, &parent);
  EXPECT_EQ(copy.left, &left);
  EXPECT_EQ(copy.right, &right);
  ASSERT_EQ(copy.ChildCount(), 1u);
  EXPECT_EQ(copy.GetChild(0), &argument);
  EXPECT_EQ(copy.line, 0);
  EXPECT_EQ(copy.column, 0);
  EXPECT_EQ(copy.join_link, nullptr);
  EXPECT_EQ(copy.left_offset, 0);
  EXPECT_TRUE(copy.SameToken(source));

  // Every field other than the value fields stays at its default.
  TExpToken value_only;
  value_only.AssignValue(source);
  EXPECT_EQ(value_only.data_size, 3000);
  EXPECT_EQ(value_only.Value()[2999], 0x77);
  EXPECT_TRUE(value_only.is_null);
  EXPECT_EQ(value_only.data_type, kFieldTypeString);
  EXPECT_EQ(value_only.subtype, kFieldSubtypeFixedChar);
  EXPECT_EQ(value_only.scale, 2);
  EXPECT_EQ(value_only.token_class, TExpTokenClass::None);
  EXPECT_EQ(value_only.text, "");
  EXPECT_EQ(value_only.left, nullptr);
}

// A compact value has a buffer of its own size, shared by copies; any write
// or sizing call first gives the node the rule's buffer with the same bytes,
// so a writer that sets the data size itself never writes past the buffer.
TEST(ExpToken, CompactValuesGrowToTheRuleBeforeAnyWrite) {
  const uint8_t image[4] = {1, 2, 3, 4};
  // capacity is the buffer size required after the change: the floor, unless the change asks for
  // more.
  struct TCase {
    const char* name;
    std::function<void(TExpToken&)> change;
    int32_t capacity;
  };
  const std::vector<TCase> cases = {
      {"write", [](TExpToken& node) { node.Value()[0] = 9; }, kMinValueBufferSize},
      {"data size set by hand", [](TExpToken& node) {
         node.data_size = 8;
         WriteInt64Value(node.Value(), 0x0807060504030209LL);
       }, kMinValueBufferSize},
      {"small size", [](TExpToken& node) { node.SetValueSize(8); node.Value()[0] = 9; }, kMinValueBufferSize},
      {"large size", [](TExpToken& node) { node.SetValueSize(3000); node.Value()[0] = 9; node.Value()[2999] = 1; },
       3000},
      {"value room", [](TExpToken& node) { node.AllocValueBuffer(6); node.Value()[0] = 9; }, kMinValueBufferSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TExpToken node;
    // A compact value starts with a buffer exactly its own 4 bytes long, and the copy made from it
    // points at the same bytes.
    node.SetCompactValue(image);
    EXPECT_EQ(node.data_size, 4);
    EXPECT_EQ(node.BufferCapacity(), 4);
    TExpToken copy;
    copy.Assign(node);
    EXPECT_EQ(copy.BufferCapacity(), 4);
    EXPECT_EQ(std::as_const(copy).Value(), std::as_const(node).Value());  // shared
    c.change(node);
    EXPECT_EQ(node.BufferCapacity(), c.capacity);
    const uint8_t* bytes = std::as_const(node).Value();
    EXPECT_EQ(bytes[0], 9);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[3], 4);
    // From byte 8 on every byte must be zero: the only bytes set are the 4 image bytes, or the 8
    // written by hand.
    for (int32_t i = 8; i < 1000; ++i) ASSERT_EQ(bytes[i], 0) << i;  // new bytes zero
    // The copy keeps the literal.
    EXPECT_EQ(copy.BufferCapacity(), 4);
    EXPECT_EQ(ReadInt32Value(std::as_const(copy).Value()), ReadInt32Value(image));
  }
  // An empty compact value has no buffer at all, and Value returns null.
  TExpToken empty;
  empty.SetCompactValue({});
  EXPECT_EQ(empty.data_size, 0);
  EXPECT_EQ(empty.BufferCapacity(), 0);
  EXPECT_EQ(empty.Value(), nullptr);
}

// A copy's value is the source's bytes until either node writes: a write
// through Value on one side never shows on the other, whichever side writes
// first, through a copy of a copy, a grown buffer and a value assigned back.
TEST(ExpToken, CopiesShareTheValueUntilEitherWrites) {
  TExpTreePtr source = IntegerConstant(7, "7");
  TExpToken copy;
  copy.Assign(*source);
  TExpToken copy_of_copy;
  // copy_of_copy takes copy's value, so all three nodes start on the same bytes.
  copy_of_copy.AssignValue(copy);
  EXPECT_EQ(ReadInt32Value(std::as_const(copy).Value()), 7);
  WriteInt32Value(copy.Value(), 8);
  EXPECT_EQ(ReadInt32Value(std::as_const(*source).Value()), 7);
  EXPECT_EQ(ReadInt32Value(std::as_const(copy_of_copy).Value()), 7);
  WriteInt32Value(source->Value(), 9);
  EXPECT_EQ(ReadInt32Value(std::as_const(copy).Value()), 8);
  EXPECT_EQ(ReadInt32Value(std::as_const(copy_of_copy).Value()), 7);
  // Growing the shared value gives copy_of_copy a 2000-byte buffer of its own that still holds 7,
  // while source stays at the floor.
  copy_of_copy.SetValueSize(2000);
  copy_of_copy.Value()[1999] = 1;
  EXPECT_EQ(ReadInt32Value(copy_of_copy.Value()), 7);
  EXPECT_EQ(copy_of_copy.BufferCapacity(), 2000);
  EXPECT_EQ(source->BufferCapacity(), kMinValueBufferSize);
  // Assigned back, the kept node takes the new bytes; its copy keeps its own.
  TExpToken kept;
  kept.AssignValue(*source);
  TExpToken kept_copy;
  kept_copy.AssignValue(kept);
  kept.AssignValue(copy);
  EXPECT_EQ(ReadInt32Value(kept.Value()), 8);
  EXPECT_EQ(ReadInt32Value(kept_copy.Value()), 9);
  // After kept has taken copy's bytes, a write through kept must not reach copy.
  WriteInt32Value(kept.Value(), 10);
  EXPECT_EQ(ReadInt32Value(copy.Value()), 8);
}

// The image of the constant 7 (text "7", Integer), worked out by hand.
const std::vector<uint8_t> kSevenImage = {
    1, 0, 0, 0, '7',         // text
    1, 0, 0, 0, 6,           // class: constant
    1, 0, 0, 0, 0,           // code
    1, 0, 0, 0, 0,           // optimizer level
    0, 0, 0, 0,              // column name
    2, 0, 0, 0, 0, 0,        // field number
    4, 0, 0, 0, 4, 0, 0, 0,  // data size
    4, 0, 0, 0, 7, 0, 0, 0,  // value
    1, 0, 0, 0, 0,           // null flag
    4, 0, 0, 0, 0, 0, 0, 0,  // prefix length
    1, 0, 0, 0, 0,           // case-insensitive flag
    1, 0, 0, 0, 0,           // option spare
    1, 0, 0, 0, 6,           // data type
    1, 0, 0, 0, 0,           // subtype
    1, 0, 0, 0, 0,           // scale
    4, 0, 0, 0, 0, 0, 0, 0,  // left offset
    4, 0, 0, 0, 0, 0, 0, 0,  // right offset
    4, 0, 0, 0, 0, 0, 0, 0,  // argument count
    4, 0, 0, 0, 0, 0, 0, 0,  // first-argument offset
};

// A constant with a 1-character text and a 4-byte value streams in 116 bytes, and an empty node
// with 9 value bytes needs 111 + 9 = 120. So a node takes 111 fixed bytes plus its text and its
// value. WriteToStream writes at the given offset, here 3, past the filler, and returns the new
// end, 119.
TEST(ExpToken, StreamImageMatchesTheLayout) {
  TExpTreePtr seven = IntegerConstant(7, "7");
  EXPECT_EQ(seven->StreamSize(), 116u);
  std::vector<uint8_t> buffer(3, 0xEE);
  EXPECT_EQ(seven->WriteToStream(buffer, 3), 119u);
  ASSERT_EQ(buffer.size(), 119u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 3, buffer.end()), kSevenImage);

  TExpToken empty;
  empty.SetValueSize(9);
  EXPECT_EQ(empty.StreamSize(), 111u + 9u);

  TExpToken read;
  // ReadFromStream starts at the same offset and returns the end it reached.
  EXPECT_EQ(read.ReadFromStream(buffer, 3), 119u);
  EXPECT_TRUE(read.SameToken(*seven));
  EXPECT_EQ(read.text, "7");
  EXPECT_EQ(ReadInt32Value(read.Value()), 7);
}

// Every prefix of the image, the empty one included, must be refused, and so must each altered
// length below. An item's declared width must match its field, and any size or count must fit the
// bytes that are left.
TEST(ExpToken, StreamImageReaderRefusesEveryMalformedLength) {
  // Cut anywhere: refused.
  for (size_t cut = 0; cut < kSevenImage.size(); ++cut) {
    std::vector<uint8_t> cut_image(kSevenImage.begin(), kSevenImage.begin() + static_cast<long>(cut));
    TExpToken node;
    EXPECT_EQ(ErrorOf([&] { node.ReadFromStream(cut_image, 0); }), VORLEK_UNCOMPRESS) << cut;
  }
  struct Case {
    size_t offset;  // where a 32-bit value is replaced
    int32_t value;
    const char* what;
  };
  const Case cases[] = {
      {0, 1000, "text longer than the buffer"},
      {0, -1, "text length of 4 GB"},
      {5, 2, "class two bytes wide"},
      {10, 0, "code of no bytes"},
      {20, 256, "column name longer than 255"},
      {24, 4, "field number four bytes wide"},
      {30, 3, "data size item three bytes wide"},
      {34, -4, "negative data size"},
      {34, 8, "data size beyond the value item"},
      {38, 1 << 30, "value longer than the buffer"},
      {100, 2, "argument count item too short"},
      {104, 1, "argument count the bytes left cannot hold"},
      {104, -1, "negative argument count"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = kSevenImage;
    // The value goes in as 4 little-endian bytes over the item at that offset.
    WriteInt32Value(&image[c.offset], c.value);
    TExpToken node;
    EXPECT_EQ(ErrorOf([&] { node.ReadFromStream(image, 0); }), VORLEK_UNCOMPRESS) << c.what;
  }
  TExpToken node;
  // A start offset past the end of the image is refused too.
  EXPECT_EQ(ErrorOf([&] { node.ReadFromStream(kSevenImage, 200); }), VORLEK_UNCOMPRESS);
}

}  // namespace
}  // namespace vorlek
