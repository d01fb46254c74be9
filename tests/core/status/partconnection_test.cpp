// The outage lines of a part of a hub deployment: one when it is found
// away, one when it is back, whatever the checks in between found.

#include "core/status/partconnection.h"

#include "common/foundation/logtestsupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace partconnection_test {

using tesk::core::PartConnection;

constexpr int LOST = 9990;
constexpr int REGAINED = 9991;

PartConnection broker()
{
    return PartConnection(QStringLiteral("broker"), QStringLiteral("127.0.0.1:5672"), QStringLiteral("core.workflow"),
                          {LOST, REGAINED});
}

TEST(PartConnectionTest, AnOutageIsLoggedOnceWhenFoundAndOnceWhenItEnds)
{
    testsupport::LogCapture capture;
    PartConnection part = broker();
    EXPECT_FALSE(part.connected());
    // The module has not tried yet: nothing is known, nothing logged.
    part.record(false, QString());
    EXPECT_FALSE(part.connected());
    // Connected from the start is no outage that ended.
    part.record(true, QString());
    EXPECT_TRUE(part.connected());
    EXPECT_EQ(capture.countId(REGAINED), 0);

    part.record(false, QStringLiteral("ACCESS_REFUSED - Login was refused"));
    part.record(false, QStringLiteral("could not connect: connection refused"));
    part.record(false, QString());
    EXPECT_FALSE(part.connected());
    const QList<QString> lost = capture.linesWithId(LOST);
    ASSERT_EQ(lost.size(), 1);
    for (const char* text : {"ERROR", "core.workflow",
                             "Cannot use the broker at \"127.0.0.1:5672\": ACCESS_REFUSED - Login was refused"})
        EXPECT_TRUE(lost.first().contains(QLatin1String(text))) << text << " in " << lost.first().toStdString();

    part.record(true, QString());
    part.record(true, QString());
    const QList<QString> regained = capture.linesWithId(REGAINED);
    ASSERT_EQ(regained.size(), 1);
    EXPECT_TRUE(regained.first().contains(QLatin1String("The broker at \"127.0.0.1:5672\" is connected again")))
        << regained.first().toStdString();
    EXPECT_TRUE(part.connected());
}

TEST(PartConnectionTest, ManyThreadsFindingOneOutageLogItOnce)
{
    testsupport::LogCapture capture;
    PartConnection part = broker();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&part] {
            for (int j = 0; j < 100; ++j)
                part.record(false, QStringLiteral("gone"));
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(capture.countId(LOST), 1);
}

} // namespace partconnection_test
