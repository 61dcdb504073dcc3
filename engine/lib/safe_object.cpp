#include "engine/lib/safe_object.h"

#include <mutex>
#include <unordered_map>

namespace vorlek {

namespace {

struct TObjectRegistry {
  std::mutex mutex;
  std::unordered_map<TObjectHandle, TSafeObject*> live;
  // 64 bits: numbering never wraps, so a handle is never given out twice.
  TObjectHandle last_handle = kNoObjectHandle;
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
  std::lock_guard lock(registry.mutex);
  handle_ = ++registry.last_handle;
  registry.live.emplace(handle_, this);
}

TSafeObject::~TSafeObject() {
  signature_.clear();
  TObjectRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.live.erase(handle_);
}

bool TSafeObject::IsValid() const { return Lookup(handle_) == this; }

bool TSafeObject::IsValid(TObjectHandle handle) { return Lookup(handle) != nullptr; }

TSafeObject* TSafeObject::Lookup(TObjectHandle handle) {
  return LookupMatching(handle, nullptr);
}

TSafeObject* TSafeObject::LookupMatching(TObjectHandle handle, TClassTest test) {
  if (handle == kNoObjectHandle) return nullptr;
  TObjectRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  const auto found = registry.live.find(handle);
  if (found == registry.live.end()) return nullptr;
  TSafeObject* object = found->second;
  if (test != nullptr && !test(object)) return nullptr;
  return object;
}

std::size_t TSafeObject::LiveCount() {
  TObjectRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  return registry.live.size();
}

}  // namespace vorlek
