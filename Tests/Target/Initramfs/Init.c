/* /init of the target tests' initramfs: prints what the kernel was handed (its command line, the CPUs that came
 * online, the initrd range from the device tree), one fact a line, then powers the machine off. A static
 * AArch64 Linux program; the target tests read its lines from the console. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

static ssize_t ReadFile(const char *Path, unsigned char *Buffer, size_t Size) {
  int File = open(Path, O_RDONLY);
  if (File < 0) {
    return -1;
  }
  size_t Length = 0;
  while (Length < Size) {
    ssize_t Got = read(File, Buffer + Length, Size - Length);
    if (Got <= 0) {
      break;
    }
    Length += (size_t)Got;
  }
  close(File);
  return (ssize_t)Length;
}

/* A device-tree cell property: one or two big-endian 32-bit cells. */
static void PrintCells(const char *Label, const char *Path) {
  unsigned char Value[16];
  ssize_t Length = ReadFile(Path, Value, sizeof(Value));
  if (Length != 4 && Length != 8) {
    printf("init: %s=none\n", Label);
    return;
  }
  uint64_t Number = 0;
  for (ssize_t Index = 0; Index < Length; Index++) {
    Number = (Number << 8) | Value[Index];
  }
  printf("init: %s=0x%llx\n", Label, (unsigned long long)Number);
}

int main(void) {
  mkdir("/proc", 0555);
  mkdir("/sys", 0555);
  mount("proc", "/proc", "proc", 0, NULL);
  mount("sysfs", "/sys", "sysfs", 0, NULL);

  unsigned char Line[4096];
  ssize_t Length = ReadFile("/proc/cmdline", Line, sizeof(Line) - 1);
  if (Length < 0) {
    Length = 0;
  }
  while (Length > 0 && Line[Length - 1] == '\n') {
    Length--;
  }
  Line[Length] = '\0';
  printf("init: cmdline=%s\n", (char *)Line);
  printf("init: cpus=%ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  PrintCells("initrd-start", "/proc/device-tree/chosen/linux,initrd-start");
  PrintCells("initrd-end", "/proc/device-tree/chosen/linux,initrd-end");
  printf("init: done\n");
  fflush(stdout);
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
