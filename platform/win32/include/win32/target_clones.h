// Functions built for several instruction sets, one chosen when the program loads.
// TV_TARGET_CLONES("avx2", "default") on a function; TV_TARGET_CLONES_TEMPLATE on a
// function template (clang cannot clone templates: its builds keep the baseline).
//
// Under ThreadSanitizer both keep the baseline only: the choice is made by an ifunc
// resolver the dynamic linker runs before the sanitizer's run-time has started, and
// the resolver's instrumented code crashes the program before main.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TV_CLONES_WANTED 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TV_CLONES_WANTED 0
#else
#define TV_CLONES_WANTED 1
#endif
#else
#define TV_CLONES_WANTED 1
#endif

#if TV_CLONES_WANTED
#define TV_TARGET_CLONES(...) [[gnu::target_clones(__VA_ARGS__)]]
#else
#define TV_TARGET_CLONES(...)
#endif

#if TV_CLONES_WANTED && !defined(__clang__)
#define TV_TARGET_CLONES_TEMPLATE(...) [[gnu::target_clones(__VA_ARGS__)]]
#else
#define TV_TARGET_CLONES_TEMPLATE(...)
#endif
