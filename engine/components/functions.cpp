/*
 * Keeps a list of custom function declarations and connects it to a TDataEngine through two hooks.
 * Each TVORLEKFunction carries a name, a result type and parameter types, and entries sharing a
 * name resolve through Holder to the first one, so they read and change one shared signature. When
 * the engine asks for its function table, FillFunctionTable encodes every entry into a fixed-size
 * declaration record and decodes it back into a TFunctionDefinition. When a query calls a
 * function, RelayCall turns the arguments into params, hands them to on_custom_function and
 * converts the returned TVariant into an engine value image. Every change to the list or to a
 * signature requires the engine to be inactive.
 */
#include "engine/components/functions.h"

#include <algorithm>
#include <cstring>

#include "engine/components/component.h"
#include "engine/components/component_errors.h"
#include "engine/core/data_engine.h"
#include "engine/expr/builtin_functions.h"
#include "engine/lib/bcd.h"
#include "engine/lib/conversions.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/message_texts.h"

namespace vorlek {

// ---------------------------------------------------------------------------
// The declaration record of one function, as the engine receives it:
//
//   offset  size  field
//   0       1     name length n (at most 128)
//   1       128   name (n bytes, the rest zero)
//   129     1     engine result type
//   130     1     engine result subtype
//   131     1     parameter count p (at most 64)
//   132     128   per parameter 2 bytes: engine type, engine subtype
//                 (p pairs, the rest zero)
// ---------------------------------------------------------------------------

namespace {

constexpr size_t kDeclNameLengthOffset = 0;
constexpr size_t kDeclNameOffset = 1;
// Each offset derives from the previous one. The name field takes kMaxFunctionNameLength bytes
// after the length byte, then the result type, result subtype and parameter count follow at one
// byte each.
constexpr size_t kDeclResultTypeOffset = kDeclNameOffset + kMaxFunctionNameLength;  // 129
constexpr size_t kDeclResultSubtypeOffset = kDeclResultTypeOffset + 1;              // 130
constexpr size_t kDeclParamCountOffset = kDeclResultSubtypeOffset + 1;              // 131
constexpr size_t kDeclParamsOffset = kDeclParamCountOffset + 1;                     // 132
constexpr size_t kDeclParamSize = 2;
// The build fails if these offsets and kFunctionDeclarationSize ever disagree.
static_assert(kDeclParamsOffset + kMaxFunctionParams * kDeclParamSize == kFunctionDeclarationSize);

// The text DisplayName shows for a function with no name.
constexpr std::string_view kFunctionClassName = "TVORLEKFunction";
// Refusals of functions that would not fit their declaration record.
constexpr std::string_view kNameTooLongText = "Function name '%s' is too long";
constexpr std::string_view kTooManyParamsText = "Function '%s' has too many parameters";
constexpr std::string_view kInvalidDeclarationText = "Invalid function declaration";

}  // namespace

// ---------------------------------------------------------------------------
// TVORLEKFunction
// ---------------------------------------------------------------------------

TVORLEKFunction& TVORLEKFunction::Holder() {
  // Returns the first entry whose name SameName matches this one's. That is this entry itself when
  // it comes first or is not in the list, so a later duplicate reads and writes the first entry's
  // result type and parameters, never its own.
  for (auto& item : owner_->items_)
    if (SameName(item->name_, name_)) return *item;
  return *this;
}

// The const form reuses the same lookup and changes nothing.
const TVORLEKFunction& TVORLEKFunction::Holder() const { return const_cast<TVORLEKFunction*>(this)->Holder(); }

void TVORLEKFunction::SetName(std::string_view name) {
  // Renaming changes which entry Holder resolves to, so the function can join or leave a group of
  // same-named entries. Its own types are visible only while it is the first of its name.
  owner_->CheckInactive();
  if (name.size() > kMaxFunctionNameLength) RaiseComponentError(kNameTooLongText, name);
  name_ = std::string(name);
}

std::string TVORLEKFunction::DisplayName() const {
  return name_.empty() ? std::string(kFunctionClassName) : name_;
}

TDataFieldType TVORLEKFunction::ResultType() const { return Holder().result_type_; }

void TVORLEKFunction::SetResultType(TDataFieldType type) {
  owner_->CheckInactive();
  Holder().result_type_ = type;
}

// Type lookups go through Holder, so every entry of one name reports the same signature. at()
// throws std::out_of_range for an index past the count.
size_t TVORLEKFunction::ParamCount() const { return Holder().params_.size(); }
TDataFieldType TVORLEKFunction::ParamType(size_t index) const { return Holder().params_.at(index); }

void TVORLEKFunction::AddParam(TDataFieldType type) {
  owner_->CheckInactive();
  TVORLEKFunction& holder = Holder();
  // The limit is checked on the shared list, so adding through any duplicate counts against the
  // same kMaxFunctionParams.
  if (holder.params_.size() >= kMaxFunctionParams) RaiseComponentError(kTooManyParamsText, name_);
  holder.params_.push_back(type);
}

void TVORLEKFunction::SetParamType(size_t index, TDataFieldType type) {
  owner_->CheckInactive();
  Holder().params_.at(index) = type;
}

void TVORLEKFunction::ClearParams() {
  owner_->CheckInactive();
  Holder().params_.clear();
}

// ---------------------------------------------------------------------------
// TVORLEKFunctions
// ---------------------------------------------------------------------------

TVORLEKFunctions::TVORLEKFunctions(TDataEngine& engine) : engine_(&engine) {}

TVORLEKFunctions::~TVORLEKFunctions() { Uninstall(); }

void TVORLEKFunctions::CheckInactive() const {
  // Every mutating method calls this first, so the list and the signatures stay fixed while the
  // engine is active.
  if (engine_->Active()) throw EDatabaseError(std::string(LoadText(SEngineActive)));
}

TVORLEKFunction& TVORLEKFunctions::Add(std::string_view name, TDataFieldType result_type,
                                       std::initializer_list<TDataFieldType> params) {
  CheckInactive();
  // Both limits are checked before the entry is created, so a refused Add leaves the list
  // unchanged.
  if (name.size() > kMaxFunctionNameLength) RaiseComponentError(kNameTooLongText, name);
  if (params.size() > kMaxFunctionParams) RaiseComponentError(kTooManyParamsText, name);
  items_.push_back(std::unique_ptr<TVORLEKFunction>(new TVORLEKFunction(*this)));
  TVORLEKFunction& function = *items_.back();
  function.name_ = std::string(name);
  // Only an entry that is the first of its name stores the given types. When an earlier entry has
  // the same name, the new one shares that entry's signature, and result_type and params are not
  // stored.
  if (&function.Holder() == &function) {
    function.result_type_ = result_type;
    function.params_.assign(params.begin(), params.end());
  }
  return function;
}

void TVORLEKFunctions::Delete(size_t index) {
  CheckInactive();
  // Removing the first entry of a name makes the next same-named entry the holder, which then
  // exposes whatever types that entry holds itself.
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TVORLEKFunctions::Clear() {
  CheckInactive();
  items_.clear();
}

void TVORLEKFunctions::Assign(const TVORLEKFunctions& source) {
  // Self-assignment returns early, because clearing first would also empty the source.
  if (&source == this) return;
  CheckInactive();
  items_.clear();
  for (const auto& item : source.items_) {
    // Entries are copied member by member and in order. Each duplicate therefore resolves to the
    // same holder in the copy, and the new entries belong to this collection.
    items_.push_back(std::unique_ptr<TVORLEKFunction>(new TVORLEKFunction(*this)));
    items_.back()->name_ = item->name_;
    items_.back()->result_type_ = item->result_type_;
    items_.back()->params_ = item->params_;
  }
}

TVORLEKFunction* TVORLEKFunctions::FindFunction(std::string_view name) {
  // Returns the first match, which is the holder of that name.
  for (auto& item : items_)
    if (SameName(item->name_, name)) return item.get();
  return nullptr;
}

TVORLEKFunction& TVORLEKFunctions::FunctionByName(std::string_view name) {
  TVORLEKFunction* function = FindFunction(name);
  // Unlike FindFunction, a missing name raises an error instead of returning null.
  if (function == nullptr) RaiseComponentError(LoadText(SFunctionNotFound), name);
  return *function;
}

// ----- Declarations -----

std::vector<TFunctionDeclaration> TVORLEKFunctions::BuildDeclarations() const {
  // Produces one record per entry, duplicates included.
  std::vector<TFunctionDeclaration> records;
  records.reserve(items_.size());
  for (const auto& item : items_) {
    const TVORLEKFunction& function = *item;
    const std::string& name = function.Name();
    // Both limits are checked again so the name and the parameter pairs fit their fixed fields.
    if (name.size() > kMaxFunctionNameLength) RaiseComponentError(kNameTooLongText, name);
    if (function.ParamCount() > kMaxFunctionParams) RaiseComponentError(kTooManyParamsText, name);
    const TEngineTypeCode result = EngineTypeOf(function.ResultType());
    // A result or parameter type with no engine code, such as Unknown or Variant, raises instead
    // of producing a record.
    if (result.type == kFieldTypeNone) RaiseComponentError(LoadText(SNoFunctionResultType), name);

    // The record is value-initialised, so unused name bytes and parameter pairs are zero. For a
    // 4-byte name with parameters Integer and Float, byte 0 is 4, bytes 1 to 4 hold the name, byte
    // 131 is 2, and bytes 132 to 135 hold the two type and subtype pairs.
    TFunctionDeclaration record{};
    record[kDeclNameLengthOffset] = static_cast<uint8_t>(name.size());
    std::memcpy(record.data() + kDeclNameOffset, name.data(), name.size());
    record[kDeclResultTypeOffset] = result.type;
    record[kDeclResultSubtypeOffset] = result.subtype;
    record[kDeclParamCountOffset] = static_cast<uint8_t>(function.ParamCount());
    for (size_t i = 0; i < function.ParamCount(); ++i) {
      const TEngineTypeCode param = EngineTypeOf(function.ParamType(i));
      if (param.type == kFieldTypeNone) RaiseComponentError(LoadText(SNoFunctionParamType), name);
      record[kDeclParamsOffset + i * kDeclParamSize] = param.type;
      record[kDeclParamsOffset + i * kDeclParamSize + 1] = param.subtype;
    }
    records.push_back(record);
  }
  return records;
}

TFunctionDefinition TVORLEKFunctions::ReadDeclaration(std::span<const uint8_t> record) {
  // Rejects a record of the wrong size, or one whose name length or parameter count exceeds the
  // limits, before reading any variable part. This keeps the reads below inside the record.
  if (record.size() != kFunctionDeclarationSize) RaiseComponentError(kInvalidDeclarationText);
  const size_t name_length = record[kDeclNameLengthOffset];
  const size_t param_count = record[kDeclParamCountOffset];
  if (name_length > kMaxFunctionNameLength || param_count > kMaxFunctionParams)
    RaiseComponentError(kInvalidDeclarationText);
  TFunctionDefinition definition;
  definition.name.assign(reinterpret_cast<const char*>(record.data() + kDeclNameOffset), name_length);
  definition.result_type = record[kDeclResultTypeOffset];
  definition.result_subtype = record[kDeclResultSubtypeOffset];
  for (size_t i = 0; i < param_count; ++i)
    definition.params.push_back({.data_type = record[kDeclParamsOffset + i * kDeclParamSize],
                                 .subtype = record[kDeclParamsOffset + i * kDeclParamSize + 1]});
  return definition;
}

// ----- The engine's hooks -----

void TVORLEKFunctions::Install() {
  InstallDeclarations();
  InstallCalls();
}

void TVORLEKFunctions::InstallDeclarations() {
  // The hook carries this as its data pointer, and FillFunctionTable casts it back.
  engine_->SetFunctionsHook({&TVORLEKFunctions::FillFunctionTable, this});
  installed_ = true;
}

void TVORLEKFunctions::InstallCalls() {
  engine_->SetOnCustomFunction({&TVORLEKFunctions::RelayCall, this});
  installed_ = true;
}

// Removes only the call hook and leaves installed_ set, so a later Uninstall still clears the
// declarations hook.
void TVORLEKFunctions::UninstallCalls() { engine_->SetOnCustomFunction({}); }

void TVORLEKFunctions::Uninstall() {
  // The destructor calls this so the engine keeps no hook pointing at a destroyed collection; with
  // nothing installed it does nothing.
  if (!installed_) return;
  engine_->SetFunctionsHook({});
  engine_->SetOnCustomFunction({});
  installed_ = false;
}

void TVORLEKFunctions::FillFunctionTable(void* data, TFunctionTable& table, uint16_t maximum) {
  const auto* functions = static_cast<const TVORLEKFunctions*>(data);
  for (const TFunctionDeclaration& record : functions->BuildDeclarations()) {
    // Stops at the engine's maximum, leaving later entries out of the table. Each entry passes
    // through its encoded record, so the engine sees exactly what a declaration holds, and any
    // error BuildDeclarations raises propagates out of this hook.
    if (table.size() >= maximum) break;
    table.push_back(std::make_unique<TFunctionDefinition>(ReadDeclaration(record)));
  }
}

void TVORLEKFunctions::RelayCall(void* data, const TCustomFunctionCall& call,
                                 std::optional<std::vector<uint8_t>>& result) {
  auto* functions = static_cast<TVORLEKFunctions*>(data);
  // The result starts as NULL, and that is what the engine gets on every early return.
  result.reset();
  if (!functions->on_custom_function) return;
  // The engine resolves the called name against its own table first, and a name it does not know
  // gets NULL.
  const TFunctionDefinition* definition = functions->engine_->FindFunction(call.name);
  if (definition == nullptr) return;

  TVORLEKParams params;
  ArgumentParams(call, params);
  TVariant value;
  const TVORLEKFunction* function = functions->FindFunction(definition->name);
  // The handler receives the collection's own spelling of the name when an entry matches, and
  // otherwise the name as called.
  const std::string name = function != nullptr ? std::string(function->Name()) : std::string(call.name);
  functions->on_custom_function(name, params, value);
  // The handler's value is converted to the type the engine's definition declares.
  result = CustomFunctionResultImage(value, definition->result_type, definition->result_subtype);
}

void TVORLEKFunctions::ArgumentParams(const TCustomFunctionCall& call, TVORLEKParams& params) {
  // The argument record is the evaluator's: its size follows from the
  // slots its descriptors name.
  const auto* arguments = static_cast<const TCustomFunctionParams*>(call.param_fields);
  params.Clear();
  // With no descriptors, params stays empty.
  if (arguments != nullptr && !arguments->fields.empty()) {
    size_t record_size = 0;
    for (const TFieldDesc& field : arguments->fields) {
      // Each argument slot takes one byte plus its value after its offset, and a BLOB slot takes
      // kBlobReferenceSize for its reference. The record size is the furthest end: slots at offset
      // 0 with 4 bytes and at offset 5 with 8 bytes give max(5, 14) = 14.
      const size_t value_size = field.type == kFieldTypeBlob ? kBlobReferenceSize : field.physical_size;
      record_size = std::max(record_size, static_cast<size_t>(field.offset) + 1 + value_size);
    }
    params.FromEngineValues(arguments->fields, std::span(call.param_record, record_size), &arguments->handles);
  }
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> CustomFunctionResultImage(const TVariant& value, uint8_t result_type,
                                                              uint8_t result_subtype) {
  // Empty and NULL results give NULL.
  if (value.IsEmptyOrNull()) return std::nullopt;
  if (result_type == kFieldTypeBlob) {
    // A BLOB result accepts only text or bytes, copied as raw bytes; any other variant type gives
    // NULL.
    if (value.VarType() != TVarType::String && value.VarType() != TVarType::Bytes) return std::nullopt;
    return value.AsBytes();
  }
  // The value in its own engine type first.
  TFieldType source_type = kFieldTypeNone;
  std::vector<uint8_t> image;
  // put records the source engine type and returns a zeroed buffer of the given size for the write
  // that follows.
  auto put = [&](TFieldType type, size_t size) {
    source_type = type;
    image.assign(size, 0);
    return image.data();
  };
  switch (value.VarType()) {
    case TVarType::SmallInt:
    // Byte widens to SmallInt and LongWord to LargeInt, so no value is lost before conversion.
    case TVarType::Byte: WriteInt16Value(put(kFieldTypeSmallInt, 2), static_cast<int16_t>(value.AsInteger())); break;
    case TVarType::Word: WriteUInt16Value(put(kFieldTypeWord, 2), value.Get<uint16_t>()); break;
    case TVarType::Integer: WriteInt32Value(put(kFieldTypeInteger, 4), value.Get<int32_t>()); break;
    case TVarType::LongWord:
    case TVarType::Int64: WriteInt64Value(put(kFieldTypeLargeInt, 8), value.AsInt64()); break;
    case TVarType::Single:
    case TVarType::Double: WriteDoubleValue(put(kFieldTypeFloat, 8), value.AsFloat()); break;
    case TVarType::Currency:
      // Currency is encoded as BCD with kCurrencyDecimals decimals in kBcdSize bytes.
      CurrencyToBcd(value.Get<TCurrency>().value, kCurrencyDecimals, put(kFieldTypeBcd, kBcdSize));
      break;
    case TVarType::Date:
      // A date variant becomes the engine's millisecond timestamp.
      WriteDoubleValue(put(kFieldTypeTimestamp, 8), TimeStampToMSecs(DateTimeToTimeStamp(value.AsDateTime())));
      break;
    case TVarType::Boolean: WriteUInt16Value(put(kFieldTypeBoolean, 2), value.Get<bool>() ? 1 : 0); break;
    case TVarType::String:
    case TVarType::Bytes: {
      const std::vector<uint8_t> bytes = value.AsBytes();
      // Text is stored with a zero terminator, so "abc" gives four bytes.
      std::memcpy(put(kFieldTypeString, bytes.size() + 1), bytes.data(), bytes.size());
      break;
    }
    // Variant types not listed give NULL.
    default: return std::nullopt;
  }
  // Then converted to the declared type; a value that does not convert is NULL.
  const uint32_t source_size = static_cast<uint32_t>(image.size());
  // The target normally takes the declared type's data size. String to string instead keeps the
  // text's own length, and a matching non-string type keeps the source size.
  uint32_t target_size = FieldTypeDataSize(result_type, result_subtype);
  if (result_type == kFieldTypeString && source_type == kFieldTypeString) target_size = source_size;
  if (source_type == result_type && result_type != kFieldTypeString) target_size = source_size;
  // The buffer holds the larger of the two sizes plus one byte, so the conversion has room for
  // either.
  image.resize(std::max<size_t>(image.size(), target_size) + 1, 0);
  // A value that fails to convert gives NULL.
  if (!ConvertFieldValue(source_type, source_size, image, kCurrencyDecimals, target_size, result_type))
    return std::nullopt;
  image.resize(target_size);
  if (result_type == kFieldTypeString) {
    // Only the text and its terminator.
    const auto end = std::find(image.begin(), image.end(), uint8_t{0});
    image.erase(end, image.end());
    image.push_back(0);
  }
  return image;
}

}  // namespace vorlek
