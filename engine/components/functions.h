#pragma once
// Custom SQL functions: functions that SQL and filter expressions may call by
// name besides the built-in ones. TVORLEKFunctions holds their declarations
// (name, result type, parameter types), hands them to the engine when it
// starts, and answers the engine's calls through a handler that receives the
// arguments as parameters and returns a TVariant.
//
// Each function is declared to the engine as a fixed 260-byte record (the
// layout is in functions.cpp); a function that would not fit it (a name over
// 128 characters, more than 64 parameters) is refused.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/params.h"

namespace vorlek {

class TDataEngine;
struct TCustomFunctionCall;
struct TFunctionDefinition;

inline constexpr size_t kFunctionDeclarationSize = 260;
inline constexpr size_t kMaxFunctionNameLength = 128;
inline constexpr size_t kMaxFunctionParams = 64;

using TFunctionDeclaration = std::array<uint8_t, kFunctionDeclarationSize>;

class TVORLEKFunctions;

// One function. Items that share a name (without regard to case) share the
// first such item's result type and parameters. Every change requires the
// engine to be inactive.
class TVORLEKFunction {
 public:
  const std::string& Name() const { return name_; }
  // "Function name '%s' is too long" above 128 characters.
  void SetName(std::string_view name);
  // The name, or the class name for an item without one.
  std::string DisplayName() const;

  TDataFieldType ResultType() const;
  void SetResultType(TDataFieldType type);

  size_t ParamCount() const;
  TDataFieldType ParamType(size_t index) const;
  // "Function '%s' has too many parameters" for the 65th.
  void AddParam(TDataFieldType type);
  void SetParamType(size_t index, TDataFieldType type);
  void ClearParams();

 private:
  friend class TVORLEKFunctions;
  explicit TVORLEKFunction(TVORLEKFunctions& owner) : owner_(&owner) {}
  TVORLEKFunction& Holder();
  const TVORLEKFunction& Holder() const;

  TVORLEKFunctions* owner_;
  std::string name_;
  TDataFieldType result_type_ = TDataFieldType::Unknown;
  std::vector<TDataFieldType> params_;
};

// The handler of a call (the engine component's OnCustomFunction): the
// function's name as declared in Functions, its arguments (named by the
// engine) and the result, Empty on entry; Empty or NULL answers NULL.
using TCustomFunctionEvent =
    std::function<void(const std::string& function_name, TVORLEKParams& params, TVariant& result)>;

class TVORLEKFunctions {
 public:
  // Functions of the engine, whose state guards every change.
  explicit TVORLEKFunctions(TDataEngine& engine);
  ~TVORLEKFunctions();
  TVORLEKFunctions(const TVORLEKFunctions&) = delete;
  TVORLEKFunctions& operator=(const TVORLEKFunctions&) = delete;

  size_t Count() const { return items_.size(); }
  TVORLEKFunction& operator[](size_t index) { return *items_[index]; }
  const TVORLEKFunction& operator[](size_t index) const { return *items_[index]; }

  TVORLEKFunction& Add(std::string_view name, TDataFieldType result_type,
                       std::initializer_list<TDataFieldType> params = {});
  void Delete(size_t index);
  void Clear();
  // Replaces the items with copies of the source's.
  void Assign(const TVORLEKFunctions& source);

  // "Function '%s' not found" when no item has the name.
  TVORLEKFunction& FunctionByName(std::string_view name);
  TVORLEKFunction* FindFunction(std::string_view name);

  // ----- Declarations -----
  // One record per function in order. Raises "No function result type for
  // function '%s'", "Function parameter data type missing for function
  // '%s'", and the two size refusals.
  std::vector<TFunctionDeclaration> BuildDeclarations() const;
  // The engine's definition of a record, every field checked.
  static TFunctionDefinition ReadDeclaration(std::span<const uint8_t> record);

  // ----- The engine's hooks -----
  // Installs the registration hook (the engine asks for the declarations
  // when it starts) and the call hook; Uninstall removes both. The
  // destructor uninstalls. The engine component keeps the registration hook
  // for its whole life and the call hook while its OnCustomFunction is set.
  void Install();
  void InstallDeclarations();
  void InstallCalls();
  void UninstallCalls();
  void Uninstall();
  TCustomFunctionEvent on_custom_function;

  // The call's arguments as parameters, named as the engine names them.
  static void ArgumentParams(const TCustomFunctionCall& call, TVORLEKParams& params);

  // Raises "Cannot perform this operation when the engine is active" while
  // the engine runs.
  void CheckInactive() const;

 private:
  friend class TVORLEKFunction;
  static void FillFunctionTable(void* data, std::vector<std::unique_ptr<TFunctionDefinition>>& table,
                                uint16_t maximum);
  static void RelayCall(void* data, const TCustomFunctionCall& call,
                        std::optional<std::vector<uint8_t>>& result);

  TDataEngine* engine_;
  bool installed_ = false;
  std::vector<std::unique_ptr<TVORLEKFunction>> items_;
};

// The engine value of a handler's result for a function declared with the
// engine type and subtype: the value converted to that type; nullopt (NULL)
// for Empty, NULL, and a value that does not convert. A BLOB result takes
// only texts and byte arrays.
std::optional<std::vector<uint8_t>> CustomFunctionResultImage(const TVariant& value, uint8_t result_type,
                                                              uint8_t result_subtype);

}  // namespace vorlek
