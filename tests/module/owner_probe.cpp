// A second host process for the owner-lock tests: it takes a cache directory with a
// module of its own and says how that went.
//
//   owner_probe try DIR          exit 0 when SetCachePath accepted DIR, 1 when refused
//   owner_probe hold DIR SIGNAL  takes DIR (else exit 1), creates the file SIGNAL.ready,
//                                waits until SIGNAL.release exists (at most a minute),
//                                then destroys its module and exits 0
//   owner_probe wait             reads standard input to its end, then exits 0: a
//                                program a forked child of a host becomes
//
// Files rather than pipes carry the signals, so the same probe serves POSIX and
// Windows alike.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "quorbel/quorbel.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
  }
  if (argc < 3) return 2;
  const bool hold = std::strcmp(argv[1], "hold") == 0;
  if (!hold && std::strcmp(argv[1], "try") != 0) return 2;
  if (hold && argc < 4) return 2;
  IQuorbel* module = nullptr;
  if (CreateModule(MODULE_INTERFACE_VERSION, &module) != 0) return 3;
  const int accepted = module->SetCachePath(argv[2]);
  if (accepted == 1 && hold) {
    const std::string signal = argv[3];
    std::FILE* ready = std::fopen((signal + ".ready").c_str(), "wb");
    if (ready != nullptr) std::fclose(ready);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(signal + ".release") &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  DestroyModule(MODULE_INTERFACE_VERSION, module);
  return accepted == 1 ? 0 : 1;
}
