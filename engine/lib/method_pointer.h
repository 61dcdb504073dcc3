#pragma once
// A method pointer: a plain function and the data it is bound to. Hooks and
// events are held this way so that their data half can be exchanged on its own
// (a statement's events get new data when its directory changes hands).

namespace vorlek {

template <class Signature>
struct TMethod;

template <class R, class... Args>
struct TMethod<R(Args...)> {
  using Code = R (*)(void* data, Args...);

  Code code = nullptr;
  void* data = nullptr;

  explicit operator bool() const { return code != nullptr; }
  R operator()(Args... args) const { return code(data, args...); }
};

}  // namespace vorlek
