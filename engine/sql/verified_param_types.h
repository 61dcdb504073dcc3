#pragma once
// The types the bound parameters of a prepared statement had when its
// values were last checked. A prepared INSERT runs once per row with new
// values of the same types: when the check of its values looks at nothing
// but those types (each value a bare parameter or a literal, no text turned
// into a date or time), the check of the last run holds for this one, and
// running it again per row cost as much as storing the values. Any other
// check (a value read by the check itself, an expression over parameters)
// is never remembered, so it runs every time.
#include <cstdint>
#include <vector>

#include "engine/expr/exp_token.h"

namespace vorlek {

class TVerifiedParamTypes {
 public:
  // Whether params carry the types they had at the last Remember.
  bool Unchanged(const std::vector<TExpToken*>& params) const;
  // The types of params, as bound now, passed the check.
  void Remember(const std::vector<TExpToken*>& params);
  void Forget() {
    known_ = false;
    types_.clear();
  }

 private:
  // What of a bound parameter the type checks read.
  struct TParamType {
    uint8_t data_type = 0;
    uint8_t subtype = 0;
    uint8_t scale = 0;
    int32_t data_size = 0;
    bool operator==(const TParamType&) const = default;
  };
  static TParamType TypeOf(const TExpToken& param) {
    return {param.data_type, param.subtype, param.scale, param.data_size};
  }

  std::vector<TParamType> types_;
  bool known_ = false;
};

}  // namespace vorlek
