// Running a command of the host's for an interop test.
#pragma once
#include <array>
#include <cstdio>
#include <string>

namespace InteropTest {

// The command's exit status (as pclose gives it) and, if asked, what it printed on stdout and stderr.
inline int Shell(const std::string &Command, std::string *Output = nullptr) {
  FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) {
    return -1;
  }
  std::string Text;
  std::array<char, 256> Buffer;
  while (fgets(Buffer.data(), Buffer.size(), Pipe) != nullptr) {
    Text += Buffer.data();
  }
  int Status = pclose(Pipe);
  if (Output != nullptr) {
    *Output = Text;
  }
  return Status;
}

} // namespace InteropTest
