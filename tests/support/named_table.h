// A program busy with named objects on four threads, and a way to stop it while
// one of its threads holds the named-object table's lock, as Ctrl-Z or a debugger
// may stop a program at any moment. Include from one source of a suite (it
// defines the program's entry point); the suite links tvwin32.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tv_test.h"

namespace tv::test {

// What each of the busy threads does, over and over: makes, opens, sets, waits on
// and closes named events and mutexes of its own, and an unnamed event.
inline void BusyWithNames(const std::string& prefix, const std::atomic<bool>& stop) {
  for (unsigned round = 0; !stop.load(std::memory_order_relaxed); ++round) {
    const std::string name = prefix + "-" + std::to_string(round % 8);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    HANDLE mutex = CreateMutexA(nullptr, FALSE, (name + "-m").c_str());
    HANDLE again = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
    HANDLE local = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event) SetEvent(event);
    if (again) WaitForSingleObject(again, 0);
    if (mutex && WaitForSingleObject(mutex, 1000) == WAIT_OBJECT_0) ReleaseMutex(mutex);
    SetEvent(local);
    WaitForSingleObject(local, INFINITE);
    for (HANDLE h : {event, mutex, again, local})
      if (h) CloseHandle(h);
  }
}

// args: {ready file}. Four threads busy with names until killed.
TV_CHILD_MAIN(named_busy) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back(BusyWithNames,
                         "busy-" + std::to_string(getpid()) + "-" + std::to_string(i),
                         std::cref(stop));
  std::ofstream(args.at(0)) << "1";
  for (auto& t : threads) t.join();
  return 0;
}

// The table's lock at byte 56 of the runtime folder's table, and the record of its
// holder at byte 100 (0 while none is known).
struct NamedTableView {
  void* base = MAP_FAILED;
  size_t size = 0;
  explicit NamedTableView(const std::string& runtimeDir) {
    const int fd = open((runtimeDir + "/named-objects").c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 128) {
      size = size_t(st.st_size);
      base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (fd >= 0) close(fd);
  }
  ~NamedTableView() {
    if (base != MAP_FAILED) munmap(base, size);
  }
  // Whether a program holds the lock and has said which it is.
  bool HeldByKnownProgram() const {
    if (base == MAP_FAILED) return false;
    auto* lock = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(base) + 56);
    if (pthread_mutex_trylock(lock) == 0) {
      pthread_mutex_unlock(lock);
      return false;
    }
    uint32_t holder = 0;
    std::memcpy(&holder, static_cast<char*>(base) + 100, sizeof holder);
    return holder != 0;
  }
};

// Stops the program `pid` (a child of this process) at a moment one of its threads
// holds the named-object table's lock; false when no such moment came.
inline bool StopInsideNamedTable(pid_t pid) {
  NamedTableView table(RuntimeDir());
  for (int attempt = 0; attempt < 2000; ++attempt) {
    if (kill(pid, SIGSTOP) != 0) return false;
    siginfo_t info{};
    if (waitid(P_PID, id_t(pid), &info, WSTOPPED) != 0) return false;
    if (table.HeldByKnownProgram()) return true;
    kill(pid, SIGCONT);
    waitid(P_PID, id_t(pid), &info, WCONTINUED);
    usleep(1000 + attempt % 7 * 300);
  }
  return false;
}

}  // namespace tv::test
