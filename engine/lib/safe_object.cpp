#include "engine/lib/safe_object.h"

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace vorlek {

namespace {

// The registry is split by handle into shards, each under its own mutex:
// every request of every session looks its handles up here, and one mutex
// for all of them made the sessions take turns. Handles are numbered in
// order, so neighbouring objects land in different shards.
constexpr std::size_t kRegistryShards = 64;

struct alignas(64) TRegistryShard {
  std::mutex mutex;
  std::unordered_map<TObjectHandle, TSafeObject*> live;
};

struct TObjectRegistry {
  std::array<TRegistryShard, kRegistryShards> shards;
  // 64 bits: numbering never wraps, so a handle is never given out twice.
  std::atomic<TObjectHandle> last_handle{kNoObjectHandle};

  TRegistryShard& ShardOf(TObjectHandle handle) { return shards[handle % kRegistryShards]; }
};

// Never destroyed: safe objects with static storage may still leave the
// registry while the program's statics are being torn down.
TObjectRegistry& Registry() {
  static TObjectRegistry* const registry = new TObjectRegistry;
  return *registry;
}

}  // namespace

TSafeObject::TSafeObject() : signature_(kSafeObjectSignature) {
  TObjectRegistry& registry = Registry();
  handle_ = registry.last_handle.fetch_add(1, std::memory_order_relaxed) + 1;
  TRegistryShard& shard = registry.ShardOf(handle_);
  std::lock_guard lock(shard.mutex);
  shard.live.emplace(handle_, this);
}

TSafeObject::~TSafeObject() {
  signature_.clear();
  TRegistryShard& shard = Registry().ShardOf(handle_);
  std::lock_guard lock(shard.mutex);
  shard.live.erase(handle_);
}

bool TSafeObject::IsValid() const { return Lookup(handle_) == this; }

bool TSafeObject::IsValid(TObjectHandle handle) { return Lookup(handle) != nullptr; }

TSafeObject* TSafeObject::Lookup(TObjectHandle handle) {
  return LookupMatching(handle, nullptr);
}

TSafeObject* TSafeObject::LookupMatching(TObjectHandle handle, TClassTest test) {
  if (handle == kNoObjectHandle) return nullptr;
  TRegistryShard& shard = Registry().ShardOf(handle);
  std::lock_guard lock(shard.mutex);
  const auto found = shard.live.find(handle);
  if (found == shard.live.end()) return nullptr;
  TSafeObject* object = found->second;
  if (test != nullptr && !test(object)) return nullptr;
  return object;
}

std::size_t TSafeObject::LiveCount() {
  std::size_t count = 0;
  for (TRegistryShard& shard : Registry().shards) {
    std::lock_guard lock(shard.mutex);
    count += shard.live.size();
  }
  return count;
}

}  // namespace vorlek
