// The second process of the named-object tests. Reports on stdout, one line
// each, and takes its cue from a line on stdin where it needs one.
//   map NAME BYTES      opens the section with CreateFileMappingA, prints
//                       "existed" or "new", then the first BYTES bytes in hex
//   wait-sem NAME       opens the semaphore, prints "ready", waits, "woken"
//   release-sem NAME    opens the semaphore, prints "ready", releases it
//                       once per line read until stdin ends
//   hold-mutex NAME     opens the mutex, takes it, prints "held", sleeps
//   create-sem NAME N   creates the semaphore with count N, prints "created",
//                       sleeps
//   count MUTEX MAP N   adds 1 to the first word of the section N times,
//                       each under the mutex
// Exit code 0 on success; any failure prints "error <code>" and exits 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "win32/error.h"
#include "win32/file_mapping.h"
#include "win32/sync.h"

namespace {

int Fail() {
  std::cout << "error " << GetLastError() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 99;
  const std::string mode = argv[1];
  const char* name = argv[2];
  if (mode == "map" && argc >= 4) {
    const auto bytes = static_cast<size_t>(std::atoi(argv[3]));
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(bytes), name);
    if (mapping == nullptr) return Fail();
    std::cout << (GetLastError() == ERROR_ALREADY_EXISTS ? "existed" : "new") << std::endl;
    auto* view = static_cast<const unsigned char*>(
        MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes));
    if (view == nullptr) return Fail();
    std::string hex;
    for (size_t i = 0; i < bytes; ++i) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", view[i]);
      hex += pair;
    }
    std::cout << hex << std::endl;
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return 0;
  }
  if (mode == "wait-sem") {
    HANDLE semaphore = OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, name);
    if (semaphore == nullptr) return Fail();
    std::cout << "ready" << std::endl;
    if (WaitForSingleObject(semaphore, INFINITE) != WAIT_OBJECT_0) return Fail();
    std::cout << "woken" << std::endl;
    CloseHandle(semaphore);
    return 0;
  }
  if (mode == "release-sem") {
    HANDLE semaphore = OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, name);
    if (semaphore == nullptr) return Fail();
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!ReleaseSemaphore(semaphore, 1, nullptr)) return Fail();
    }
    CloseHandle(semaphore);
    return 0;
  }
  if (mode == "hold-mutex") {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    if (mutex == nullptr) return Fail();
    if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return Fail();
    std::cout << "held" << std::endl;
    for (;;) pause();
  }
  if (mode == "create-sem" && argc >= 4) {
    HANDLE semaphore = CreateSemaphoreA(nullptr, std::atoi(argv[3]), 100, name);
    if (semaphore == nullptr) return Fail();
    std::cout << "created" << std::endl;
    for (;;) pause();
  }
  if (mode == "count" && argc >= 5) {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, argv[3]);
    if (mutex == nullptr || mapping == nullptr) return Fail();
    auto* counter = static_cast<volatile uint32_t*>(
        MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (counter == nullptr) return Fail();
    const int rounds = std::atoi(argv[4]);
    for (int i = 0; i < rounds; ++i) {
      if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return Fail();
      const uint32_t value = *counter;
      *counter = value + 1;
      if (!ReleaseMutex(mutex)) return Fail();
    }
    std::cout << "counted" << std::endl;
    UnmapViewOfFile(const_cast<uint32_t*>(counter));
    CloseHandle(mapping);
    CloseHandle(mutex);
    return 0;
  }
  return 98;
}
