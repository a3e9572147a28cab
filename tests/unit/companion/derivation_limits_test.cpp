#include <climits>

#include <gtest/gtest.h>

#include "derivation_limits.h"

namespace quorvane {
namespace {

// Of two counts over their limits, the costlier is the one named, however
// large: scrypt's cost, scaled to iterations, saturates rather than
// overflows.
TEST(DerivationLimits, TheCostlierOfTwoCountsOverTheLimitIsNamedWithoutOverflow)
{
    Iterations most{iteration_limit + 1, "MAC", false};
    note_foremost(most, Iterations{LLONG_MAX, "encrypted contents", true});
    EXPECT_STREQ(most.what, "encrypted contents");
    EXPECT_EQ(work_of(most), LLONG_MAX);
}

}  // namespace
}  // namespace quorvane
