// Mutexes and scoped lockers that clang's thread-safety analysis understands,
// in the manner of Abseil's Mutex: members carry GUARDED_BY(mu), functions
// REQUIRES/EXCLUDES, and a scoped locker holds the lock for its scope.
//
// Thread rule: the usual one for mutexes. None of these types may be copied
// or moved. Never run a callback, a cancel function or a bridge call while
// holding one: copy what is needed, release, then call.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace nbx {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis the caller holds the lock, for code that runs only
  // inside a scoped holder it cannot see (checks nothing at run time).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// Exclusive for changes, shared for reads.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  // Tells the analysis the caller holds the lock exclusively, for code that
  // runs only inside a scoped holder it cannot see (checks nothing at run time).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() { mu_.unlock(); }

 private:
  Mutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock() RELEASE() { mu_.unlock(); }

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }

 private:
  SharedMutex& mu_;
};

// A condition variable over a Mutex the caller holds.
class CondVar {
 public:
  // Releases `mu` while waiting and holds it again when `done()` is true.
  template <class Predicate>
  void wait(Mutex& mu, Predicate done) REQUIRES(mu) {
    cv_.wait(mu, std::move(done));
  }
  // As wait, giving up at `deadline`; the last value of `done()`.
  template <class TimePoint, class Predicate>
  bool waitUntil(Mutex& mu, const TimePoint& deadline, Predicate done) REQUIRES(mu) {
    return cv_.wait_until(mu, deadline, std::move(done));
  }
  // Releases `mu` for at most `timeout` or until notified; spurious wake-ups
  // are possible, so callers re-check what they wait for.
  template <class Duration>
  void waitFor(Mutex& mu, const Duration& timeout) REQUIRES(mu) {
    cv_.wait_for(mu, timeout);
  }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace nbx
