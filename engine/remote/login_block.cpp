// The login block's reader.
#include "engine/remote/login_block.h"

#include <algorithm>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/remote/request_context.h"
#include "engine/remote/server_thread.h"
#include "engine/remote/wire_frame.h"

namespace vorlek {
namespace {

constexpr uint32_t kMaxLoginBlockLength = 512;
constexpr uint32_t kLoginBlockAlignment = 8;

}  // namespace

bool ReadLoginBlock(TRequestContext& context, TLoginBlock& login) {
  const uint32_t block_length = context.ReadUInt32();
  // Any length the frame allows is read, so that an oversized block counts
  // as a failed login like every other malformed one.
  const std::span<const uint8_t> sent = context.ReadBytes(kDefaultMaxLoginFrameLength);
  if (block_length != sent.size() || sent.empty() || sent.size() > kMaxLoginBlockLength ||
      sent.size() % kLoginBlockAlignment != 0)
    return false;
  std::vector<uint8_t> block(sent.begin(), sent.end());
  context.Engine().DecryptBuffer(context.Thread().Cipher(), block.data(), static_cast<uint32_t>(block.size()));
  // Both length bytes and both texts must lie inside the block.
  bool well_formed = false;
  const size_t user_length = block[0];
  if (1 + user_length < block.size()) {
    const size_t password_length = block[1 + user_length];
    if (2 + user_length + password_length <= block.size()) {
      login.user.assign(reinterpret_cast<const char*>(block.data() + 1), user_length);
      login.password.assign(reinterpret_cast<const char*>(block.data() + 2 + user_length), password_length);
      well_formed = true;
    }
  }
  std::fill(block.begin(), block.end(), 0);
  return well_formed;
}

}  // namespace vorlek
