#pragma once
// What a test asks of a call that may raise an engine error: the code, or the
// whole context of the error it raised, with code 0 when it ran through.
#include <string>
#include <utility>

#include "engine/lib/engine_error.h"

namespace vorlek::testing {

// The context of the engine error that call raises; code 0 when it raises
// none. Any other exception passes on.
template <class Call>
TEngineErrorContext RaisedBy(Call&& call) {
  try {
    call();
  } catch (const EVORLEKEngineError& error) {
    return error.Context();
  }
  return {};
}

// The code of the engine error that call raises, 0 (VORLEK_NONE) when none.
template <class Call>
TErrorCode ErrorOf(Call&& call) {
  return RaisedBy(call).code;
}

// The code and the table name of the engine error that call raises; {0, ""}
// when none.
template <class Call>
std::pair<TErrorCode, std::string> ErrorAndTableOf(Call&& call) {
  TEngineErrorContext context = RaisedBy(call);
  return {context.code, std::move(context.table)};
}

// True when call ran through, false when it raised an engine error: for the
// fuzz targets, to which an engine error is an expected outcome and any other
// exception a fault (it passes on).
template <class Call>
bool RunsThrough(Call&& call) {
  try {
    call();
    return true;
  } catch (const EVORLEKEngineError&) {
    return false;
  }
}

}  // namespace vorlek::testing
