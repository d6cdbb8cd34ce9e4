// What the interop tests share: a network namespace with a TAP device, the real uefi-host started inside it with
// its output in a file, and the namespace's IPv4 counters. Whatever of them exists goes away with the record.
#pragma once
#include "InteropShell.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace InteropTest {

// Why the interop tests cannot run here, or "" when they can.
inline std::string MissingForInterop() {
  if (geteuid() != 0) {
    return "interop tests need root (network namespaces and TAP devices); run ctest -L interop as root";
  }
  if (Shell("ip -V") != 0) {
    return "interop tests need the ip command (iproute2)";
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    return "interop tests need /dev/net/tun";
  }
  return "";
}

inline std::string ReadFile(const std::string &Path) {
  std::ifstream Stream(Path);
  std::stringstream Text;
  Text << Stream.rdbuf();
  return Text.str();
}

inline size_t Count(const std::string &Text, const std::string &Part) {
  size_t Found = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + Part.size())) {
    Found++;
  }
  return Found;
}

struct TAP_NAMESPACE {
  std::string Namespace;
  std::string Tap;
  std::string OutputFile;
  bool NamespaceMade = false;
  pid_t Host = -1;
  std::vector<pid_t> Servers;

  ~TAP_NAMESPACE() {
    if (Host > 0) {
      kill(Host, SIGKILL);
      waitpid(Host, nullptr, 0);
    }
    StopServers();
    if (NamespaceMade) {
      Shell("ip netns del " + Namespace);
    }
    if (!Tap.empty()) {
      Shell("ip link del " + Tap + " 2>/dev/null");
    }
    if (!OutputFile.empty()) {
      std::remove(OutputFile.c_str());
    }
  }

  std::string In(const std::string &Command) const { return "ip netns exec " + Namespace + " " + Command; }

  // The namespace Name with loopback up and a persistent TAP device Tap holding LinuxCidr (e.g. 10.0.0.1/24), up:
  // made before uefi-host attaches, so Linux is ready for the firmware's first frame. "" or what failed.
  std::string Make(const std::string &Name, const std::string &TapName, const std::string &LinuxCidr) {
    Namespace = Name;
    Tap = TapName;
    std::string Output;
    if (Shell("ip netns add " + Namespace, &Output) != 0) {
      return Output;
    }
    NamespaceMade = true;
    for (const std::string &Command : {std::string("ip link set lo up"), "ip tuntap add dev " + Tap + " mode tap",
                                       "ip addr add " + LinuxCidr + " dev " + Tap, "ip link set " + Tap + " up"}) {
      if (Shell(In(Command), &Output) != 0) {
        return Command + ": " + Output;
      }
    }
    return "";
  }

  // The Ip: counters of the namespace's IPv4 stack by name (ReasmOKs, FragCreates, ...).
  std::map<std::string, long> IpCounters() const {
    std::string Text;
    Shell(In("cat /proc/net/snmp"), &Text);
    std::istringstream Lines(Text);
    std::vector<std::string> Names;
    std::map<std::string, long> Counters;
    for (std::string Line; std::getline(Lines, Line);) {
      if (Line.rfind("Ip: ", 0) != 0) {
        continue;
      }
      std::istringstream Words(Line.substr(4));
      if (Names.empty()) {
        for (std::string Word; Words >> Word;) {
          Names.push_back(Word);
        }
        continue;
      }
      for (size_t Index = 0; Index < Names.size(); Index++) {
        Words >> Counters[Names[Index]];
      }
    }
    return Counters;
  }

  // Runs Arguments inside the namespace in the background, both output streams into File; the process, or -1.
  pid_t Spawn(const std::vector<std::string> &Arguments, const std::string &File) const {
    std::vector<std::string> Words = {"ip", "netns", "exec", Namespace};
    Words.insert(Words.end(), Arguments.begin(), Arguments.end());
    std::vector<char *> Argv;
    for (std::string &Word : Words) {
      Argv.push_back(Word.data());
    }
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, File.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&Actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t Process = -1;
    int Error = posix_spawnp(&Process, "ip", &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    return Error == 0 ? Process : -1;
  }

  void StopServers() {
    for (pid_t Server : Servers) {
      kill(Server, SIGTERM);
      waitpid(Server, nullptr, 0);
    }
    Servers.clear();
  }

  // Starts uefi-host inside the namespace, its output (both streams) into OutputFile.
  bool StartHost(const std::vector<std::string> &Arguments) {
    Host = Spawn(Arguments, OutputFile);
    return Host > 0;
  }

  // A server kept in the foreground (ip netns exec execs it, so the process is the server's own), stopped when
  // the record goes. Its output into LogFile.
  bool StartServer(const std::vector<std::string> &Arguments, const std::string &LogFile) {
    pid_t Server = Spawn(Arguments, LogFile);
    if (Server > 0) {
      Servers.push_back(Server);
    }
    return Server > 0;
  }

  // Waits for uefi-host to end, about Seconds at most; its exit status, or -1 when it did not end.
  int WaitHost(int Seconds) {
    int Status = Wait(Host, Seconds);
    if (Status != -1) {
      Host = -1;
    }
    return Status;
  }

  // Waits for Process to end, about Seconds at most; its exit status (128 plus the signal when killed), or -1
  // when it did not end. A server that ended is no longer stopped with the record.
  int Wait(pid_t Process, int Seconds) {
    for (int Step = 0; Step < Seconds * 10; Step++) {
      int Status = 0;
      if (waitpid(Process, &Status, WNOHANG) == Process) {
        std::erase(Servers, Process);
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
};

} // namespace InteropTest
