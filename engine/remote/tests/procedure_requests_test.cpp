// REQUEST_PROCEDURE against a server over loopback frames: the procedure the
// application installs gets the client's parameters and its progress goes
// to the client; the parameters come back as the procedure left them; users
// the configuration does not allow get 11300; malformed lists are refused.
#include <gtest/gtest.h>

#include <optional>

#include "engine/core/field_desc_image.h"
#include "engine/remote/server_procedure.h"
#include "engine/remote/tests/remote_table_fixture.h"
#include "testing/field_descs.h"

namespace vorlek {
namespace {

using remote_test::ParamBytes;
using remote_test::RemoteTableTest;
using remote_test::TFrameClient;

// Doubles its first (Integer) parameter after one progress report; stops
// at 1 when the client says stop.
void DoubleIt(void*, TTriggerCursor& cursor, std::string_view name, void* data) {
  auto& call = *static_cast<TServerProcedureCall*>(data);
  EXPECT_TRUE(cursor.InTrigger());
  if (name != "double_it" || call.params.empty()) return;
  uint8_t* slot = call.values.data() + call.params[0].offset;
  const bool go_on = call.progress("halfway", 50);
  WriteInt32Value(slot + 1, go_on ? ReadInt32Value(slot + 1) * 2 : 1);
}

class ProcedureRequests : public RemoteTableTest {
 protected:
  ProcedureRequests() {
    accounts_->AddProcedure("double_it");
    accounts_->SetProcedureRights("double_it", "alice", 1);
    Engine().SetServerProcedureHook({&DoubleIt, nullptr});
  }
  ~ProcedureRequests() override { Engine().SetServerProcedureHook({}); }

  static void PutIntegerList(TFrameWriter& w, std::optional<int32_t> value) {
    w.PutUInt16(value ? 1 : 0);
    if (!value) return;
    TFieldDesc desc = testing::SizedField(kFieldTypeInteger);
    desc.number = 1;
    desc.name = "n";
    std::vector<uint8_t> image(kFieldDescSize);
    WriteFieldDescImage(desc, image.data());
    w.PutParam(image.data(), kFieldDescSize);
    uint8_t slot[5] = {1};
    WriteInt32Value(slot + 1, *value);
    w.PutParam(slot, sizeof slot);
  }

  // Calls the procedure, answering its progress callbacks with go_on; the
  // final reply.
  TFrameReader Call(TFrameClient& client, const std::string& name, std::optional<int32_t> value, bool go_on,
                    int* progress_calls = nullptr) {
    client.Send(REQUEST_PROCEDURE, [&](TFrameWriter& w) {
      w.PutText(name);
      PutIntegerList(w, value);
    });
    for (;;) {
      std::optional<TFrameReader> reply = client.Receive();
      if (!reply) {
        ADD_FAILURE() << "no reply";
        return TFrameReader{};
      }
      if (reply->Code() != VORLEK_REMOTECALLBACK) return std::move(*reply);
      EXPECT_EQ(reply->NextUInt16(), static_cast<uint16_t>(TCallbackKind::ProcedureProgress));
      EXPECT_EQ(reply->NextText(), "halfway");
      EXPECT_EQ(reply->NextUInt16(), 50);
      if (progress_calls != nullptr) ++*progress_calls;
      client.Send(REQUEST_CALLBACKRESPONSE, [&](TFrameWriter& w) { w.PutBool(go_on); });
    }
  }
};

TEST_F(ProcedureRequests, TheProcedureChangesItsParametersAndReportsProgress) {
  auto client = LoggedIn();
  int progress_calls = 0;
  TFrameReader reply = Call(*client, "double_it", 21, true, &progress_calls);
  ASSERT_EQ(reply.Code(), 0);
  EXPECT_EQ(progress_calls, 1);
  ASSERT_EQ(reply.NextUInt16(), 1);
  EXPECT_EQ(reply.NextParam().size(), kFieldDescSize);
  const std::vector<uint8_t> slot = ParamBytes(reply);
  ASSERT_EQ(slot.size(), 5u);
  EXPECT_EQ(ReadInt32Value(slot.data() + 1), 42);

  // The client's answer can stop it.
  TFrameReader stopped = Call(*client, "double_it", 21, false);
  ASSERT_EQ(stopped.Code(), 0);
  stopped.NextUInt16();
  stopped.NextParam();
  EXPECT_EQ(ReadInt32Value(ParamBytes(stopped).data() + 1), 1);

  // No parameters: only the count, both ways.
  TFrameReader none = Call(*client, "double_it", std::nullopt, true);
  ASSERT_EQ(none.Code(), 0);
  EXPECT_EQ(none.NextUInt16(), 0);
  EXPECT_TRUE(none.AtEnd());
}

TEST_F(ProcedureRequests, OnlyAllowedUsersAndWellFormedListsGetThrough) {
  auto reader = LoggedIn("reader");
  EXPECT_EQ(Call(*reader, "double_it", 1, true).Code(), VORLEK_REMOTENOPROC);
  auto client = LoggedIn();
  EXPECT_EQ(Call(*client, "unknown", 1, true).Code(), VORLEK_REMOTENOPROC);
  TFrameReader too_many = client->Call(REQUEST_PROCEDURE, [&](TFrameWriter& w) {
    w.PutText("double_it");
    w.PutUInt16(1024);
  });
  EXPECT_EQ(too_many.Code(), VORLEK_UNCOMPRESS);
  TFrameReader blob = client->Call(REQUEST_PROCEDURE, [&](TFrameWriter& w) {
    w.PutText("double_it");
    w.PutUInt16(1);
    TFieldDesc desc = testing::SizedField(kFieldTypeBlob, kFieldSubtypeMemo);
    std::vector<uint8_t> image(kFieldDescSize);
    WriteFieldDescImage(desc, image.data());
    w.PutParam(image.data(), kFieldDescSize);
    uint8_t slot[1 + kBlobReferenceSize] = {1};
    WriteInt32Value(slot + 1, 100);
    w.PutParam(slot, sizeof slot);
    w.PutParam("short", 5);
  });
  EXPECT_EQ(blob.Code(), VORLEK_UNCOMPRESS);
  // The connection still serves.
  EXPECT_EQ(Call(*client, "double_it", 2, true).Code(), 0);
}

}  // namespace
}  // namespace vorlek
