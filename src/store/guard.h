// A held mutex of the repository (the store's or the chunk-store cache's).
//
// A failure inside a holder is meant to end the process without unwinding,
// so that nothing ever sees the guarded state half-changed. An exception that
// does unwind through a holder breaks that: the guard notices on its way out
// and aborts with "a store panic aborts the process" instead of unlocking.
#ifndef TOLVO_STORE_GUARD_H_
#define TOLVO_STORE_GUARD_H_

#include <exception>
#include <mutex>

#include "util/error.h"

namespace tolvo::store {

inline constexpr char kStorePanic[] = "a store panic aborts the process";

template <typename T>
class Guarded;

// Holds the mutex for its lifetime; waits for it without limit.
class PanicGuard {
 public:
  explicit PanicGuard(std::mutex& mu) : hold_(mu), exceptions_(std::uncaught_exceptions()) {}
  ~PanicGuard() {
    if (std::uncaught_exceptions() > exceptions_) fatal(kStorePanic);
  }
  PanicGuard(const PanicGuard&) = delete;
  PanicGuard& operator=(const PanicGuard&) = delete;

 private:
  std::lock_guard<std::mutex> hold_;
  int exceptions_;
};

// A value reachable only while its mutex is held through a PanicGuard.
template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Access {
   public:
    explicit Access(Guarded& g) : guard_(g.mu_), value_(g.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    PanicGuard guard_;
    T& value_;
  };

  Access lock() { return Access(*this); }

 private:
  std::mutex mu_;
  T value_;
};

}  // namespace tolvo::store

#endif  // TOLVO_STORE_GUARD_H_
