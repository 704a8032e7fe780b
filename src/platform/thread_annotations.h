// Clang thread-safety annotations. They cost nothing and vanish under other compilers;
// under clang (-Wthread-safety) they prove at compile time that guarded members are
// only touched with their lock held.
#pragma once

#if defined(__clang__)
#define QB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QB_THREAD_ANNOTATION(x)
#endif

#define QB_CAPABILITY(x) QB_THREAD_ANNOTATION(capability(x))
#define QB_SCOPED_CAPABILITY QB_THREAD_ANNOTATION(scoped_lockable)
#define QB_GUARDED_BY(x) QB_THREAD_ANNOTATION(guarded_by(x))
#define QB_PT_GUARDED_BY(x) QB_THREAD_ANNOTATION(pt_guarded_by(x))
#define QB_ACQUIRE(...) QB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QB_RELEASE(...) QB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QB_REQUIRES(...) QB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QB_EXCLUDES(...) QB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QB_ACQUIRED_BEFORE(...) QB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QB_RETURN_CAPABILITY(x) QB_THREAD_ANNOTATION(lock_returned(x))
#define QB_NO_THREAD_SAFETY_ANALYSIS QB_THREAD_ANNOTATION(no_thread_safety_analysis)
