// Clang's thread-safety attributes under short names. Other compilers see
// nothing; a clang build with -Wthread-safety checks every annotated lock.
#pragma once

#if defined(__clang__)
// `x` is a whole attribute with its arguments, such as guarded_by(mu_).
#define NBX_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so annotated declarations still compile where the attributes are unknown.
#define NBX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NBX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NBX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NBX_THREAD_ANNOTATION(guarded_by(x))
// Protects what the pointer points to, whereas GUARDED_BY protects the variable itself.
#define PT_GUARDED_BY(x) NBX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) NBX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) NBX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller already holds the lock, and still holds it on return.
#define REQUIRES(...) NBX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NBX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) NBX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NBX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NBX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NBX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The caller must not hold the lock, typically because the function takes it itself, as
// TaskSet::spawn() does with mu_; holding a non-recursive mutex there would deadlock.
#define EXCLUDES(...) NBX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) NBX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) NBX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS NBX_THREAD_ANNOTATION(no_thread_safety_analysis)
