#pragma once
// Named, typed parameter values: the parameters of a query's statements, of a
// custom function call and of a server procedure call.
//
// TVORLEKParams converts its items to the engine's parameter image (one field
// descriptor per parameter and one record holding, per parameter, a null byte
// and the value) for a statement execution and back, and stores the values
// in the "ParamData" byte format that a query keeps with its definition.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/lib/date_utils.h"
#include "engine/lib/field_desc.h"
#include "engine/components/field_type_map.h"
#include "engine/components/variant.h"

namespace vorlek {

class TDataCursor;
class TQueryStatement;

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

class TVORLEKParams;

// One parameter. Items of one collection that share a name (without regard
// to case) share the first such item's data type and value: every read and
// write goes to that item.
class TVORLEKParam {
 public:
  const std::string& Name() const { return name_; }
  void SetName(std::string_view name) { name_ = std::string(name); }

  TDataFieldType DataType() const;
  // Changing the type clears the value.
  void SetDataType(TDataFieldType type);

  const TVariant& Value() const;
  // Bound := the value is not Empty; the null flag := Empty or NULL. A
  // parameter without data type takes one from the value's kind.
  void SetValue(const TVariant& value);
  bool IsNull() const;
  bool Bound() const;
  void SetBound(bool bound);
  // The value becomes Empty and NULL; Bound is kept.
  void Clear();

  // Typed setters: the data type and the value.
  void SetAsString(std::string_view value);
  void SetAsMemo(std::string_view value);
  void SetAsBlob(std::vector<uint8_t> value);
  void SetAsSmallInt(int16_t value);
  void SetAsWord(uint16_t value);
  void SetAsInteger(int32_t value);
  void SetAsLargeInt(int64_t value);
  void SetAsFloat(double value);
  void SetAsCurrency(TCurrency value);
  void SetAsBCD(TCurrency value);
  void SetAsBoolean(bool value);
  void SetAsDate(TDateTime value);
  void SetAsTime(TDateTime value);
  void SetAsDateTime(TDateTime value);

  // Typed getters (the value converted).
  std::string AsString() const { return Value().AsString(); }
  int32_t AsInteger() const { return Value().AsInteger(); }
  double AsFloat() const { return Value().AsFloat(); }

  // Name, data type, value, null flag and Bound of another parameter.
  void Assign(const TVORLEKParam& source);

 private:
  friend class TVORLEKParams;
  explicit TVORLEKParam(TVORLEKParams& owner) : owner_(&owner) {}
  // The item that holds the shared state: the first of the collection with
  // this name.
  TVORLEKParam& Holder();
  const TVORLEKParam& Holder() const;

  TVORLEKParams* owner_;
  std::string name_;
  TDataFieldType data_type_ = TDataFieldType::Unknown;
  TVariant value_;
  bool null_ = true;
  bool bound_ = false;
};

// The engine image of a parameter list, ready for TQueryStatement::Execute.
// The BLOB slots name their bytes by handles registered in blobs; the bytes
// are held here and live as long as this object.
struct TEngineParamValues {
  std::vector<TFieldDesc> descs;
  std::vector<uint8_t> record;
  TParamValueHandles blobs;
  std::vector<std::vector<uint8_t>> blob_bytes;

  TEngineParamValues() = default;
  TEngineParamValues(TEngineParamValues&&) = default;
  TEngineParamValues& operator=(TEngineParamValues&&) = default;
  TEngineParamValues(const TEngineParamValues&) = delete;
  TEngineParamValues& operator=(const TEngineParamValues&) = delete;
};

// The most parameters handed to the engine in one call.
inline constexpr size_t kMaxEngineParams = 1023;
// Parameter names are cut to this many characters in the descriptors.
inline constexpr size_t kMaxEngineParamNameLength = kMaxFieldNameLength;

class TVORLEKParams {
 public:
  TVORLEKParams() = default;
  TVORLEKParams(const TVORLEKParams&) = delete;
  TVORLEKParams& operator=(const TVORLEKParams&) = delete;

  size_t Count() const { return items_.size(); }
  TVORLEKParam& operator[](size_t index) { return *items_[index]; }
  const TVORLEKParam& operator[](size_t index) const { return *items_[index]; }

  TVORLEKParam& Add(std::string_view name);
  TVORLEKParam& Add(std::string_view name, TDataFieldType type);
  void Clear() { items_.clear(); }

  // The first item of the name (without regard to case); none raises
  // "Parameter '%s' not found".
  TVORLEKParam& ParamByName(std::string_view name);
  const TVORLEKParam& ParamByName(std::string_view name) const;
  TVORLEKParam* FindParam(std::string_view name);
  const TVORLEKParam* FindParam(std::string_view name) const;

  // Each source item's values go to the item of the same name, when present.
  void AssignValues(const TVORLEKParams& source);
  // Replaces the items with copies of the source's.
  void Assign(const TVORLEKParams& source);
  // Same count and, item by item, the same value kind, value (unless Empty),
  // name, data type, null flag and Bound.
  bool IsEqual(const TVORLEKParams& other) const;

  // ----- The engine image -----
  // One descriptor and slot per parameter, in order. Raises "No parameter
  // type for parameter '%s'", "Field '%s' is of an unsupported type", and
  // "Too many parameters" above kMaxEngineParams.
  TEngineParamValues ToEngineValues() const;
  // Clears the list and adds one parameter per descriptor with its name and
  // type; the value from the slot when its null byte is set. Every slot is
  // checked against the record (and BLOB handles against blobs) first.
  void FromEngineValues(std::span<const TFieldDesc> descs, std::span<const uint8_t> record,
                        const TParamValueHandles* blobs);

  // ----- "ParamData" -----
  std::vector<uint8_t> WriteParamData() const;
  // Replaces the items with those of the image. Every count and length is
  // checked against the image before it is used; a malformed image raises
  // "Invalid parameter data" and leaves the list as it was.
  void ReadParamData(std::span<const uint8_t> image);

 private:
  friend class TVORLEKParam;
  std::vector<std::unique_ptr<TVORLEKParam>> items_;
};

// Executes a prepared statement with the parameters' values; returns the
// result cursor (nullptr for statements without rows). The cursor belongs
// to the statement.
TDataCursor* ExecuteStatement(TQueryStatement& statement, const TVORLEKParams& params, bool want_plan,
                              std::string& plan_text);

}  // namespace vorlek
