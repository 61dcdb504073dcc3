#pragma once
// Base of every engine object that is handed out as a handle (statements,
// sessions, database directories, open BLOB buffers, cursors) and must be
// checked before a caller's handle is trusted.
//
// A handle is a number, never an address: every live object is entered in a
// process-wide registry under a handle numbered from 1 that is never given out
// again. Asking whether a handle is alive is a look-up in the registry, so a
// stale or made-up handle is refused without touching the memory of the object
// it once named. 0 is never a handle.
//
// The registry only answers "alive at the moment of asking": there is no
// reference count and no lock on the object itself. Whoever destroys an object
// makes sure no other thread is still using the pointer it looked up.
#include <cstdint>
#include <string>

namespace vorlek {

using TObjectHandle = uint64_t;  // 0 means none

inline constexpr TObjectHandle kNoObjectHandle = 0;

// The text every live safe object carries; an object being destroyed carries
// an empty one.
inline constexpr const char kSafeObjectSignature[] = "GRCSVP_UQX";

class TSafeObject {
 public:
  TSafeObject();
  virtual ~TSafeObject();

  TSafeObject(const TSafeObject&) = delete;
  TSafeObject& operator=(const TSafeObject&) = delete;

  // The handle under which this object is registered; stays the same for the
  // object's whole life.
  TObjectHandle Handle() const { return handle_; }

  // "GRCSVP_UQX" while the object is alive, empty once its destruction began.
  const std::string& Signature() const { return signature_; }

  // True while this object is registered under its handle. Only meaningful on
  // an object the caller knows to exist; to test a handle received from
  // elsewhere use the static IsValid(handle).
  bool IsValid() const;

  // True when the handle names a live object. Never dereferences anything the
  // handle might once have named.
  static bool IsValid(TObjectHandle handle);

  // The live object registered under the handle, or nullptr.
  static TSafeObject* Lookup(TObjectHandle handle);

  // The live object registered under the handle when it is a T (or derived
  // from T), otherwise nullptr: a handle of another class is refused like a
  // dead one.
  template <class T>
  static T* LookupAs(TObjectHandle handle) {
    return static_cast<T*>(LookupMatching(handle, &IsA<T>));
  }

  // Number of live safe objects in the process.
  static std::size_t LiveCount();

 private:
  using TClassTest = bool (*)(const TSafeObject*);

  template <class T>
  static bool IsA(const TSafeObject* object) {
    return dynamic_cast<const T*>(object) != nullptr;
  }

  // Looks the handle up and applies the class test while the registry is
  // locked, so the object cannot leave the registry between the two.
  static TSafeObject* LookupMatching(TObjectHandle handle, TClassTest test);

  std::string signature_;
  TObjectHandle handle_ = kNoObjectHandle;
};

}  // namespace vorlek
