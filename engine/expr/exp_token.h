#pragma once
// TExpToken: one node of an expression tree. Every filter, computed-field and
// SQL expression is a tree of these. A node is at once a syntax node (class,
// code, source text and position), a typed value holder (type, subtype, size,
// scale, value buffer, null flag) and a carrier of bindings (column and table
// name, field number, source object, query). The parser builds the nodes, the
// verifier types them, the evaluator computes values into them in place.
//
// Ownership: a node owns its value buffer and its argument list, never the
// nodes its left, right, argument or link fields point to. A copy's value
// buffer is the source's bytes, shared until either node asks for them to
// write (the non-const Value), which gives that node a buffer of its own. A whole tree is
// freed by FreeExpression and deep-copied by CopyExpression (exp_tree.h);
// TExpTreePtr holds a whole tree.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorlek {

class TParsedQuery;

// ---------------------------------------------------------------------------
// Class vocabulary (the class byte)
// ---------------------------------------------------------------------------

enum class TExpTokenClass : uint8_t {
  None = 0,
  Unary = 1,            // NOT, unary minus and plus: left
  Binary = 2,           // comparisons, AND, OR, arithmetic, ||, MOD, IS [NOT] NULL: left, right
  PreparedCompare = 3,  // prepared string comparison (condition preparation only): left, right
  Predicate = 4,        // LIKE, BETWEEN, IN and negations: argument 0 tested, then the rest
  Column = 5,           // column reference, or the holder of an IN (SELECT ...) sub-query
  Constant = 6,         // literals, TRUE, FALSE, NULL, parameters
  Reserved = 7,         // never produced; only a slot of the older stream numbering
  Function = 8,         // built-in, aggregate, CASE and custom function calls: arguments
};

// ---------------------------------------------------------------------------
// Operator and function codes (the code byte). Codes 0..2, 12..14, 103 and
// 104 are never produced; class 5 and 6 nodes carry code 0.
// ---------------------------------------------------------------------------

enum class TExpOperator : uint8_t {
  None = 0,
  Equal = 3,          // "=", IS NULL
  NotEqual = 4,       // "<>", "><", IS NOT NULL
  Greater = 5,
  Less = 6,
  GreaterEqual = 7,
  LessEqual = 8,
  Not = 9,
  And = 10,
  Or = 11,
  Negate = 15,        // unary "-"
  Positive = 16,      // unary "+"
  Add = 17,           // "+" and the concatenation "||"
  Subtract = 18,
  Multiply = 19,
  Divide = 20,
  Sum = 21,
  RunSum = 22,
  Count = 23,
  Min = 24,
  Max = 25,
  Avg = 26,
  StdDev = 27,
  Like = 28,
  InList = 29,
  InSelect = 30,
  Upper = 31,
  Lower = 32,
  Between = 33,
  NotBetween = 34,
  NotLike = 35,
  NotInList = 36,
  NotInSelect = 37,
  Substring = 38,
  Replace = 39,
  Position = 40,
  Occurs = 41,
  TrimLeading = 42,
  TrimTrailing = 43,
  TrimBoth = 44,
  Length = 45,
  Left = 46,
  Right = 47,
  Repeat = 48,
  Concat = 49,
  Cast = 50,
  ExtractYear = 51,
  ExtractMonth = 52,
  ExtractWeek = 53,
  ExtractDay = 54,
  ExtractDayOfWeek = 55,
  ExtractDayOfYear = 56,
  ExtractHour = 57,
  ExtractMinute = 58,
  ExtractSecond = 59,
  ExtractMSecond = 60,
  YearsFromMSecs = 61,
  DaysFromMSecs = 62,
  HoursFromMSecs = 63,
  MinsFromMSecs = 64,
  SecsFromMSecs = 65,
  MSecsFromMSecs = 66,
  If = 67,
  Coalesce = 68,
  IfNull = 69,
  Abs = 70,
  Round = 71,
  Mod = 72,           // class 2 as an operator, class 8 as a function
  ACos = 73,
  ASin = 74,
  ATan = 75,
  ATan2 = 76,
  Ceiling = 77,
  Cos = 78,
  Cot = 79,
  Degrees = 80,
  Exp = 81,
  Floor = 82,
  Log = 83,
  Log10 = 84,
  Pi = 85,
  Power = 86,
  Radians = 87,
  Rand = 88,
  Sign = 89,
  Sin = 90,
  Sqrt = 91,
  Tan = 92,
  Truncate = 93,
  TextSearch = 94,
  TextOccurs = 95,
  LastAutoInc = 96,
  IdentCurrent = 97,
  CustomFunction = 98,
  CurrentDate = 99,
  CurrentTime = 100,
  CurrentTimestamp = 101,
  CurrentGuid = 102,
  NullIf = 105,
  Case = 106,
  CaseWhenList = 107,    // argument 0 of a CASE node: the conditions
  CaseResultList = 108,  // argument 1 of a CASE node: the results, ELSE last
};

inline constexpr uint8_t kFirstExtractCode = static_cast<uint8_t>(TExpOperator::ExtractYear);
inline constexpr uint8_t kLastExtractCode = static_cast<uint8_t>(TExpOperator::ExtractMSecond);
inline constexpr uint8_t kLastOperatorCode = static_cast<uint8_t>(TExpOperator::CaseResultList);

// True for a code some producer makes (3..11, 15..102, 105..108).
bool IsKnownOperatorCode(uint8_t code);

// Optimiser levels of the filter optimiser.
inline constexpr uint8_t kOptimizerLevelNone = 0;
inline constexpr uint8_t kOptimizerLevelPartial = 1;
inline constexpr uint8_t kOptimizerLevelFull = 2;

// ---------------------------------------------------------------------------
// Value buffer rule: any size from 1 to kMinValueBufferSize gives a buffer of
// exactly that many bytes; larger sizes grow it and it never shrinks while
// above; 0 frees it. New bytes are zero and resizing keeps the bytes there.
//
// One exception keeps literals cheap: a value held by SetCompactValue has a
// buffer of exactly its own size, even below kMinValueBufferSize (a list of a
// million numbers would otherwise take a gigabyte). Such a buffer is only
// ever read: the writing form of Value, like every sizing call, first gives
// the node a buffer of the rule's size with the same leading bytes, so a
// writer that sets data_size itself and then writes finds the room it always
// had.
// ---------------------------------------------------------------------------

inline constexpr int32_t kMinValueBufferSize = 1016;
// The size a new node asks for (a default string: 512 characters and the
// terminator), which the rule turns into kMinValueBufferSize.
inline constexpr int32_t kNewTokenValueSize = 513;

// A string longer than this many characters, and any BLOB, is bound to a
// statement or custom function parameter as a long value.
inline constexpr int32_t kMaxShortParamStringLength = 512;
inline constexpr uint8_t kLongParamDataType = 3;      // BLOB
inline constexpr uint8_t kLongParamSubtype = 22;      // memo
inline constexpr int32_t kLongParamValueSize = 8;     // 32-bit length + 32-bit handle

// Column and table names are short strings.
inline constexpr size_t kMaxExpNameLength = 255;

// ---------------------------------------------------------------------------
// Long parameter values. The 8-byte parameter image of a long value holds its
// length and a handle, never an address: the handle is valid while the call
// that received it lasts, and the custom-function handler resolves it here.
// ---------------------------------------------------------------------------

class TParamValueHandles {
 public:
  // Registers the bytes (which must outlive the call) and returns their
  // handle, numbered from 1.
  uint32_t Add(std::span<const uint8_t> value);
  // The bytes of a handle; an empty span for 0 or an unknown handle.
  std::span<const uint8_t> Find(uint32_t handle) const;
  void Clear() { values_.clear(); }
  size_t Count() const { return values_.size(); }

 private:
  std::vector<std::span<const uint8_t>> values_;
};

// ---------------------------------------------------------------------------
// The node
// ---------------------------------------------------------------------------

class TExpToken {
 public:
  // A new node: all fields zero, a kMinValueBufferSize buffer of zeros,
  // empty argument list.
  TExpToken();
  ~TExpToken();
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  // ----- Syntax -----
  std::string text;  // source text: operator, function or keyword, column as written, literal
  TExpTokenClass token_class = TExpTokenClass::None;
  TExpOperator code = TExpOperator::None;
  int32_t line = 0;    // source position of the node's first character
  int32_t column = 0;

  // ----- Filter-optimiser annotations: set and read only by the filter
  // optimiser; the tree stores, copies and compares them, and streams the level.
  uint8_t optimizer_level = kOptimizerLevelNone;
  int32_t optimizer_count = 0;  // estimated record count
  int64_t optimizer_cost = 0;   // estimated cost in bytes
  uint32_t optimizer_extra = 0;  // chain depth of an AND/OR chain

  // ----- Bindings -----
  std::string column_name;  // trimmed; "*" for * and t.*; empty for a custom function
  uint16_t field_number = 0;
  std::string table_name;   // the t of t.c, without directory and extension
  // The object a column reference is bound to: a source table (SQL) or a
  // cursor (filters). Not owned; its meaning belongs to whoever bound it.
  void* source = nullptr;
  // At creation the parser's current query; for the holder of an
  // IN (SELECT ...) the sub-query itself. Not owned.
  TParsedQuery* query = nullptr;

  // ----- Value -----
  bool is_null = false;
  int32_t prefix_length = 0;     // class 3: 0 = whole strings, n = first n characters
  bool case_insensitive = false;  // class 3
  uint8_t option_spare = 0;      // carried, compared and streamed; nothing sets it
  uint8_t data_type = 0;         // 0 = not typed (NULL literal, untyped parameter)
  uint8_t subtype = 0;
  int32_t data_size = 0;         // bytes of the value (strings: length + 1)
  uint8_t scale = 0;

  // ----- Links (not owned) -----
  TExpToken* parent = nullptr;  // set by the verifier (and by copies and stream reads)
  TExpToken* left = nullptr;    // classes 1, 2, 3
  TExpToken* right = nullptr;   // classes 2, 3
  // Set and used only by the SQL engine's join code: on a constant produced
  // by folding, the column node it was folded against.
  TExpToken* join_link = nullptr;
  std::vector<TExpToken*> arguments;  // classes 4 and 8; entries may be empty

  // ----- Stream bookkeeping, filled while a tree is written or read -----
  int32_t left_offset = 0;
  int32_t right_offset = 0;
  int32_t first_argument_offset = 0;

  // ----- Value buffer -----
  int32_t BufferCapacity() const { return capacity_; }
  // The buffer (BufferCapacity() bytes; nullptr when the capacity is 0).
  // The non-const form is the one to write through: a buffer shared with a
  // copy is copied first, a compact one grown to the rule's size. A pointer
  // it gave is good until the next copy from or into this node.
  uint8_t* Value();
  const uint8_t* Value() const;
  std::span<const uint8_t> ValueBytes() const;  // the first data_size bytes
  // The whole value a conversion or a store reads: the data size bytes, but
  // for a BCD the stored image of every digit, since column nodes carry the
  // BCD key size (8) while their buffer holds the full image.
  std::span<const uint8_t> ValueImage() const;
  // Sizes the buffer by the rule above.
  void AllocValueBuffer(int32_t size);
  // When size differs from data_size: AllocValueBuffer(size), data_size := size.
  // A negative size counts as 0.
  void SetValueSize(int32_t size);
  // data_size := the count of bytes, and a buffer of exactly those bytes
  // (none for an empty value), shared by copies like any other.
  void SetCompactValue(std::span<const uint8_t> bytes);

  // ----- Arguments -----
  // Argument i, or nullptr when i is at or past the end of the list.
  TExpToken* GetChild(size_t i) const { return i < arguments.size() ? arguments[i] : nullptr; }
  // Stores argument i, growing the list with empty entries when needed.
  void SetChild(size_t i, TExpToken* node);
  void AppendChild(TExpToken* node) { arguments.push_back(node); }
  size_t ChildCount() const { return arguments.size(); }

  // ----- Copies and comparison -----
  // Copies every field but line, column, join link and the stream fields.
  // The links (parent, left, right, arguments) are copied as they are: a
  // shallow copy. CopyExpression makes the deep copy.
  void Assign(const TExpToken& source_token);
  // Copies only the value: buffer, null flag, type, subtype, size and scale.
  void AssignValue(const TExpToken& source_token);
  // Equal class, code, names (case-insensitive), prefix length, case flag,
  // option spare, type, subtype, size and scale; constants also need equal
  // null flags and equal values over the whole data size.
  bool SameToken(const TExpToken& other) const;

  // ----- Parameter views (a node bound as a statement parameter) -----
  bool IsLongParam() const;
  uint8_t GetParamDataType() const;
  uint8_t GetParamSubType() const;
  int32_t GetParamSize() const;
  // Writes GetParamSize() bytes at destination: the value, or for a long
  // value its 32-bit length (data size - 1) and a handle registered in
  // handles for the value's bytes.
  void GetParamValue(uint8_t* destination, TParamValueHandles& handles) const;

  // ----- Stream image of the node (exp_token.cpp has the layout) -----
  uint32_t StreamSize() const;
  // Writes the image at position, growing buffer (zero-filled) as needed;
  // returns the position after it.
  uint32_t WriteToStream(std::vector<uint8_t>& buffer, uint32_t position) const;
  // Reads an image at position; the argument list gets the stored count of
  // empty entries. Every length is checked against its field and the end of
  // the buffer; a malformed image raises VORLEK_UNCOMPRESS. Returns the
  // position after the image.
  uint32_t ReadFromStream(std::span<const uint8_t> buffer, uint32_t position);

 private:
  void CopyValueBufferFrom(const TExpToken& source_token);

  // The buffer is made on first use while it still has the size every new
  // node gets, so that a large tree of operator nodes costs no buffers.
  // Copies share it until one of them writes (see Value).
  std::shared_ptr<uint8_t[]> value_;
  int32_t capacity_ = kMinValueBufferSize;
};

// Frees a whole tree (FreeExpression). For TExpTreePtr.
struct TExpTreeDeleter {
  void operator()(TExpToken* tree) const;
};
// A whole tree: freeing the holder frees every node of it.
using TExpTreePtr = std::unique_ptr<TExpToken, TExpTreeDeleter>;

inline uint8_t ClassByte(const TExpToken& token) { return static_cast<uint8_t>(token.token_class); }
inline uint8_t CodeByte(const TExpToken& token) { return static_cast<uint8_t>(token.code); }

}  // namespace vorlek
