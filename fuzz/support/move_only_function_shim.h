// Forced into every fuzz-build source: libc++ 16 has no std::move_only_function, which the
// blocking pool uses. This stand-in covers what the pool needs (construct from a callable, move,
// test, call) and is only defined when the library lacks the real one.
#pragma once

#include <version>

#if defined(_LIBCPP_VERSION) && !defined(__cpp_lib_move_only_function)
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

template <class Signature>
class move_only_function;

template <class R, class... Args>
class move_only_function<R(Args...)> {
 public:
  move_only_function() noexcept = default;
  move_only_function(nullptr_t) noexcept {}
  template <class F, class = enable_if_t<!is_same_v<decay_t<F>, move_only_function>>>
  move_only_function(F&& f) : callable_(make_unique<Holder<decay_t<F>>>(std::forward<F>(f))) {}
  move_only_function(move_only_function&&) noexcept = default;
  move_only_function& operator=(move_only_function&&) noexcept = default;

  explicit operator bool() const noexcept { return callable_ != nullptr; }
  R operator()(Args... args) { return callable_->call(std::forward<Args>(args)...); }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Holder final : Callable {
    template <class G>
    explicit Holder(G&& g) : f(std::forward<G>(g)) {}
    R call(Args... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };
  unique_ptr<Callable> callable_;
};

}  // namespace std
#endif
