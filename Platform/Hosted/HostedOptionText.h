// Reading the comma-separated option values of uefi-host (--nic, --usb-disk, ...).
#pragma once
#include <string>
#include <vector>

// The fields of Text between commas, empty ones included: never fewer than one.
inline std::vector<std::string> HostedSplitOptionFields(const std::string &Text) {
  std::vector<std::string> Fields;
  size_t Start = 0;
  for (;;) {
    size_t Comma = Text.find(',', Start);
    Fields.push_back(Text.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start));
    if (Comma == std::string::npos) {
      return Fields;
    }
    Start = Comma + 1;
  }
}
