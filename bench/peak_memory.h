// Peak memory of a reader in a fresh process, for the JSON benchmarks: the
// program runs itself once per reader as `self --peak-memory READER`.
#ifndef TOLVO_BENCH_PEAK_MEMORY_H_
#define TOLVO_BENCH_PEAK_MEMORY_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace tolvo::bench {

// Peak resident set of this process in MiB. VmHWM belongs to the address
// space, which exec replaces; getrusage's ru_maxrss would carry the parent's
// peak across exec.
inline double peak_mb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtod(line + 6, nullptr);
  }
  std::fclose(f);
  return kib / 1024.0;
}

// Runs `self --peak-memory READER` for each reader in turn, one at a time.
inline void report_memory(const char* self, std::initializer_list<const char*> readers) {
  for (const char* reader : readers) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      execl(self, self, "--peak-memory", reader, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
  }
}

}  // namespace tolvo::bench

#endif  // TOLVO_BENCH_PEAK_MEMORY_H_
