// Checks of ZIP archives by two readers that share no code with ours:
// Python's zipfile and Info-ZIP's unzip. Header-only, for tests.
#ifndef TOLVO_WEB_ZIP_TESTING_H_
#define TOLVO_WEB_ZIP_TESTING_H_

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "store/test_util.h"

namespace tolvo::web::testing {

// The output and exit status of a shell command.
struct Ran {
  std::string out;
  int status = -1;
};

inline Ran run_shell(const std::string& command) {
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline bool have_tool(const std::string& name) {
  return run_shell("command -v " + name + " >/dev/null 2>&1").status == 0;
}

// What Python's zipfile reads from the archive: "testzip None" when every
// CRC-32 holds, then one line per entry: its name as Python's ascii(), its
// size, its CRC-32 in hex, its external attributes in octal, and the first
// 16 bytes of its content as hex. Empty when the archive does not open
// (the error is in the output then).
inline std::string python_listing(const std::string& archive_bytes) {
  store::testing::TempDir dir;
  const std::string path = dir.file("a.zip");
  std::ofstream(path, std::ios::binary) << archive_bytes;
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print('testzip', z.testzip())\n"
      "for i in z.infolist():\n"
      "    print(ascii(i.filename), i.file_size, '%08x' % i.CRC, oct(i.external_attr >> 16),\n"
      "          z.read(i)[:16].hex())\n";
  std::ofstream(dir.file("check.py")) << script;
  Ran r = run_shell("python3 " + dir.file("check.py") + " " + path + " 2>&1");
  return r.out;
}

// Whether `unzip -t` finds the archive sound.
inline bool unzip_tests_ok(const std::string& archive_bytes, std::string* output = nullptr) {
  store::testing::TempDir dir;
  const std::string path = dir.file("a.zip");
  std::ofstream(path, std::ios::binary) << archive_bytes;
  Ran r = run_shell("unzip -t " + path + " 2>&1");
  if (output != nullptr) *output = r.out;
  return r.status == 0;
}

}  // namespace tolvo::web::testing

#endif  // TOLVO_WEB_ZIP_TESTING_H_
