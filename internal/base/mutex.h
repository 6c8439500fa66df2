// The kit's mutex, annotated for clang's -Wthread-safety analysis. Under g++
// the annotations are empty and the types are a plain std::mutex and a lock
// over it; the analysis runs where clang compiles the tree.
//
//   Mutex mu_;
//   int count_ VARNEL_GUARDED_BY(mu_) = 0;
//   void bump() VARNEL_EXCLUDES(mu_) { MutexLock lock(mu_); ++count_; }
//
// A condition variable waits on MutexLock::native(); the kit's one
// context-aware wait takes the MutexLock itself.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VARNEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARNEL_THREAD_ANNOTATION(x)
#endif

#define VARNEL_CAPABILITY(x) VARNEL_THREAD_ANNOTATION(capability(x))
#define VARNEL_SCOPED_CAPABILITY VARNEL_THREAD_ANNOTATION(scoped_lockable)
#define VARNEL_GUARDED_BY(x) VARNEL_THREAD_ANNOTATION(guarded_by(x))
#define VARNEL_PT_GUARDED_BY(x) VARNEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define VARNEL_REQUIRES(...) VARNEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VARNEL_EXCLUDES(...) VARNEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VARNEL_ACQUIRE(...) VARNEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VARNEL_RELEASE(...) VARNEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VARNEL_TRY_ACQUIRE(...) VARNEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VARNEL_RETURN_CAPABILITY(x) VARNEL_THREAD_ANNOTATION(lock_returned(x))
#define VARNEL_NO_THREAD_SAFETY_ANALYSIS VARNEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace varnel {

class VARNEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VARNEL_ACQUIRE() { mu_.lock(); }
  void unlock() VARNEL_RELEASE() { mu_.unlock(); }
  bool try_lock() VARNEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The mutex under the annotations, for std::unique_lock and condition
  // variables.
  std::mutex& native() VARNEL_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock let a wait release it for a
// while; the destructor releases it only when held.
class VARNEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VARNEL_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() VARNEL_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() VARNEL_RELEASE() { lock_.unlock(); }
  void Lock() VARNEL_ACQUIRE() { lock_.lock(); }

  // The lock under the annotations, for std::condition_variable::wait.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace varnel
