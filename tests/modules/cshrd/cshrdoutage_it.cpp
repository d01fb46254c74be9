#include "modules/cshrd/cshrdtestsupport.h"
#include "support/testservers.h"

#include <QtCore/QScopeGuard>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace cshrdoutage_it {

using namespace cshrdtest;
namespace rc = tesk::cshrd::rc;

// On a server of the suite's own, which the tests stop and start again; it
// runs again after each test.
class CshrdOutageIT : public testing::Test
{
protected:
    void SetUp() override
    {
        testsupport::RedisServers* servers = testsupport::redisServers();
        server = servers ? servers->restartable.get() : nullptr;
        ASSERT_NE(server, nullptr);
    }
    void TearDown() override
    {
        if (server && !testsupport::acceptsOnLoopback(server->port())) {
            QString log;
            EXPECT_TRUE(server->restart(log)) << log.toStdString();
        }
    }

    QVariantMap write(const QString& record) const
    {
        return cache.call(mid::SetFields, {{key::key(), record}, {key::value(), QVariantMap{{"a", 1}}}});
    }

    // How many of the writes that 16 threads make at once fail.
    int writeFromThreads(const QString& record) const
    {
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i) {
                    if (write(record).value(key::rc()).toInt() < 0)
                        ++failures;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        return failures.load();
    }

    testsupport::RedisTestServer* server = nullptr;
    CshrdClient cache;
};

TEST_F(CshrdOutageIT, AWrongPasswordFailsEachCallWithoutNamingIt)
{
    const QString wrong = QStringLiteral("wrong-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    struct Case
    {
        const char* name;
        QString password;
        const char* reason;
    };
    for (const Case& c : {Case{"wrong password", wrong, "WRONGPASS"}, Case{"no password", QString(), "NOAUTH"}}) {
        SCOPED_TRACE(c.name);
        QVariantMap setup = server->setup();
        setup.insert(tesk::cshrd::setting::password(), c.password);
        ASSERT_TRUE(cache.setUp(setup));
        const QVariantMap answer = write(cache.key("record"));
        EXPECT_EQ(answer.value(key::rc()).toInt(), rc::Failed);
        const QString error = answer.value(key::error()).toString();
        EXPECT_TRUE(error.startsWith("Method 1011 of the shared cache failed: ")) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
        EXPECT_FALSE(error.contains(wrong)) << error.toStdString();
        EXPECT_FALSE(error.contains(server->password())) << error.toStdString();
    }
    ASSERT_TRUE(cache.setUp(server->setup()));
    EXPECT_EQ(write(cache.key("record")).value(key::rc()).toInt(), rc::Ok);
}

TEST_F(CshrdOutageIT, AnUnreachableServerFailsTheCallsNotTheSetUpUntilItIsBack)
{
    server->stop();
    ASSERT_TRUE(cache.setUp(server->setup()));
    const QString expected = QStringLiteral("Method 1011 of the shared cache failed: could not connect to "
                                            "\"127.0.0.1:%1\": Connection refused")
                                 .arg(server->port());
    for (int call = 0; call < 2; ++call) {
        const QVariantMap answer = write(cache.key("record"));
        EXPECT_EQ(answer.value(key::rc()).toInt(), rc::Failed);
        EXPECT_EQ(answer.value(key::error()).toString(), expected);
    }

    QString log;
    ASSERT_TRUE(server->restart(log)) << log.toStdString();
    EXPECT_EQ(write(cache.key("record")).value(key::rc()).toInt(), rc::Ok);
}

TEST_F(CshrdOutageIT, AServerThatRestartsIsReachedAgainWithoutANewSetUp)
{
    ASSERT_TRUE(cache.setUp(server->setup()));
    // More threads than connections: every connection of the pool is in use
    // and pooled when the server goes.
    ASSERT_EQ(writeFromThreads(cache.key("warm")), 0);

    server->stop();
    const QVariantMap down = write(cache.key("record"));
    EXPECT_EQ(down.value(key::rc()).toInt(), rc::Failed);
    EXPECT_TRUE(down.value(key::error()).toString().startsWith("Method 1011 of the shared cache failed: "))
        << down.value(key::error()).toString().toStdString();

    QString log;
    ASSERT_TRUE(server->restart(log)) << log.toStdString();
    // Each call that finds a pooled connection broken with the server
    // replaces it within the call.
    EXPECT_EQ(writeFromThreads(cache.key("record")), 0);
    EXPECT_EQ(cache.results(mid::GetFields, {{key::key(), cache.key("record")}, {key::fields(), QVariantList{"a"}}}),
              QVariant(QVariantList{"1"}));
}

// Another process took the port while the server was away: the restart
// fails with the server's log instead of taking that listener for the
// server, and succeeds once the port is free again.
TEST_F(CshrdOutageIT, ARestartOnAPortTakenMeanwhileFailsUntilThePortIsFreeAgain)
{
    server->stop();
    {
        const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(other, 0);
        const auto closeOther = qScopeGuard([other] { ::close(other); });
        // The server's connections may still hold the port in TIME_WAIT.
        const int reuse = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server->port());
        ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
        ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(other, 16), 0);

        QString log;
        EXPECT_FALSE(server->restart(log));
        EXPECT_TRUE(log.contains(QStringLiteral("Address already in use"))) << log.toStdString();
    }
    QString log;
    ASSERT_TRUE(server->restart(log)) << log.toStdString();
    ASSERT_TRUE(cache.setUp(server->setup()));
    EXPECT_EQ(write(cache.key("record")).value(key::rc()).toInt(), rc::Ok);
}

} // namespace cshrdoutage_it
