// The webhook delivery settings as the configuration store hands them over.

#include "core/webhook/webhookretrylistener.h"

#include <gtest/gtest.h>

namespace webhookretrylistener_test {

using tesk::core::WebhookRetrylistener;

// Gathers the four values a listener gives out, so that a test compares them in one step with the
// row it expects. The tests feed a listener through notify() and look at it through read(), each
// with a listener of its own, so nothing carries over between them.
struct Settings
{
    // No test expects -1, so a field that the getters left unwritten shows up as a mismatch.
    int maxRetries = -1;
    int firstDelay = -1;
    int delayStep = -1;
    int transferTimeout = -1;

    bool operator==(const Settings& other) const
    {
        return maxRetries == other.maxRetries && firstDelay == other.firstDelay && delayStep == other.delayStep
            && transferTimeout == other.transferTimeout;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Settings. A failure then reads like 5/200/300/4000.
void PrintTo(const Settings& settings, std::ostream* os)
{
    *os << settings.maxRetries << '/' << settings.firstDelay << '/' << settings.delayStep << '/'
        << settings.transferTimeout;
}

// The three retry values come back through reference arguments and the time-out as a return value.
Settings read(WebhookRetrylistener& listener)
{
    Settings settings;
    listener.getRetrySetttings(settings.maxRetries, settings.firstDelay, settings.delayStep);
    settings.transferTimeout = listener.getTransferTimeout();
    return settings;
}

// Each value differs from its default (3, 1000, 1000, 0), so a notification taken or ignored by
// mistake shows in all four.
const QVariantMap STORED = {
    {"maxretrytime", 5}, {"delayduration", 200}, {"delayprogression", 300}, {"transfertimeout", 4000}};

TEST(WebhookRetrylistenerTest, FollowsTheWebhookPathAndStartsWithThreeRetriesAndNoTimeLimit)
{
    WebhookRetrylistener listener;
    EXPECT_EQ(listener.registerFor(), QList<QString>{QStringLiteral("/admin/config/webhook")});
    EXPECT_EQ(read(listener), (Settings{3, 1000, 1000, 0}));
}

TEST(WebhookRetrylistenerTest, OnlyTheExactPathChangesTheSettings)
{
    for (const char* key : {"/admin/config/Webhook", "/admin/config/webhook/", "/admin/config/webhoo",
                            "admin/config/webhook", "/admin/config/proxy", ""}) {
        // A new listener for each key keeps a key that got through from spoiling the rows after
        // it.
        WebhookRetrylistener listener;
        listener.notify(QString::fromLatin1(key), STORED);
        EXPECT_EQ(read(listener), (Settings{3, 1000, 1000, 0})) << key;
    }
}

TEST(WebhookRetrylistenerTest, EachNotificationReplacesAllFourValuesAndAMissingOrTextualOneReadsAsZero)
{
    const struct
    {
        const char* name;
        QVariantMap value;
        Settings expected;
    } rows[] = {
        {"all four", STORED, {5, 200, 300, 4000}},
        {"numbers as texts", {{"maxretrytime", "7"}, {"delayduration", "60"}, {"delayprogression", "0"},
                              {"transfertimeout", "1000"}}, {7, 60, 0, 1000}},
        {"no transfer time-out: no time limit",
         {{"maxretrytime", 5}, {"delayduration", 200}, {"delayprogression", 300}}, {5, 200, 300, 0}},
        {"no retry count: no retry", {{"delayduration", 200}, {"delayprogression", 300}, {"transfertimeout", 4000}},
         {0, 200, 300, 4000}},
        {"a word", {{"maxretrytime", "three"}, {"delayduration", 200}, {"delayprogression", 300},
                    {"transfertimeout", 4000}}, {0, 200, 300, 4000}},
        // The store's validator has checked the ranges; nothing is clamped here.
        {"out of range", {{"maxretrytime", 1000}, {"delayduration", 1}, {"delayprogression", -5},
                          {"transfertimeout", 10}}, {1000, 1, -5, 10}},
        {"empty", {}, {0, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        WebhookRetrylistener listener;
        // STORED goes in first so that a missing value is seen to be replaced: without a retry
        // count the result is 0, neither the 5 stored before nor the default 3.
        listener.notify(QStringLiteral("/admin/config/webhook"), STORED);
        listener.notify(QStringLiteral("/admin/config/webhook"), row.value);
        EXPECT_EQ(read(listener), row.expected) << row.name;
    }
}

} // namespace webhookretrylistener_test
