// REQUEST_PROCEDURE: a procedure of the application runs for the client in
// the client's engine session, with the parameters the client sends, and the
// parameters as it left them go back.
//
// Parameter list (both ways):
//
//   #  width              content
//   -  -----------------  --------------------------------------------------
//   1  2                  count n (at most kMaxRequestListCount)
//   2  n x 768            one field descriptor per parameter
//   3  per parameter      its slot: the null byte and the value (physical
//                         size bytes; a BLOB's 8-byte reference, whose first
//                         4 bytes are the length), then for a BLOB one more
//                         parameter with exactly that many bytes
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/field_desc_image.h"
#include "engine/lib/field_types.h"
#include "engine/remote/data_server.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/request_handlers.h"
#include "engine/remote/server_procedure.h"
#include "engine/remote/wire_frame.h"

namespace vorlek {
namespace {

constexpr uint32_t kMaxProcedureBlob = kDefaultMaxFrameLength / 2;
// Bytes 5..8 of a BLOB parameter's slot: the index of its bytes.
constexpr uint32_t kBlobParamIndexOffset = 1 + 4;

size_t SlotValueSize(const TFieldDesc& desc) {
  return desc.type == kFieldTypeBlob ? kBlobReferenceSize : desc.physical_size;
}

void ReadParameterList(TRequestContext& context, TServerProcedureCall& call) {
  const uint16_t count = context.ReadUInt16();
  if (count > kMaxRequestListCount) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  call.params.resize(count);
  std::vector<uint8_t> image(kFieldDescSize);
  size_t size = 0;
  for (TFieldDesc& desc : call.params) {
    context.ReadExact(image.data(), kFieldDescSize);
    ReadFieldDescImage(image.data(), desc);
    desc.offset = static_cast<uint32_t>(size);
    size += 1 + SlotValueSize(desc);
    if (size > kDefaultMaxFrameLength) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  }
  call.values.assign(size, 0);
  for (const TFieldDesc& desc : call.params) {
    uint8_t* slot = call.values.data() + desc.offset;
    context.ReadExact(slot, static_cast<uint32_t>(1 + SlotValueSize(desc)));
    if (desc.type != kFieldTypeBlob) continue;
    const std::span<const uint8_t> bytes = context.ReadBytes(kMaxProcedureBlob);
    const uint32_t length = slot[0] != 0 ? static_cast<uint32_t>(ReadInt32Value(slot + 1)) : 0;
    if (length != bytes.size()) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
    WriteInt32Value(slot + kBlobParamIndexOffset, static_cast<int32_t>(call.blobs.size()));
    call.blobs.emplace_back(bytes.begin(), bytes.end());
  }
}

// The list as the procedure left it; a BLOB's bytes are its buffer, cut to
// the length its slot gives.
void WriteParameterList(TRequestContext& context, const TServerProcedureCall& call) {
  context.WriteUInt16(static_cast<uint16_t>(call.params.size()));
  std::vector<uint8_t> image(kFieldDescSize);
  for (const TFieldDesc& desc : call.params) {
    WriteFieldDescImage(desc, image.data());
    context.WriteBytes(image.data(), kFieldDescSize);
  }
  for (const TFieldDesc& desc : call.params) {
    std::vector<uint8_t> slot(call.values.begin() + desc.offset,
                              call.values.begin() + desc.offset + 1 + SlotValueSize(desc));
    if (desc.type != kFieldTypeBlob) {
      context.WriteBytes(slot.data(), static_cast<uint32_t>(slot.size()));
      continue;
    }
    const uint32_t index = static_cast<uint32_t>(ReadInt32Value(slot.data() + kBlobParamIndexOffset));
    const std::vector<uint8_t> empty;
    const std::vector<uint8_t>& bytes = index < call.blobs.size() ? call.blobs[index] : empty;
    uint32_t length = slot[0] != 0 ? static_cast<uint32_t>(ReadInt32Value(slot.data() + 1)) : 0;
    if (length > bytes.size()) length = static_cast<uint32_t>(bytes.size());
    WriteInt32Value(slot.data() + 1, static_cast<int32_t>(length));
    WriteInt32Value(slot.data() + kBlobParamIndexOffset, 0);
    context.WriteBytes(slot.data(), static_cast<uint32_t>(slot.size()));
    context.WriteBytes(bytes.data(), length);
  }
}

// The procedure's in-trigger flag.
class TProcedureScope final : public TTriggerCursor {
 public:
  bool InTrigger() const override { return in_trigger_; }
  void SetInTrigger(bool in_trigger) override { in_trigger_ = in_trigger; }

 private:
  bool in_trigger_ = false;
};

void HandleProcedure(TRequestContext& context) {
  const std::string name = context.ReadText();
  if (!context.Server().Accounts().ProcedureAllowed(context.UserName(), name))
    context.Engine().RaiseError(VORLEK_REMOTENOPROC, {.user = context.UserName(), .procedure = name});
  TServerProcedureCall call;
  call.session = &context.EngineSession();
  ReadParameterList(context, call);
  call.progress = [&context](std::string_view status, uint16_t percent) {
    bool go_on = false;
    const bool answered = context.CallbackWithAnswer(
        TCallbackKind::ProcedureProgress,
        [&](TFrameWriter& writer) {
          writer.PutText(status.substr(0, kMaxWireTextLength));
          writer.PutUInt16(percent);
          writer.PutBool(true);
        },
        [&](TFrameReader& answer) { go_on = answer.NextBool(); });
    return answered && go_on;
  };
  TProcedureScope scope;
  context.Engine().DoServerProcedure(scope, name, &call);
  WriteParameterList(context, call);
}

}  // namespace

void RegisterProcedureRequests(TRequestTable& table) { table.Register(REQUEST_PROCEDURE, &HandleProcedure); }

}  // namespace vorlek
