/*
 * Turns an expression tree into a flat byte stream and back, checking each node's shape on the way
 * in. The writer flattens the tree into preorder with an explicit stack, gives each node its byte
 * position, stores its children's and first argument's positions in the node itself and then
 * writes the images. The reader reads the root, then keeps one frame per open node that steps it
 * through left child, right child and arguments, insisting that each child starts exactly where
 * the previous image ended. A node is checked by IsWellFormedToken only once all its sub-trees are
 * read, using the argument ranges, comparison codes and constant sizes defined here.
 */
#include "engine/expr/exp_stream.h"

#include <limits>
#include <unordered_map>
#include <utility>

#include "engine/core/data_engine.h"
#include "engine/expr/exp_tree.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

// Upper bound for functions with any number of arguments, so the count > max test in
// IsWellFormedToken never refuses them.
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

// Inclusive bounds on a function's argument count.
struct TArgumentRange {
  size_t min = 0;
  size_t max = 0;
};

// The arguments a function code takes; {1, 0} (min above max) for a code
// that is no function.
TArgumentRange FunctionArguments(uint8_t code) {
  switch (static_cast<Op>(code)) {
    case Op::Sum: case Op::RunSum: case Op::Count: case Op::Min: case Op::Max: case Op::Avg: case Op::StdDev:
    case Op::Upper: case Op::Lower: case Op::Length: case Op::Abs:
    case Op::YearsFromMSecs: case Op::DaysFromMSecs: case Op::HoursFromMSecs: case Op::MinsFromMSecs:
    case Op::SecsFromMSecs: case Op::MSecsFromMSecs:
    case Op::ACos: case Op::ASin: case Op::ATan: case Op::Ceiling: case Op::Cos: case Op::Cot: case Op::Degrees:
    case Op::Exp: case Op::Floor: case Op::Log: case Op::Log10: case Op::Radians: case Op::Sign: case Op::Sin:
    case Op::Sqrt: case Op::Tan: case Op::LastAutoInc: case Op::IdentCurrent:
      return {1, 1};
    case Op::Position: case Op::Occurs: case Op::TrimLeading: case Op::TrimTrailing: case Op::TrimBoth:
    case Op::Left: case Op::Right: case Op::Repeat: case Op::Concat: case Op::Mod: case Op::ATan2: case Op::Power:
    case Op::TextSearch: case Op::TextOccurs: case Op::NullIf: case Op::Case:
      return {2, 2};
    case Op::Substring: return {2, 3};
    case Op::Replace: case Op::If: case Op::IfNull: return {3, 3};
    case Op::Cast: return {1, 3};
    case Op::Round: case Op::Truncate: return {1, 2};
    case Op::Rand: return {0, 1};
    case Op::Pi: case Op::CurrentDate: case Op::CurrentTime: case Op::CurrentTimestamp: case Op::CurrentGuid:
      return {0, 0};
    case Op::Coalesce: case Op::CaseWhenList: return {1, kUnbounded};
    case Op::CaseResultList: return {2, kUnbounded};
    case Op::CustomFunction: return {0, kUnbounded};
    default:
      // Extract codes form one contiguous range, so they are matched by range rather than by
      // listed cases.
      if (code >= kFirstExtractCode && code <= kLastExtractCode) return {1, 1};
      // No count satisfies min <= count <= max here, so IsWellFormedToken refuses any function
      // token whose code is not listed above.
      return {1, 0};
  }
}

// The codes 3 through 8, the range that both Binary and PreparedCompare nodes accept as
// comparisons.
bool IsComparisonCode(uint8_t code) { return code >= 3 && code <= 8; }

bool HasNoArguments(const TExpToken& node) { return node.arguments.empty(); }
bool AllArgumentsPresent(const TExpToken& node) {
  for (const TExpToken* argument : node.arguments) {
    if (argument == nullptr) return false;
  }
  return true;
}

// The bytes a value of a fixed-size type takes; 0 for the other types.
int32_t FixedValueSize(uint8_t data_type) {
  switch (data_type) {
    case kFieldTypeBoolean: return kBooleanValueSize;
    case kFieldTypeSmallInt: return kSmallIntValueSize;
    case kFieldTypeWord: return kWordValueSize;
    case kFieldTypeInteger: return kIntegerValueSize;
    case kFieldTypeDate: return kDateValueSize;
    case kFieldTypeTime: return kTimeValueSize;
    case kFieldTypeFloat: return kFloatValueSize;
    case kFieldTypeTimestamp: return kTimestampValueSize;
    case kFieldTypeLargeInt: return kLargeIntValueSize;
    case kFieldTypeBcd: return kBcdValueSize;
    default: return 0;
  }
}

// A constant's value must be readable as its type: fixed types need their
// bytes, strings their terminator inside the value.
bool IsReadableConstant(const TExpToken& node) {
  // A NULL constant, or one of type 0, needs no value bytes at all.
  if (node.is_null || node.data_type == 0) return true;
  if (node.data_size < FixedValueSize(node.data_type)) return false;
  // The last byte of the value must be the terminator: size 4 holding "abc" and a zero passes,
  // size 3 holding "abc" is refused, and size 0 is refused.
  if (node.data_type == kFieldTypeString) return node.data_size >= 1 && node.Value()[node.data_size - 1] == 0;
  return true;
}

}  // namespace

uint8_t MemoryClassOf(const TExpToken& node, TStreamClassNumbering numbering) {
  // With the current numbering the stored byte already is the memory class; otherwise it is
  // translated, and an unknown number ends in the default case of IsWellFormedToken.
  return numbering == TStreamClassNumbering::Current ? ClassByte(node) : DecodeClassNumber(ClassByte(node));
}

bool IsWellFormedToken(const TExpToken& node, TStreamClassNumbering numbering) {
  auto class_of = [&](const TExpToken& token) { return static_cast<C>(MemoryClassOf(token, numbering)); };
  const uint8_t code = CodeByte(node);
  const bool no_children = node.left == nullptr && node.right == nullptr;
  switch (class_of(node)) {
    case C::Unary:
      return (node.code == Op::Not || node.code == Op::Negate || node.code == Op::Positive) && node.left != nullptr &&
             node.right == nullptr && HasNoArguments(node);
    case C::Binary:
      return (IsComparisonCode(code) || node.code == Op::And || node.code == Op::Or || node.code == Op::Add ||
              node.code == Op::Subtract || node.code == Op::Multiply || node.code == Op::Divide ||
              node.code == Op::Mod) &&
             node.left != nullptr && node.right != nullptr && HasNoArguments(node);
    case C::PreparedCompare:
      return IsComparisonCode(code) && node.left != nullptr && node.right != nullptr && HasNoArguments(node);
    // Predicates keep all their operands in arguments, never in left or right.
    case C::Predicate: {
      if (!no_children || !AllArgumentsPresent(node)) return false;
      const size_t count = node.arguments.size();
      switch (node.code) {
        case Op::Like: case Op::NotLike: return count == 2 || count == 3;
        case Op::Between: case Op::NotBetween: return count == 3;
        case Op::InList: case Op::NotInList: return count >= 2;
        case Op::InSelect: case Op::NotInSelect:
          // The second operand of IN / NOT IN with a select must be a column node.
          return count == 2 && class_of(*node.arguments[1]) == C::Column;
        default: return false;
      }
    }
    case C::Column:
      return node.code == Op::None && no_children && HasNoArguments(node);
    case C::Constant:
      return node.code == Op::None && no_children && HasNoArguments(node) && IsReadableConstant(node);
    case C::Function: {
      const TArgumentRange range = FunctionArguments(code);
      const size_t count = node.arguments.size();
      if (!no_children || !AllArgumentsPresent(node) || count < range.min || count > range.max) return false;
      // Case takes a condition list and a result list with exactly one more entry: three
      // conditions need four results.
      if (node.code == Op::Case) {
        const TExpToken& conditions = *node.arguments[0];
        const TExpToken& results = *node.arguments[1];
        return class_of(conditions) == C::Function && class_of(results) == C::Function &&
               conditions.code == Op::CaseWhenList &&
               results.code == Op::CaseResultList && results.arguments.size() == conditions.arguments.size() + 1;
      }
      return true;
    }
    default:
      return false;
  }
}

uint32_t WriteExpressionToStream(TExpToken* tree, std::vector<uint8_t>& buffer) {
  buffer.clear();
  if (tree == nullptr) return 0;
  // Preorder: node, left sub-tree, right sub-tree, argument sub-trees.
  std::vector<TExpToken*> order;
  std::vector<TExpToken*> stack = {tree};
  while (!stack.empty()) {
    TExpToken* node = stack.back();
    stack.pop_back();
    order.push_back(node);
    // Arguments are pushed in reverse, then right, then left, so they pop as left, right, then
    // arguments first to last, which is the preorder the reader expects.
    for (auto it = node->arguments.rbegin(); it != node->arguments.rend(); ++it) {
      if (*it == nullptr) Engine().RaiseError(VORLEK_COMPRESS);
      stack.push_back(*it);
    }
    if (node->right != nullptr) stack.push_back(node->right);
    if (node->left != nullptr) stack.push_back(node->left);
  }
  std::unordered_map<const TExpToken*, uint32_t> positions;
  positions.reserve(order.size());
  // The running total is 64-bit so it cannot wrap before the check; keeping it within int32 keeps
  // every position valid as a signed offset.
  uint64_t total = 0;
  for (const TExpToken* node : order) {
    positions.emplace(node, static_cast<uint32_t>(total));
    total += node->StreamSize();
    if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) Engine().RaiseError(VORLEK_COMPRESS);
  }
  buffer.reserve(static_cast<size_t>(total));
  for (TExpToken* node : order) {
    // The offsets are stored on the nodes themselves, which is why the tree is not const; the
    // writer of each image reads them from there.
    node->left_offset = node->left != nullptr ? static_cast<int32_t>(positions.at(node->left)) : 0;
    node->right_offset = node->right != nullptr ? static_cast<int32_t>(positions.at(node->right)) : 0;
    // Only the first argument's position is stored, because a node's argument sub-trees follow
    // each other without gaps in preorder.
    node->first_argument_offset =
        node->arguments.empty() ? 0 : static_cast<int32_t>(positions.at(node->arguments.front()));
    node->WriteToStream(buffer, positions.at(node));
  }
  return static_cast<uint32_t>(total);
}

TExpToken* ReadExpressionFromStream(std::span<const uint8_t> buffer, TStreamClassNumbering numbering,
                                    size_t max_depth) {
  if (buffer.empty()) return nullptr;
  auto malformed = [] { Engine().RaiseError(VORLEK_UNCOMPRESS); };

  // The root is owned by TExpTreePtr, whose deleter calls FreeExpression, so every node already
  // linked when an error is raised is freed with it.
  TExpTreePtr root(new TExpToken());
  uint32_t position = root->ReadFromStream(buffer, 0);

  // One frame per node whose sub-trees are still being read.
  enum class TStage : uint8_t { Left, Right, Arguments };
  struct TFrame {
    TExpToken* node;
    TStage stage;
    size_t next_argument;
  };
  std::vector<TFrame> stack = {{root.get(), TStage::Left, 0}};
  // Makes a child that starts at the current position, linked into the tree
  // before it is read so that a failure frees it with the rest.
  auto read_child = [&](TExpToken* parent, int32_t offset, TExpToken*& slot) {
    // A child must start at the current read position. With an empty text, column name and value
    // the root's image is 111 bytes, so its left child needs left_offset 111. Offset 0 is never
    // valid because the root occupies position 0.
    if (offset < 0 || static_cast<uint32_t>(offset) != position) malformed();
    // The stack holds the nodes on the current path, so its size is the depth; it is checked
    // before a new level is pushed.
    if (stack.size() >= max_depth) malformed();
    slot = new TExpToken();
    slot->parent = parent;
    position = slot->ReadFromStream(buffer, position);
    stack.push_back({slot, TStage::Left, 0});
  };
  while (!stack.empty()) {
    // read_child pushes onto stack, which may reallocate and leave frame dangling; each case
    // therefore updates its frame before it calls read_child.
    TFrame& frame = stack.back();
    TExpToken* node = frame.node;
    switch (frame.stage) {
      case TStage::Left:
        frame.stage = TStage::Right;
        if (node->left_offset != 0) read_child(node, node->left_offset, node->left);
        break;
      case TStage::Right:
        frame.stage = TStage::Arguments;
        if (node->right_offset != 0) read_child(node, node->right_offset, node->right);
        break;
      case TStage::Arguments: {
        // A non-zero first-argument offset and a non-empty argument list must go together; a
        // mismatch in either direction is refused.
        if ((node->first_argument_offset != 0) != !node->arguments.empty()) malformed();
        if (frame.next_argument < node->arguments.size()) {
          const size_t i = frame.next_argument++;
          // Only the first argument's position is recorded; the others follow.
          read_child(node, i == 0 ? node->first_argument_offset : static_cast<int32_t>(position), node->arguments[i]);
          break;
        }
        // The check runs after the sub-trees are read because InSelect and Case look at their
        // arguments' classes and codes.
        if (!IsWellFormedToken(*node, numbering)) malformed();
        stack.pop_back();
        break;
      }
    }
  }
  // Ownership passes to the caller only once the whole tree has been read and checked.
  return root.release();
}

}  // namespace vorlek
