/*
 * Holds a callable behind one static table of three functions: call, move and destroy. The
 * converting constructor picks the storage and the matching table, and later operations go through
 * ops_ without knowing the callable's type. A null ops_ means empty, whatever bytes storage_ still
 * holds.
 */
#pragma once
// A move-only callable (std::move_only_function is C++23). Callables up to kInlineBytes are
// stored in place, so parking a connection or spawning a task with a small capture does not
// allocate.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace sitesrv {

template <typename Signature>
class UniqueFunction;

template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
 public:
  static constexpr std::size_t kInlineBytes = 3 * sizeof(void*);

  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}  // NOLINT

  // Excludes UniqueFunction itself, so copying a non-const one meets the deleted copy constructor
  // instead of being wrapped as a callable.
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F&& f) {  // NOLINT: implicit like std::function
    using Fn = std::decay_t<F>;
    // With 8-byte pointers the limit is 24 bytes: a lambda capturing three pointers fits, one
    // capturing four goes to the heap. The move must not throw because moveFrom runs inside
    // noexcept members.
    if constexpr (sizeof(Fn) <= kInlineBytes && alignof(Fn) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<Fn>) {
      ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(f));
      ops_ = &inlineOps<Fn>;
    } else {
      *reinterpret_cast<Fn**>(storage_) = new Fn(std::forward<F>(f));
      ops_ = &heapOps<Fn>;
    }
  }

  UniqueFunction(UniqueFunction&& other) noexcept { moveFrom(other); }
  UniqueFunction& operator=(UniqueFunction&& other) noexcept {
    if (this != &other) {
      // moveFrom overwrites storage_ without destroying what is there, and changes nothing when
      // other is empty, so the old callable must go first.
      reset();
      moveFrom(other);
    }
    return *this;
  }
  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;
  ~UniqueFunction() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }

  // Requires a non-empty function, since ops_ is dereferenced unchecked.
  R operator()(Args... args) { return ops_->call(storage_, std::forward<Args>(args)...); }

  void reset() {
    if (ops_) {
      ops_->destroy(storage_);
      ops_ = nullptr;
    }
  }

 private:
  struct Ops {
    R (*call)(void*, Args&&...);
    void (*move)(void* from, void* to);
    void (*destroy)(void*);
  };

  template <typename Fn>
  static constexpr Ops inlineOps{
      [](void* s, Args&&... a) -> R {
        return (*std::launder(static_cast<Fn*>(s)))(std::forward<Args>(a)...);
      },
      [](void* from, void* to) {
        Fn* f = std::launder(static_cast<Fn*>(from));
        ::new (to) Fn(std::move(*f));
        f->~Fn();
      },
      [](void* s) { std::launder(static_cast<Fn*>(s))->~Fn(); }};

  // Here storage_ holds only an owning pointer, so a move copies the pointer and the callable
  // stays where it is.
  template <typename Fn>
  static constexpr Ops heapOps{
      [](void* s, Args&&... a) -> R { return (**static_cast<Fn**>(s))(std::forward<Args>(a)...); },
      [](void* from, void* to) { *static_cast<Fn**>(to) = *static_cast<Fn**>(from); },
      [](void* s) { delete *static_cast<Fn**>(s); }};

  void moveFrom(UniqueFunction& other) {
    if (other.ops_) {
      other.ops_->move(other.storage_, storage_);
      ops_ = other.ops_;
      // The move has already destroyed the source's object or handed over its pointer; clearing
      // ops_ prevents a second destroy.
      other.ops_ = nullptr;
    }
  }

  alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
  const Ops* ops_ = nullptr;
};

}  // namespace sitesrv
