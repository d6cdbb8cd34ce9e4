// The setup browser in a real terminal: uefi-host with Petrel on a TAP device inside a network namespace of the
// test's own, run in a tmux session of the test's own and driven with tmux send-keys as a user types (setup, the
// menu, the IPv4 form, a static configuration, Save); the screen read with capture-pane. Then ifconfig and
// dmpstore show what was saved, and Linux pings the address. Only addresses inside the namespace are used.
#include "InteropNamespace.h"

#include <gtest/gtest.h>

namespace {

const std::string LINUX_IP = "192.168.217.1";
const std::string FIRMWARE_IP = "192.168.217.2";
const std::string GATEWAY_IP = "192.168.217.1";
const std::string DNS_IP = "192.168.217.53";
const std::string FIRMWARE_MAC = "02:46:57:00:AB:08";
const std::string VARIABLE = "5B446ED1-E30B-4FAA-871A-3654ECA36080:02465700AB08";
// How long one step may take before the test gives up on it.
constexpr int STEP_SECONDS = 20;

using namespace InteropTest;

// A tmux server and session of the test's own, gone with the record.
struct TERMINAL {
  std::string Socket; // the server's socket, a path of the test's own
  bool Started = false;

  ~TERMINAL() {
    if (Started) {
      Shell(Tmux("kill-server"));
      std::remove(Socket.c_str());
    }
  }
  std::string Tmux(const std::string &Arguments) const { return "tmux -S " + Socket + " " + Arguments; }

  // The session runs Command in an 80x25 window; the window stays with the exit status once it ends.
  bool Start(const std::string &Command) {
    Started = true;
    return Shell(Tmux("new-session -d -s setup -x 80 -y 25 \"" + Command +
                      "; echo uefi-host ended: \\$?; sleep 600\"")) == 0;
  }
  // Keys by tmux's names (Enter, Escape, Down, Space, ...).
  void Keys(const std::string &Names) const { Shell(Tmux("send-keys -t setup " + Names)); }
  // Text typed literally.
  void Type(const std::string &Text) const { Shell(Tmux("send-keys -t setup -l '" + Text + "'")); }
  std::string Screen() const {
    std::string Text;
    Shell(Tmux("capture-pane -p -t setup"), &Text);
    return Text;
  }
  // Everything since the start, scrolled-off lines too.
  std::string History() const {
    std::string Text;
    Shell(Tmux("capture-pane -p -S - -t setup"), &Text);
    return Text;
  }
  // Polls the screen until every one of Texts is on it; false after STEP_SECONDS.
  bool WaitFor(const std::vector<std::string> &Texts) const {
    for (int Step = 0; Step < STEP_SECONDS * 10; Step++) {
      std::string Now = Screen();
      bool All = true;
      for (const std::string &Text : Texts) {
        All = All && Now.find(Text) != std::string::npos;
      }
      if (All) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Polls until the last line written is an empty prompt.
  bool WaitForPrompt() const {
    for (int Step = 0; Step < STEP_SECONDS * 10; Step++) {
      std::string Now = Screen();
      while (!Now.empty() && (Now.back() == '\n' || Now.back() == ' ')) {
        Now.pop_back();
      }
      size_t Start = Now.rfind('\n');
      if (Now.substr(Start == std::string::npos ? 0 : Start + 1) == "Shell>") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST(SetupTerminalInteropTest, AUserConfiguresAStaticAddressInTheFormAndLinuxReachesIt) {
  if (std::string Missing = MissingForInterop(); !Missing.empty()) {
    GTEST_SKIP() << Missing;
  }
  if (Shell("tmux -V") != 0 || Shell("ping -V") != 0) {
    GTEST_SKIP() << "this interop test needs tmux and Linux's ping (iputils-ping)";
  }
  TAP_NAMESPACE Net;
  std::string Suffix = std::to_string(getpid());
  std::string Made = Net.Make("fwsetup" + Suffix, "fwst" + Suffix, LINUX_IP + "/24");
  ASSERT_EQ(Made, "");
  TERMINAL Terminal;
  Terminal.Socket = testing::TempDir() + "tmux-setup-" + Suffix;
  ASSERT_TRUE(Terminal.Start(Net.In(std::string(UEFI_HOST_PROGRAM) + " --nic tap:" + Net.Tap +
                                    ",mac=" + FIRMWARE_MAC + " --driver Petrel")));
  ASSERT_TRUE(Terminal.WaitForPrompt()) << Terminal.Screen();

  // The menu of form sets, then the form.
  Terminal.Type("setup");
  Terminal.Keys("Enter");
  ASSERT_TRUE(Terminal.WaitFor({"IPv4 Network Configuration", "Enter=Open"})) << Terminal.Screen();
  Terminal.Keys("Enter");
  ASSERT_TRUE(Terminal.WaitFor({"Configured", "[ ]", "Save Changes and Exit", "Space=Toggle"})) << Terminal.Screen();

  // Configured, DHCP left clear: the fields come.
  Terminal.Keys("Space");
  ASSERT_TRUE(Terminal.WaitFor({"Enable DHCP", "Local IP Address", "Local DNS Servers"})) << Terminal.Screen();
  Terminal.Keys("Down");
  struct FIELD {
    const char *Prompt;
    std::string Text;
  };
  for (const FIELD &Field : {FIELD{"Local IP Address", FIRMWARE_IP}, FIELD{"Local NetMask", "255.255.255.0"},
                             FIELD{"Local Gateway", GATEWAY_IP}, FIELD{"Local DNS Servers", DNS_IP}}) {
    SCOPED_TRACE(Field.Prompt);
    Terminal.Keys("Down Enter");
    ASSERT_TRUE(Terminal.WaitFor({"Enter=Accept"})) << Terminal.Screen();
    Terminal.Type(Field.Text);
    Terminal.Keys("Enter");
    ASSERT_TRUE(Terminal.WaitFor({"[" + Field.Text + "]", "Space=Toggle"})) << Terminal.Screen();
  }
  EXPECT_EQ(Terminal.Screen().find("Invalid"), std::string::npos) << Terminal.Screen();

  // Save: back on the menu, Esc leaves it for the prompt.
  Terminal.Keys("Down Enter");
  ASSERT_TRUE(Terminal.WaitFor({"Enter=Open"})) << Terminal.Screen();
  Terminal.Keys("Escape");
  ASSERT_TRUE(Terminal.WaitForPrompt()) << Terminal.Screen();

  Terminal.Type("ifconfig -l");
  Terminal.Keys("Enter");
  ASSERT_TRUE(Terminal.WaitFor({"policy          : static", "ipv4 address    : " + FIRMWARE_IP,
                                "subnet mask     : 255.255.255.0", "default gateway : " + GATEWAY_IP,
                                "dns servers     : " + DNS_IP}))
      << Terminal.Screen();
  Terminal.Type("dmpstore 02465700AB08");
  Terminal.Keys("Enter");
  ASSERT_TRUE(Terminal.WaitFor({"Variable NV+BS '" + VARIABLE + "'"})) << Terminal.Screen();
  // The record's data: the DNS server, the gateway and the manual address with its mask, network order.
  const std::string Stored = Terminal.Screen();
  for (const char *Bytes : {"C0 A8 D9 35", "C0 A8 D9 01", "C0 A8 D9 02", "FF FF FF 00"}) {
    EXPECT_NE(Stored.find(Bytes), std::string::npos) << Bytes << "\n" << Stored;
  }

  std::string Linux;
  EXPECT_EQ(Shell(Net.In("ping -c 3 -i 0.2 -W 2 " + FIRMWARE_IP), &Linux), 0) << Linux;
  EXPECT_NE(Linux.find("3 packets transmitted, 3 received"), std::string::npos) << Linux;

  Terminal.Type("exit");
  Terminal.Keys("Enter");
  EXPECT_TRUE(Terminal.WaitFor({"uefi-host ended: 0"})) << Terminal.History();
}

} // namespace
