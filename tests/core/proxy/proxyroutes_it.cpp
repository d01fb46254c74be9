// The proxy settings routes as a client meets them: Debian's nginx on
// loopback in front of the shipped definitions, the core's configuration
// store with the proxy manager on a thread of its own, and callers the user
// manager finds among the test's canned sessions.

#include "loopbackproxy.h"

#include "core/config/coreconfigcallers.h"
#include "core/shippedroutestestsupport.h"

#include "core/config/coreconfigpaths.h"
#include "core/proxy/proxymanager.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/qtprinters.h"
#include "support/testeventloopthread.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace proxyroutes_it {

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;
using tesk::core::PROXY_CONFIG_PATH;

// The update right is the one that counts here: SetUp gives this key read and write on it, READER
// read alone, and NEITHER both on scanlog but nothing on update, so its 403 answers show that
// rights elsewhere do not help.
const QString WRITER = QStringLiteral("a1");
const QString READER = QStringLiteral("b2");
const QString NEITHER = QStringLiteral("c3");

class ProxyRoutesIT : public testsupport::DbpgSuite<ProxyRoutesIT>
{
public:
    static constexpr const char* database = "proxyroutes_it";
    static constexpr const char* instance = "proxy-routes";

protected:
    void SetUp() override
    {
        // GTEST_SKIP leaves SetUp at once, yet googletest still runs TearDown, which therefore has
        // to cope with a manager that was never made.
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        ASSERT_TRUE(dataDirectory.isValid());
        ASSERT_EQ(core.start(manager, setup, services), QString());
        core.store().deleteSecret(PROXY_CONFIG_PATH);
        // The workflows wait for the manager's thread while the test waits for curl.
        thread.start();
        proxies = std::make_unique<tesk::core::ProxyManager>(dataDirectory.path(), PROXY_CONFIG_PATH, &core.store());
        // Only the thread an object lives in may move it away, and that is still the test's thread
        // here.
        proxies->moveToThread(&thread);
        // The blocking call returns once init has run, so the routes are not loaded around a
        // half-started manager. It would deadlock if the manager still lived in the calling
        // thread, and it needs a running event loop, hence the start and the move before it.
        QMetaObject::invokeMethod(
            proxies.get(),
            [this] {
                core.store().addListener(proxies.get());
                proxies->init();
            },
            Qt::BlockingQueuedConnection);
        // The registry gets a bare pointer while the unique_ptr stays the owner, and it must hold
        // the manager before the routes are loaded from it.
        services.add(proxies.get());
        core.callers.add(WRITER, QStringLiteral("admin"), {{"update", QStringList{"read", "write"}}});
        core.callers.add(READER, QStringLiteral("reader"), {{"update", QStringList{"read"}}});
        core.callers.add(NEITHER, QStringLiteral("scans"), {{"scanlog", QStringList{"read", "write"}}});
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override
    {
        // The serving ends first, while the manager the routes call still exists.
        EXPECT_TRUE(served.finish(HasFailure()));
        if (proxies) {
            // Only its own thread may hand it back.
            QThread* home = QThread::currentThread();
            // home is read outside the lambda because currentThread() inside it would name the
            // manager's own thread. Blocking makes sure the move is done before the reset destroys
            // the object in the test's thread.
            QMetaObject::invokeMethod(
                proxies.get(), [this, home] { proxies->moveToThread(home); }, Qt::BlockingQueuedConnection);
            proxies.reset();
        }
        core.store().deleteSecret(PROXY_CONFIG_PATH);
    }

    // Left to itself curl sends a body as a POST form, so both the method and the content type are
    // spelled out; --data-binary keeps the line breaks that the multi-line JSON below has.
    HttpReply send(const char* method, const QString& path, const QByteArray& body, const QString& key) const
    {
        return curl(CannedCallers::as(key)
                    + QStringList{QStringLiteral("-X"), QString::fromLatin1(method), QStringLiteral("-H"),
                                  QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                  QString::fromUtf8(body), served.url(path)});
    }

    HttpReply get(const QString& key) const { return curl(CannedCallers::as(key) + QStringList{served.url(PROXY_CONFIG_PATH)}); }

    // A body that is no JSON object gives an empty map, so a comparison fails on it instead of the
    // test crashing.
    static QVariantMap json(const HttpReply& reply) { return QJsonDocument::fromJson(reply.body).toVariant().toMap(); }

    // Declared first and so destroyed last, when the manager that sets the application's proxy is
    // gone.
    proxytest::ScopedNoApplicationProxy noProxyAfterwards;
    testsupport::TestEventLoopThread thread;
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core;
    QTemporaryDir dataDirectory;
    std::unique_ptr<tesk::core::ProxyManager> proxies;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(ProxyRoutesIT, SettingsAreCheckedStoredAndShownWithoutThePassword)
{
    HttpReply reply = send("PUT", PROXY_CONFIG_PATH,
                           R"({"enabled": true, "server": "proxy.test", "port": "65536", "password": "pw-secret"})",
                           WRITER);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json(reply), (QVariantMap{{"err", "Invalid port field"}}));

    reply = send("PUT", PROXY_CONFIG_PATH,
                 R"({"enabled": true, "server": "proxy.test", "port": "3128", "username": "ann",
                     "password": "pw-secret", "exclusion": "*.internal"})",
                 WRITER);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    // Checked right after the reply with no waiting: the new proxy is in force by the time the PUT
    // is answered.
    EXPECT_EQ(proxytest::appliedProxy().hostName(), QStringLiteral("proxy.test"));

    reply = get(READER);
    EXPECT_EQ(reply.status, 200);
    // Comparing the whole map also catches a password key with a masked or empty value, which the
    // search for the text below would miss.
    EXPECT_EQ(json(reply), (QVariantMap{{"enabled", true},
                                        {"server", "proxy.test"},
                                        {"port", "3128"},
                                        {"username", "ann"},
                                        {"exclusion", "*.internal"}}));
    EXPECT_FALSE(reply.body.contains("pw-secret"));

    // A body that is no object is the caller's fault, on both routes.
    for (const char* path : {"/admin/config/proxy", "/admin/config/proxy/test"}) {
        SCOPED_TRACE(path);
        reply = send(QByteArray(path).endsWith("test") ? "POST" : "PUT", QString::fromLatin1(path), "[1]", WRITER);
        EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    }
    // The refused bodies left the settings of the accepted PUT in the store.
    EXPECT_EQ(core.store().getConfiguration(PROXY_CONFIG_PATH).value("server"), QVariant("proxy.test"));
}

TEST_F(ProxyRoutesIT, ATestThroughADeadProxyAnswersItsFailure)
{
    // Nothing listens on the port a closed proxy leaves behind.
    const quint16 dead = testsupport::freeLoopbackTcpPort();
    const QByteArray body = R"({"enabled": true, "server": "127.0.0.1", "port": )" + QByteArray::number(dead) + "}";
    const HttpReply reply = send("POST", QStringLiteral("/admin/config/proxy/test"), body, WRITER);
    EXPECT_EQ(reply.status, 400);
    const QString error = json(reply).value("err").toString();
    EXPECT_TRUE(error.startsWith(QStringLiteral("Test connection failed. Error: "))) << error.toStdString();
    // The prefix alone would pass the check above; a longer text shows that a reason follows it.
    EXPECT_GT(error.size(), QStringLiteral("Test connection failed. Error: ").size());
    // The request said enabled, the store still says false: a test tries the settings it is sent
    // without keeping them.
    EXPECT_EQ(core.store().getConfiguration(PROXY_CONFIG_PATH).value("enabled"), QVariant(false));
}

TEST_F(ProxyRoutesIT, EachRouteNeedsItsUpdateRight)
{
    const QByteArray body = R"({"enabled": false})";
    struct Case
    {
        const char* method;
        const char* path;
        QString key;
        int status;
    };
    // An empty key expects 401, a caller without the right needed 403. A reader's GET has no row
    // because the first test covers its 200. With the proxy off, the writer's test answers 200
    // without a proxy to reach.
    const Case cases[] = {
        {"GET", "/admin/config/proxy", QString(), 401},
        {"PUT", "/admin/config/proxy", QString(), 401},
        {"POST", "/admin/config/proxy/test", QString(), 401},
        {"GET", "/admin/config/proxy", NEITHER, 403},
        {"PUT", "/admin/config/proxy", NEITHER, 403},
        {"POST", "/admin/config/proxy/test", NEITHER, 403},
        {"PUT", "/admin/config/proxy", READER, 403},
        {"POST", "/admin/config/proxy/test", READER, 403},
        {"POST", "/admin/config/proxy/test", WRITER, 200},
        {"PUT", "/admin/config/proxy", WRITER, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " as " + c.key.toStdString());
        const HttpReply reply = QByteArray(c.method) == "GET"
            ? get(c.key)
            : send(c.method, QString::fromLatin1(c.path), body, c.key);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
    }
}

} // namespace proxyroutes_it
