#pragma once
// Fields of a dataset: the definition of a column (TFieldDef) and the object
// a program reads and writes a column's value through (TField). A field
// holds no value of its own: it reads and writes the dataset's buffer for the
// dataset's state, as the engine's value image of the column (the bytes the
// cursor's field access reads and writes). Typed accessors convert.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/field_type_map.h"
#include "engine/components/variant.h"

namespace vorlek {

class TDataSet;
class TField;

enum class TFieldKind : uint8_t { Data, Calculated, Lookup, InternalCalc };

struct TFieldDef {
  std::string name;
  TDataFieldType data_type = TDataFieldType::Unknown;
  uint16_t size = 0;
  bool required = false;
  // The engine field number of a data field.
  uint16_t field_number = 0;
};

using TFieldNotifyEvent = std::function<void(TField& field)>;

class TField {
 public:
  // data_size: the bytes of the value image in a buffer (the engine's value
  // size of the column; for a calculated field the size its type needs).
  TField(TDataSet& data_set, std::string_view name, TDataFieldType data_type, uint16_t size, uint16_t data_size,
         uint16_t field_number, TFieldKind kind);

  TDataSet& DataSet() const { return *data_set_; }
  const std::string& FieldName() const { return name_; }
  TDataFieldType DataType() const { return data_type_; }
  uint16_t Size() const { return size_; }
  uint16_t DataSize() const { return data_size_; }
  // 1.. for a data field; 0 or below for a calculated or lookup field.
  int32_t FieldNo() const { return field_number_; }
  TFieldKind FieldKind() const { return kind_; }
  bool IsCalculated() const { return kind_ != TFieldKind::Data; }
  bool IsBlob() const { return IsBlobDataType(data_type_); }
  // The offset of the field's null byte in the calculated area.
  uint32_t CalcOffset() const { return calc_offset_; }
  void SetCalcOffset(uint32_t offset) { calc_offset_ = offset; }

  bool Required() const { return required_; }
  void SetRequired(bool required) { required_ = required; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  const std::string& DisplayLabel() const { return display_label_.empty() ? name_ : display_label_; }
  void SetDisplayLabel(std::string_view label) { display_label_ = std::string(label); }
  const std::string& Origin() const { return origin_; }
  void SetOrigin(std::string_view origin) { origin_ = std::string(origin); }
  // The name used in messages.
  const std::string& DisplayName() const { return DisplayLabel(); }

  // ----- Raw value: the engine value image -----
  // False for NULL (value then untouched).
  bool GetData(std::vector<uint8_t>& value) const;
  // nullptr writes NULL.
  void SetData(const void* value);
  bool IsNull() const;
  void Clear() { SetData(nullptr); }

  // ----- Typed access -----
  std::string AsString() const;
  void SetAsString(std::string_view text);
  int32_t AsInteger() const;
  void SetAsInteger(int32_t value);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t value);
  double AsFloat() const;
  void SetAsFloat(double value);
  bool AsBoolean() const;
  void SetAsBoolean(bool value);
  // Days since 1899-12-30 (dates, times and timestamps).
  double AsDateTime() const;
  void SetAsDateTime(double value);
  // NULL as TNullValue; else the type's natural alternative.
  TVariant Value() const;
  // Empty and NULL clear the field.
  void SetValue(const TVariant& value);
  // The value in the old-value state (the record as it was read for editing).
  TVariant OldValue() const;

  // Called after the field's value changed through the dataset.
  TFieldNotifyEvent OnChange;
  // Set by a write while the dataset is in edit or insert state.
  bool Modified() const { return modified_; }
  void SetModified(bool modified) { modified_ = modified; }

 private:
  std::vector<uint8_t> ImageOf(int64_t integer, double real) const;

  TDataSet* data_set_;
  std::string name_;
  TDataFieldType data_type_;
  uint16_t size_;
  uint16_t data_size_;
  int32_t field_number_;
  TFieldKind kind_;
  uint32_t calc_offset_ = 0;
  bool required_ = false;
  bool read_only_ = false;
  bool modified_ = false;
  std::string display_label_;
  std::string origin_;
};

// Bytes of a value image of the type with a declared size (calculated
// fields).
uint16_t FieldDataSizeOf(TDataFieldType type, uint16_t size);

}  // namespace vorlek
