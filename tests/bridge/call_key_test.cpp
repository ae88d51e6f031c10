// The call key: its length, its alphabet and that each launch draws its own.
#include "bridge/CallKey.h"
#include "support/BridgeHarness.h"

#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;

TEST(Dispatch, TheCallKeyIsTwentyZ85CharactersAndDiffersPerLaunch) {
    BridgeHarness a, b;
    EXPECT_EQ(a.bridge.call_key().size(), 20u);
    EXPECT_NE(a.bridge.call_key(), b.bridge.call_key());
    // The reference vector of the Z85 definition.
    const uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(hello, sizeof hello), "HelloWorld");
}
