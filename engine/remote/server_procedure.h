#pragma once
// What a server procedure works on: the shape the server hands to the
// engine's procedure hook (TDataEngine::SetServerProcedureHook) as its
// procedure_data, for REQUEST_PROCEDURE.
//
// The parameters are field descriptors and one record-like value area: each
// parameter's slot (the null byte and the value, physical size bytes; a
// BLOB's 8-byte reference) sits at its descriptor's offset, which the server
// computes. A BLOB's slot holds its length and, after it, the index of its
// bytes in blobs (never an address). The procedure may change values and
// BLOB bytes (keeping each slot's length equal to its bytes); what it leaves
// goes back to the client.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/lib/field_desc.h"

namespace vorlek {

class TDataSession;

struct TServerProcedureCall {
  // The client's engine session, in which the procedure runs.
  TDataSession* session = nullptr;
  std::vector<TFieldDesc> params;
  std::vector<uint8_t> values;
  std::vector<std::vector<uint8_t>> blobs;
  // Reports progress to the client (status text, percent); false when the
  // client asks to stop, or did not answer.
  std::function<bool(std::string_view status, uint16_t percent)> progress;
};

}  // namespace vorlek
