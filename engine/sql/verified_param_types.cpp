/*
 * Compares a prepared statement's bound parameter types with those remembered after its last
 * passed check, and records them when a check passes.
 */
#include "engine/sql/verified_param_types.h"

namespace vorlek {

bool TVerifiedParamTypes::Unchanged(const std::vector<TExpToken*>& params) const {
  if (!known_ || params.size() != types_.size()) return false;
  for (size_t i = 0; i < params.size(); ++i)
    if (params[i] == nullptr || !(TypeOf(*params[i]) == types_[i])) return false;
  return true;
}

void TVerifiedParamTypes::Remember(const std::vector<TExpToken*>& params) {
  types_.clear();
  types_.reserve(params.size());
  for (const TExpToken* param : params) {
    // An unbound parameter forgets everything, so the next Unchanged returns false and the check
    // runs again.
    if (param == nullptr) return Forget();
    types_.push_back(TypeOf(*param));
  }
  known_ = true;
}

}  // namespace vorlek
