// A non-owning reference to a callable, for test helpers that call what they
// are handed before they return (an edit of a message's fields, a builder).
// A std::function parameter makes each lambda passed to it instantiate the
// function's manager, handler, constructors and invoker: in files calling a
// helper with a lambda for every case, that was a large share of the
// object's code and compile time. This instantiates one small thunk a lambda.
// It refers to the callable, so it must not outlive it: never store one in a
// table of cases (use a function pointer there, or std::function when the
// case's lambda captures).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace qb::test {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& callable) noexcept  // NOLINT(google-explicit-constructor): used as a parameter type
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> R {
          auto& f = *static_cast<std::remove_reference_t<F>*>(object);
          if constexpr (std::is_void_v<R>) {
            f(std::forward<Args>(args)...);
          } else {
            return f(std::forward<Args>(args)...);
          }
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace qb::test
