#include "core/engines/enginekernelframe.h"

#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tesk::core::enginekernel::kernelTimeout;

TEST(EngineKernelTimeoutTest, MinutesBecomeWholeMinutesOfMillisecondsWithinTheKernelsRange)
{
    constexpr int most = std::numeric_limits<int>::max();
    const struct
    {
        QVariant minutes;
        int milliseconds;
    } cases[] = {
        {10, 600000},
        {2.9, 120000},
        {1.9, 60000},
        {1.5, 60000},
        {0.5, 0},
        {0, 0},
        {-0.5, 0},
        {-3, 0},
        {35791, 2147460000},
        // Just past what fits.
        {35792, most},
        {1e12, most},
        {std::numeric_limits<double>::infinity(), most},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::nan(""), 0},
        {QStringLiteral("soon"), 0},
        {QVariant(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kernelTimeout(c.minutes), c.milliseconds) << c.minutes.toString().toStdString();
}

} // namespace
