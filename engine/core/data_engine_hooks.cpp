// The engine's cipher and compression: the application's hooks when they are
// set, the built-in Blowfish-CBC cipher and zlib otherwise.
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "engine/core/data_engine.h"
#include "engine/lib/compressed_buffer.h"

namespace vorlek {
namespace {

// Deleter that hands the block back to FreeBufferAndNil, so a buffer from the compression library
// is released whenever its owner leaves scope, also when copying it out throws.
struct TFreeBlock {
  void operator()(uint8_t* block) const { FreeBufferAndNil(block); }
};
using TBlockOwner = std::unique_ptr<uint8_t, TFreeBlock>;

}  // namespace

// ---------------------------------------------------------------------------
// Cipher contexts
// ---------------------------------------------------------------------------

TCryptoContext::TCryptoContext(const uint8_t* key, uint32_t key_length)
    : blowfish_(std::make_unique<TBlowfishContext>()) {
  // Only the built-in constructor keys Blowfish; the hook constructor below leaves blowfish_ empty
  // and keeps the hook's bytes instead.
  BlowfishInit(*blowfish_, key, key_length);
}

TCryptoContext::TCryptoContext(std::vector<uint8_t> hook_block) : hook_block_(std::move(hook_block)) {}

uint32_t TCryptoContext::Size() const {
  // The byte count the hooks see: the fixed Blowfish context size for a built-in context, else
  // however many bytes OnCryptoInit wrote into the block.
  return IsBuiltIn() ? static_cast<uint32_t>(kBlowfishContextSize) : static_cast<uint32_t>(hook_block_.size());
}

void* TCryptoContext::Data() {
  return IsBuiltIn() ? static_cast<void*>(blowfish_.get()) : static_cast<void*>(hook_block_.data());
}

// Deep copy: the Blowfish state gets its own allocation, so the copy's chain moves independently
// of the original. Both members are copied, so a copy keeps whichever kind it came from.
std::unique_ptr<TCryptoContext> TCryptoContext::Clone() const {
  std::unique_ptr<TCryptoContext> copy(new TCryptoContext());
  if (blowfish_) copy->blowfish_ = std::make_unique<TBlowfishContext>(*blowfish_);
  copy->hook_block_ = hook_block_;
  return copy;
}

// ---------------------------------------------------------------------------
// Encryption
// ---------------------------------------------------------------------------

std::unique_ptr<TCryptoContext> TDataEngine::CryptoInit(const uint8_t* key, uint32_t key_length) {
  // With the init hook set, the context is an opaque block, and every later cipher call on it
  // needs the block hooks or CipherBuffer throws.
  if (on_crypto_init_) {
    std::vector<uint8_t> block;
    on_crypto_init_(key, key_length, block);
    return std::make_unique<TCryptoContext>(std::move(block));
  }
  return std::make_unique<TCryptoContext>(key, key_length);
}

namespace {

using TBuiltInBlock = void (*)(TBlowfishContext&, const void*, void*);

// Runs the whole 8-byte blocks of the buffer through the block hook or the
// built-in cipher and resets the chain afterwards, also when a hook raises:
// a chain left in the middle of a buffer would garble the next one.
void CipherBuffer(TCryptoContext& context, uint8_t* buffer, uint32_t length, const TCryptoBlockHook& block_hook,
                  const TCryptoResetHook& reset_hook, TBuiltInBlock built_in) {
  if (!block_hook && !context.IsBuiltIn()) {
    throw std::logic_error("a cipher context made by OnCryptoInit needs the block hooks");
  }
  auto reset = [&] {
    if (reset_hook) {
      reset_hook(context.Data());
    } else if (context.IsBuiltIn()) {
      BlowfishResetChain(*context.Blowfish());
    }
  };
  try {
    // A trailing partial block is left as it is: length 20 gives 20 - 20 % 8 = 16, so two blocks
    // are ciphered and the last 4 bytes are not.
    const uint32_t whole = length - length % kBlowfishBlockSize;
    for (uint32_t offset = 0; offset < whole; offset += kBlowfishBlockSize) {
      uint8_t* block = buffer + offset;
      if (block_hook) {
        block_hook(context.Data(), block);
      } else {
        // The built-in cipher runs in place, with the same pointer as input and output.
        built_in(*context.Blowfish(), block, block);
      }
    }
  } catch (...) {
    reset();
    throw;
  }
  // The chain is also reset after success, so each buffer starts a fresh chain.
  reset();
}

}  // namespace

void TDataEngine::EncryptBuffer(TCryptoContext& context, uint8_t* buffer, uint32_t length) {
  // The encrypt and decrypt paths differ only in the block hook and built-in function passed; both
  // share the reset hook.
  CipherBuffer(context, buffer, length, on_encrypt_block_, on_crypto_reset_, &BlowfishEncryptCBC);
}

void TDataEngine::DecryptBuffer(TCryptoContext& context, uint8_t* buffer, uint32_t length) {
  CipherBuffer(context, buffer, length, on_decrypt_block_, on_crypto_reset_, &BlowfishDecryptCBC);
}

// ---------------------------------------------------------------------------
// Compression
// ---------------------------------------------------------------------------

std::vector<uint8_t> TDataEngine::CompressBuffer(const uint8_t* input, uint32_t length, int level) {
  try {
    std::vector<uint8_t> output;
    if (on_compress_) {
      // The hook takes the level as one byte, so a level outside 0..255 is refused rather than
      // wrapped (256 would become 0).
      if (level < 0 || level > 255) throw std::out_of_range("compression level");
      on_compress_(input, length, static_cast<uint8_t>(level), output);
      return output;
    }
    size_t out_size = 0;
    uint8_t* out_buffer = nullptr;
    ::vorlek::CompressBuffer(input, length, level, out_size, out_buffer);
    // Ownership is taken before the copy, so the library buffer is freed even if assign throws.
    TBlockOwner owner(out_buffer);
    output.assign(out_buffer, out_buffer + out_size);
    return output;
  } catch (...) {
    // Any failure, a hook's exception or the level check included, is reported as VORLEK_COMPRESS.
    RaiseError(VORLEK_COMPRESS);
  }
}

std::vector<uint8_t> TDataEngine::UncompressBuffer(const uint8_t* input, uint32_t length, size_t max_size) {
  try {
    std::vector<uint8_t> output;
    if (on_decompress_) {
      on_decompress_(input, length, output);
      // The hook gets no limit, so its output is checked afterwards; the built-in path passes
      // max_size to DecompressBuffer instead.
      if (output.size() > max_size) throw std::length_error("decompressed data over its limit");
      return output;
    }
    size_t out_size = 0;
    uint8_t* out_buffer = nullptr;
    DecompressBuffer(input, length, out_size, out_buffer, max_size);
    TBlockOwner owner(out_buffer);
    // A null buffer from the library yields an empty vector.
    if (out_buffer != nullptr) output.assign(out_buffer, out_buffer + out_size);
    return output;
  } catch (...) {
    RaiseError(VORLEK_UNCOMPRESS);
  }
}

}  // namespace vorlek
