// Run-time options that every program of a sanitizer build needs, however it is
// started: ASAN_OPTIONS and TSAN_OPTIONS add to them (a flag they name wins). The
// top-level CMakeLists.txt links this into each program of those builds; each build
// reads only its own sanitizer's function.
//
// intercept_tls_get_addr=0: the run-time records each thread's blocks of a loaded
// library's thread-local storage as the thread first touches them, and guesses a
// block's extent. A block that starts 16 bytes into a page it takes for one with a
// {size, start} header in front, as an old C library made them; the heap's own
// chunk header lies there, so it records a bogus range, and the leak check at exit
// dies scanning it in any thread still running ("Tracer caught signal 11"), the
// main thread included. Every other block it records as empty, so the record adds
// nothing the check needs: the blocks are allocations of the dynamic linker, which
// the check keeps as roots (use_ld_allocations) and scans, so what they point to is
// still checked for leaks.
__attribute__((visibility("default"), used)) const char* __asan_default_options(void) {
  return "intercept_tls_get_addr=0";
}

// die_after_fork=0: ThreadSanitizer refuses a thread started in the child of a
// process that had threads when it forked, because its own run-time state may have
// been copied mid-change; a child that forks from a program with a running image
// pool and then runs row loops starts workers of its own (a behaviour the pool
// promises). The child's threads are the program's, and their accesses are checked
// as any others.
__attribute__((visibility("default"), used)) const char* __tsan_default_options(void) {
  return "die_after_fork=0";
}
