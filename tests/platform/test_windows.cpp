// The Windows platform layer, run under wine or on Windows.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tavro::platform {
namespace {

TEST(WindowsPlatform, Placeholder) {
    EXPECT_GE(usable_cpu_count(), 1u);
}

}  // namespace
}  // namespace tavro::platform
