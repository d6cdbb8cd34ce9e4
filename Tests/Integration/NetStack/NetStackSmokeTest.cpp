// The network services bind over Petrel on a connected controller.
#include "PetrelFixture.h"

#include <gtest/gtest.h>

class NetStackSmokeTest : public PetrelFixture {};

TEST_F(NetStackSmokeTest, PetrelComesUpWithTheServicesInstalled) {
  BringUpConfigured();
  EXPECT_NE(Ip4Binding(Nic), nullptr);
}
