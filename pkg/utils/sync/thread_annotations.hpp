#pragma once

// Clang's thread-safety attributes, spelled so that other compilers see nothing. With
// clang and -Wthread-safety a field marked VANTREL_GUARDED_BY(mu) that is read or written
// without holding `mu` is a compile error (scripts/test builds the tree that way once).

#if defined(__clang__)
#define VANTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTREL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define VANTREL_CAPABILITY(name) VANTREL_THREAD_ANNOTATION(capability(name))
// A type that holds a lock from its construction to its destruction.
#define VANTREL_SCOPED_CAPABILITY VANTREL_THREAD_ANNOTATION(scoped_lockable)
// The field may be touched only while the lock is held (shared for reads of a shared lock).
#define VANTREL_GUARDED_BY(x) VANTREL_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to may be touched only while the lock is held.
#define VANTREL_PT_GUARDED_BY(x) VANTREL_THREAD_ANNOTATION(pt_guarded_by(x))
// The function must be called with the lock held (exclusively / at least shared).
#define VANTREL_REQUIRES(...) VANTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VANTREL_REQUIRES_SHARED(...) VANTREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes / gives back the lock.
#define VANTREL_ACQUIRE(...) VANTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VANTREL_ACQUIRE_SHARED(...) VANTREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VANTREL_RELEASE(...) VANTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VANTREL_RELEASE_SHARED(...) VANTREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VANTREL_TRY_ACQUIRE(...) VANTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VANTREL_TRY_ACQUIRE_SHARED(...) VANTREL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The function must be called without the lock (it takes it itself).
#define VANTREL_EXCLUDES(...) VANTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Tells the analysis that the lock is held here (checked by nothing at run time).
#define VANTREL_ASSERT_CAPABILITY(x) VANTREL_THREAD_ANNOTATION(assert_capability(x))
#define VANTREL_ASSERT_SHARED_CAPABILITY(x) VANTREL_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the lock.
#define VANTREL_RETURN_CAPABILITY(x) VANTREL_THREAD_ANNOTATION(lock_returned(x))
// Opts one function out of the analysis; say why beside it.
#define VANTREL_NO_THREAD_SAFETY_ANALYSIS VANTREL_THREAD_ANNOTATION(no_thread_safety_analysis)
