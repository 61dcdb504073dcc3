#pragma once
// The engine's block cipher: Blowfish with 16 rounds, used in CBC mode on
// table buffers, remote frames and the server's configuration files. Blocks
// are read and written as two big-endian 32-bit halves, left half first, so
// the published test vectors hold byte for byte.
#include <array>
#include <cstddef>
#include <cstdint>

namespace vorlek {

inline constexpr size_t kBlowfishBlockSize = 8;
inline constexpr size_t kBlowfishRounds = 16;
inline constexpr size_t kBlowfishPArraySize = kBlowfishRounds + 2;
inline constexpr size_t kBlowfishSBoxCount = 4;
inline constexpr size_t kBlowfishSBoxSize = 256;
// The size of the context as the engine's cipher hooks hand it around.
inline constexpr size_t kBlowfishContextSize = 4184;

// A keyed cipher with its CBC state, fields in this order:
//   iv       8 bytes    the initial chaining value given at key setup
//   chain    8 bytes    the current chaining value
//   s_boxes  4 x 256    32-bit words
//   p_array  18         32-bit words
// The context holds no pointers: a copy of its bytes is a working copy of the
// cipher (every server connection thread takes its own).
struct TBlowfishContext {
  std::array<uint8_t, kBlowfishBlockSize> iv{};
  std::array<uint8_t, kBlowfishBlockSize> chain{};
  std::array<std::array<uint32_t, kBlowfishSBoxSize>, kBlowfishSBoxCount> s_boxes{};
  std::array<uint32_t, kBlowfishPArraySize> p_array{};
};
static_assert(sizeof(TBlowfishContext) == kBlowfishContextSize);

// Key setup. key_length is 16 in every use by the engine (an MD5 digest); any
// length works, bytes past 72 have no effect. iv points at 8 bytes or is null
// for an all-zero IV. The chain starts at the IV.
void BlowfishInit(TBlowfishContext& context, const void* key, size_t key_length,
                  const void* iv = nullptr);

// One 8-byte block without chaining; in and out may be the same buffer.
void BlowfishEncryptECB(const TBlowfishContext& context, const void* in_block, void* out_block);
void BlowfishDecryptECB(const TBlowfishContext& context, const void* in_block, void* out_block);

// One 8-byte block in CBC mode; in and out may be the same buffer.
void BlowfishEncryptCBC(TBlowfishContext& context, const void* in_block, void* out_block);
void BlowfishDecryptCBC(TBlowfishContext& context, const void* in_block, void* out_block);

// chain := IV.
void BlowfishResetChain(TBlowfishContext& context);

// Enciphers a whole buffer in place: its complete 8-byte blocks in order in
// CBC mode, then the chain is reset so that every buffer starts from the IV
// and can be deciphered on its own. The last length mod 8 bytes stay plain.
void BlowfishEncryptBuffer(TBlowfishContext& context, void* buffer, size_t length);
void BlowfishDecryptBuffer(TBlowfishContext& context, void* buffer, size_t length);

}  // namespace vorlek
