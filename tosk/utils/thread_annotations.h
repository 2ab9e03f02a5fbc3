// Clang's thread-safety annotations (-Wthread-safety) as VARDEL_ macros.
//
// Under clang each macro expands to the attribute of the same meaning, and
// the analysis checks at compile time that a member marked
// VARDEL_GUARDED_BY(mu_) is touched only with mu_ held, that a function
// marked VARDEL_REQUIRES(mu_) is called only with it held, and so on; under
// other compilers they expand to nothing. A capability is a type marked
// VARDEL_CAPABILITY: std::mutex of libstdc++ is none, so guarded members are
// guarded by tosk::Mutex or tosk::SharedMutex (tosk/utils/mutex.h).
//
// Thread safety: declarations only.
#pragma once

#if defined(__clang__)
#define VARDEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARDEL_THREAD_ANNOTATION(x)
#endif

// A type that is a capability (a lock); `name` appears in the warnings.
#define VARDEL_CAPABILITY(name) VARDEL_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a capability from its constructor to its destructor.
#define VARDEL_SCOPED_CAPABILITY VARDEL_THREAD_ANNOTATION(scoped_lockable)

// A data member read and written only with `x` held (read with it shared).
#define VARDEL_GUARDED_BY(x) VARDEL_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is touched only with `x` held.
#define VARDEL_PT_GUARDED_BY(x) VARDEL_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this capability is taken before / after the ones listed.
#define VARDEL_ACQUIRED_BEFORE(...) VARDEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VARDEL_ACQUIRED_AFTER(...) VARDEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the capabilities (exclusively / at least shared).
#define VARDEL_REQUIRES(...) VARDEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VARDEL_REQUIRES_SHARED(...) \
  VARDEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes / releases the capabilities (none listed: `this`).
#define VARDEL_ACQUIRE(...) VARDEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VARDEL_ACQUIRE_SHARED(...) VARDEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VARDEL_RELEASE(...) VARDEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VARDEL_RELEASE_SHARED(...) VARDEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VARDEL_RELEASE_GENERIC(...) \
  VARDEL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// Takes the capabilities when it returns `result` (the first argument).
#define VARDEL_TRY_ACQUIRE(...) VARDEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VARDEL_TRY_ACQUIRE_SHARED(...) \
  VARDEL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the capabilities (the function takes them).
#define VARDEL_EXCLUDES(...) VARDEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function checks at run time that the capability is held (and tells
// the analysis so).
#define VARDEL_ASSERT_CAPABILITY(x) VARDEL_THREAD_ANNOTATION(assert_capability(x))
#define VARDEL_ASSERT_SHARED_CAPABILITY(x) VARDEL_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the capability `x`.
#define VARDEL_RETURN_CAPABILITY(x) VARDEL_THREAD_ANNOTATION(lock_returned(x))

// The function is not analysed (for code whose locking the analysis cannot
// follow; say why beside it).
#define VARDEL_NO_THREAD_SAFETY_ANALYSIS VARDEL_THREAD_ANNOTATION(no_thread_safety_analysis)
