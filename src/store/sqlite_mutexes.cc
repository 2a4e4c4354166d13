/*
 * Implements SQLite's mutex callbacks on pthread mutexes, and every handle SQLite holds is a Mutex
 * pointer that raw() casts back. Static kinds are slots of a fixed table of adaptive mutexes. Fast
 * and recursive kinds are allocated on each call and destroyed by free_mutex. init and end have
 * nothing to do, and use_spinning_mutexes hands kMethods to sqlite3_config.
 */
#include "store/sqlite_mutexes.h"

#include <pthread.h>

#include <array>
#include <new>

namespace tolvo::store {
namespace {

struct Mutex {
  pthread_mutex_t m;
};

// One for each static kind SQLite names (SQLITE_MUTEX_STATIC_MAIN onwards),
// with room for kinds a later SQLite may add.
constexpr size_t kStaticKinds = 32;
// Each slot starts from the adaptive static initializer, so these need no pthread_mutex_init and
// are never destroyed.
std::array<Mutex, kStaticKinds> statics = [] {
  std::array<Mutex, kStaticKinds> all;
  for (Mutex& mutex : all) mutex.m = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
  return all;
}();

pthread_mutex_t* raw(sqlite3_mutex* mutex) { return &reinterpret_cast<Mutex*>(mutex)->m; }

int init() { return SQLITE_OK; }
int end() { return SQLITE_OK; }

sqlite3_mutex* alloc(int kind) {
  if (kind != SQLITE_MUTEX_FAST && kind != SQLITE_MUTEX_RECURSIVE) {
    // Any other kind is a slot index: kind 5 gives &statics[5] on every call, while a kind below 0
    // or from 32 up gives null.
    if (kind < 0 || static_cast<size_t>(kind) >= kStaticKinds) return nullptr;
    return reinterpret_cast<sqlite3_mutex*>(&statics[static_cast<size_t>(kind)]);
  }
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return nullptr;
  pthread_mutexattr_settype(&attr, kind == SQLITE_MUTEX_FAST ? PTHREAD_MUTEX_ADAPTIVE_NP : PTHREAD_MUTEX_RECURSIVE);
  auto* mutex = new (std::nothrow) Mutex;
  // Both a failed allocation and a failed pthread_mutex_init end in a null return.
  if (mutex != nullptr && pthread_mutex_init(&mutex->m, &attr) != 0) {
    delete mutex;
    mutex = nullptr;
  }
  pthread_mutexattr_destroy(&attr);
  return reinterpret_cast<sqlite3_mutex*>(mutex);
}

// SQLite frees only the mutexes it allocated as fast or recursive.
void free_mutex(sqlite3_mutex* mutex) {
  pthread_mutex_destroy(raw(mutex));
  delete reinterpret_cast<Mutex*>(mutex);
}

void enter(sqlite3_mutex* mutex) { pthread_mutex_lock(raw(mutex)); }

int try_enter(sqlite3_mutex* mutex) { return pthread_mutex_trylock(raw(mutex)) == 0 ? SQLITE_OK : SQLITE_BUSY; }

void leave(sqlite3_mutex* mutex) { pthread_mutex_unlock(raw(mutex)); }

const sqlite3_mutex_methods kMethods = {init, end, alloc, free_mutex, enter, try_enter, leave, nullptr, nullptr};

}  // namespace

const sqlite3_mutex_methods& spinning_mutexes() { return kMethods; }

Status use_spinning_mutexes() {
  int rc = sqlite3_config(SQLITE_CONFIG_MUTEX, &kMethods);
  if (rc != SQLITE_OK) return fail(Error::sqlite(rc, sqlite3_errstr(rc)).context("install SQLite's mutexes"));
  return {};
}

}  // namespace tolvo::store
