/*
 * Tests ExtensionManager with small fake modules that are loaded from a folder as real ones would
 * be. The constructor loads the modules, init sets them up and keeps their answers as
 * configurations, invoke and book pass messages to them by name, and deinit tears them down. Some
 * fakes lack one function, to provoke a particular failure. The others answer special message ids
 * from 9000 on, used to script answers, read counters and raise events.
 */
#include "common/extension/extensionmanager.h"

#include "common/foundation/exception.h"

#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace extensionmanager_test {

using tesk::Extension::ExtensionManager;
using testsupport::thrownMessage;

namespace {

const QString fakeFolder = QStringLiteral(FAKE_MODULE_DIR);

// Builds the envelope the manager expects. It looks at "module" to find the receiver; the id and
// the input are for the module itself.
QVariantMap message(const QString& module, int mid, const QVariantMap& input = {})
{
    return {{QStringLiteral("module"), module}, {QStringLiteral("mid"), mid}, {QStringLiteral("input"), input}};
}

// How many times the module's set-up ran in this process.
int setupCount(const ExtensionManager& manager, const QString& module)
{
    // The counter belongs to the process and not to the manager, so tests that ran earlier may
    // have raised it. Callers take a value first and compare the difference.
    QVariantMap answer;
    manager.invoke(message(module, 9001), answer);
    return answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("setup_count")).toInt();
}

// The payload is a plain member, so it may be read only once the event has been delivered. The
// tests do so after the call that fires it has returned.
struct EventRecord
{
    std::atomic<int> count{0};
    std::atomic<bool> onOtherThread{false};
    std::thread::id testThread = std::this_thread::get_id();
    QVariant payload;
};

// A plain function, as the manager takes a function pointer; the record to fill comes in through
// the context pointer given at booking. That record must outlive the booking.
void recordEvent(QVariantMap* event, void* context)
{
    auto* record = static_cast<EventRecord*>(context);
    record->payload = event->value(QStringLiteral("payload"));
    record->onOtherThread = std::this_thread::get_id() != record->testThread;
    ++record->count;
}

} // namespace

TEST(ExtensionManagerTest, LoadFailureNamesTheModuleAndTheReason)
{
    const QString text = thrownMessage([] { ExtensionManager({QStringLiteral("absent")}, fakeFolder); }, 0);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Failed to load extension 'absent'. Reason: "))) << text.toStdString();
    // The reason comes from the system's loader and differs between platforms, so the test asks
    // only that there is one.
    EXPECT_GT(text.size(), QStringLiteral("Failed to load extension 'absent'. Reason: ").size());
}

TEST(ExtensionManagerTest, SelectionMapLoadsTheAlwaysLoadedModulesFirst)
{
    // Modules load in the order of the list, and the first failure ends the constructor. The name
    // in the message therefore shows that "ekm" stands first even when the selection is empty.
    const QString text = thrownMessage([] { ExtensionManager(QVariantMap(), fakeFolder); }, 0);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Failed to load extension 'ekm'."))) << text.toStdString();
}

TEST(ExtensionManagerTest, SetupFailures)
{
    const struct
    {
        QList<QString> modules;
        QVariantMap setup;
        const char* message;
    } cases[] = {
        {{"nosetup"}, {}, "Failed to resolve 'setup' method of extension 'nosetup'"},
        {{"nofree"}, {}, "Failed to resolve 'free' method of extension 'nofree'"},
        {{"dbpg"},
         {{"dbpg", QVariantMap{{"fail_rc", -5}, {"error", "no server"}}}},
         "Extension setting up failed: extension: 'dbpg', rc: '-5', error: 'no server'"},
    };
    for (const auto& c : cases) {
        // Built outside thrownMessage on purpose: a module without "setup" or "free" still loads,
        // and the lack shows only in init.
        ExtensionManager manager(c.modules, fakeFolder);
        EXPECT_EQ(thrownMessage([&] { manager.init(c.setup); }, 0), QString::fromLatin1(c.message));
    }
}

TEST(ExtensionManagerTest, FailedSetupLeavesLaterModulesUnset)
{
    ExtensionManager manager({QStringLiteral("alpha"), QStringLiteral("dbpg"), QStringLiteral("zeta")}, fakeFolder);
    // Asked before init, which also shows that a module answers messages without having been set
    // up by this manager.
    const int zetaBefore = setupCount(manager, QStringLiteral("zeta"));
    EXPECT_NE(thrownMessage([&] {
                  manager.init({{QStringLiteral("dbpg"), QVariantMap{{QStringLiteral("fail_rc"), -2}}}});
              }),
              QStringLiteral("no exception"));
    // Set-up runs module by module and is not rolled back. "alpha" was done before the failure and
    // keeps its configuration, "dbpg" failed and has none, and "zeta" was never reached, so its
    // counter has not moved.
    EXPECT_TRUE(manager.config(QStringLiteral("alpha")).isValid());
    EXPECT_FALSE(manager.config(QStringLiteral("dbpg")).isValid());
    EXPECT_FALSE(manager.config(QStringLiteral("zeta")).isValid());
    EXPECT_EQ(setupCount(manager, QStringLiteral("zeta")), zetaBefore);
}

TEST(ExtensionManagerTest, SetupAnswerIsKeptWithoutRcAndModule)
{
    ExtensionManager manager({QStringLiteral("dbpg"), QStringLiteral("alpha"), QStringLiteral("mu")}, fakeFolder);
    // Covers three irregular entries: "alpha" is loaded but has no settings, "mu" is told to give
    // no answer, and "unloaded" has settings but no module, which is ignored and not an error.
    manager.init({{QStringLiteral("dbpg"), QVariantMap{{QStringLiteral("instance_id"), 3}}},
                  {QStringLiteral("mu"), QVariantMap{{QStringLiteral("silent"), true}}},
                  {QStringLiteral("unloaded"), QVariantMap{{QStringLiteral("x"), 1}}}});
    // What is kept is the module's answer to the set-up, without the "rc" and "module" keys, so it
    // equals the settings here because the fake reports them back.
    EXPECT_EQ(manager.config(QStringLiteral("dbpg")), QVariant(QVariantMap{{QStringLiteral("instance_id"), 3}}));
    // No entry: set up with an empty map, which the module reports back.
    EXPECT_EQ(manager.config(QStringLiteral("alpha")), QVariant(QVariantMap()));
    // Without an answer there is no configuration, which differs from the valid but empty one of
    // "alpha".
    EXPECT_FALSE(manager.config(QStringLiteral("mu")).isValid());
    EXPECT_FALSE(manager.config(QStringLiteral("unloaded")).isValid());
}

TEST(ExtensionManagerTest, SameModuleTwiceIsSetUpTwice)
{
    ExtensionManager manager({QStringLiteral("zeta"), QStringLiteral("zeta")}, fakeFolder);
    const int before = setupCount(manager, QStringLiteral("zeta"));
    manager.init({});
    // Duplicates in the list are not merged: both entries are set up, each raising the counter by
    // one.
    EXPECT_EQ(setupCount(manager, QStringLiteral("zeta")), before + 2);
}

TEST(ExtensionManagerTest, SendFailures)
{
    ExtensionManager manager({QStringLiteral("noinvoke"), QStringLiteral("nobook"), QStringLiteral("nounbook"),
                              QStringLiteral("nofree")},
                             fakeFolder);
    QVariantMap answer;
    // Removes the key altogether, so that a missing name and the empty name in the next case are
    // tested apart; both give the same message.
    QVariantMap noModule = message(QString(), 1010);
    noModule.remove(QStringLiteral("module"));
    // Names are matched with case, so "Nofree" is unknown while "nofree" is found. A module
    // without "free" is refused for invoke and book even though it has the function that was asked
    // for. Both forms of unbook, with and without a context, report the same text.
    const struct
    {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { manager.invoke(noModule, answer); }, "'module' key missed"},
        {[&] { manager.invoke(message(QString(), 1010), answer); }, "'module' key missed"},
        {[&] { manager.invoke(message(QStringLiteral("ghost"), 1010), answer); }, "Extension 'ghost' not found"},
        {[&] { manager.invoke(message(QStringLiteral("Nofree"), 1010), answer); }, "Extension 'Nofree' not found"},
        {[&] { manager.invoke(message(QStringLiteral("noinvoke"), 1010), answer); },
         "'invoke' method is missed from extension 'noinvoke'"},
        {[&] { manager.book(message(QStringLiteral("nobook"), 1011), &recordEvent, nullptr, answer); },
         "'book' method is missed from extension 'nobook'"},
        {[&] { manager.unbook(message(QStringLiteral("nounbook"), 1011), &recordEvent, answer); },
         "'unbook' method is missed from extension 'nounbook'"},
        {[&] { manager.unbook(message(QStringLiteral("nounbook"), 1011), &recordEvent, nullptr, answer); },
         "'unbook' method is missed from extension 'nounbook'"},
        {[&] { manager.invoke(message(QStringLiteral("nofree"), 1010), answer); },
         "'free' method is missed from extension 'nofree'"},
        {[&] { manager.book(message(QStringLiteral("nofree"), 1011), &recordEvent, nullptr, answer); },
         "'free' method is missed from extension 'nofree'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrownMessage(c.call, 0), QString::fromLatin1(c.message));
}

TEST(ExtensionManagerTest, AnswersReplaceTheCallersMapUnread)
{
    // Requests reach a module that was never set up all the same.
    ExtensionManager manager({QStringLiteral("alpha")}, fakeFolder);
    // A failing answer does not make the manager throw. It is handed on as it is, and reading "rc"
    // is left to the caller.
    const QVariantMap failing{{QStringLiteral("rc"), -12}, {QStringLiteral("error"), QStringLiteral("broken")}};
    QVariantMap answer{{QStringLiteral("stale"), 1}};
    manager.invoke(message(QStringLiteral("alpha"), 9000,
                           {{QStringLiteral("command"), QStringLiteral("fails")}, {QStringLiteral("answer"), failing}}),
                   answer);
    // The old "stale" entry is gone: the answer replaces the map and is not merged into it.
    EXPECT_EQ(answer, (QVariantMap{{QStringLiteral("rc"), 0}}));

    answer.insert(QStringLiteral("stale"), 1);
    manager.invoke(message(QStringLiteral("alpha"), 1010, {{QStringLiteral("command"), QStringLiteral("fails")}}),
                   answer);
    EXPECT_EQ(answer, failing);

    // For a command without a script the fake returns the request it received, which shows that
    // the message arrives whole, module name and id included.
    const QVariantMap request = message(QStringLiteral("alpha"), 77, {{QStringLiteral("command"), QStringLiteral("x")}});
    manager.invoke(request, answer);
    EXPECT_EQ(answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("echo")), QVariant(request));

    // A module that announces no answer leaves an empty one.
    manager.invoke(message(QStringLiteral("alpha"), 9003), answer);
    EXPECT_TRUE(answer.isEmpty());
}

TEST(ExtensionManagerTest, CallsFromManyThreadsAtOnceEachGetTheirOwnAnswer)
{
    ExtensionManager manager({QStringLiteral("alpha")}, fakeFolder);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is copied because the loop variable changes while the threads run. The
        // rest is captured by reference, which holds because the threads are joined before the
        // test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The command differs in every call: thread 3 sends 3000 to 3199, thread 4 starts
                // at 4000. An answer that went to the wrong caller therefore cannot match its
                // request.
                const QVariantMap request =
                    message(QStringLiteral("alpha"), 77, {{QStringLiteral("command"), QString::number(t * 1000 + i)}});
                QVariantMap answer;
                manager.invoke(request, answer);
                if (answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("echo")) != QVariant(request))
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST(ExtensionManagerTest, BookedEventsArriveOnTheModulesThreadUntilUnbooked)
{
    ExtensionManager manager({QStringLiteral("zeta")}, fakeFolder);
    EventRecord record;
    const QVariantMap subscription = message(QStringLiteral("zeta"), 1011, {{QStringLiteral("event"), QStringLiteral("changed")}});
    const QVariantMap fire = message(QStringLiteral("zeta"), 9002,
                                     {{QStringLiteral("event"), QStringLiteral("changed")},
                                      {QStringLiteral("payload"), QStringLiteral("row 7")}});
    QVariantMap answer;
    // The record's address goes in as the context and comes back to recordEvent with the event.
    manager.book(subscription, &recordEvent, &record, answer);
    EXPECT_EQ(answer.value(QStringLiteral("rc")).toInt(), 0);
    manager.invoke(fire, answer);
    EXPECT_EQ(record.count, 1);
    EXPECT_TRUE(record.onOtherThread);
    EXPECT_EQ(record.payload, QVariant(QStringLiteral("row 7")));

    // This form withdraws by callback without naming a context. The same event fired again must
    // leave the count at 1.
    manager.unbook(subscription, &recordEvent, answer);
    manager.invoke(fire, answer);
    EXPECT_EQ(record.count, 1);
}

TEST(ExtensionManagerTest, DeinitTearsDownInOrderOfNameAndSkipsModulesWithoutTeardown)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("teardown.log"));
    // Set before the modules are torn down, so that the fakes know where to write their names.
    qputenv("QUILLON_FAKE_TEARDOWN_LOG", log.toLocal8Bit());
    // Listed in reverse order of name, so that the order in the log cannot come from the order of
    // loading.
    ExtensionManager manager({QStringLiteral("zeta"), QStringLiteral("mu"), QStringLiteral("alpha")}, fakeFolder);
    manager.init({});
    manager.deinit();
    // Keeps the fakes in later tests from writing to a path in a directory that is removed when
    // this test ends.
    qunsetenv("QUILLON_FAKE_TEARDOWN_LOG");

    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // "mu" has no teardown function. It is passed over without an error and does not stop "zeta"
    // from being torn down after it.
    EXPECT_EQ(file.readAll(), QByteArray("alpha\nzeta\n"));
    // Configurations outlive the teardown.
    EXPECT_TRUE(manager.config(QStringLiteral("alpha")).isValid());
}

}  // namespace extensionmanager_test
