// A disk image file for the USB tests: Blocks blocks of 512 bytes whose every byte tells where it lies.
#pragma once
#include <Uefi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

struct USB_TEST_IMAGE {
  std::string Path;
  std::vector<UINT8> Bytes;

  // A byte's value is its block number times 31 plus its index times 7, cut to 8 bits. Since 512 *
  // 7 is a multiple of 256, only the block term separates equal offsets in neighbouring blocks:
  // byte 0 holds 0, byte 512 holds 31.
  explicit USB_TEST_IMAGE(UINTN Blocks, UINTN Tail = 0) {
    char Name[] = "/tmp/usb-disk-XXXXXX";
    int Fd = mkstemp(Name);
    EXPECT_GE(Fd, 0);
    if (Fd >= 0) {
      close(Fd);
    }
    Path = Name;
    Bytes.resize(Blocks * 512 + Tail);
    for (UINTN Index = 0; Index < Bytes.size(); Index++) {
      Bytes[Index] = UINT8((Index >> 9) * 31 + Index * 7);
    }
    std::ofstream(Path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  }
  ~USB_TEST_IMAGE() { std::remove(Path.c_str()); }
  // The destructor deletes the file at Path, so a copy would delete it under the original.
  USB_TEST_IMAGE(const USB_TEST_IMAGE &) = delete;
  USB_TEST_IMAGE &operator=(const USB_TEST_IMAGE &) = delete;

  std::vector<UINT8> Blocks(UINT64 Lba, UINTN Count) const {
    return std::vector<UINT8>(Bytes.begin() + std::ptrdiff_t(Lba * 512),
                              Bytes.begin() + std::ptrdiff_t((Lba + Count) * 512));
  }
  // Reads the file again, so writes made through Path show here but not in Bytes.
  std::vector<UINT8> OnDisk() const {
    std::ifstream File(Path, std::ios::binary);
    return std::vector<UINT8>(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
  }
};
