// The proxy settings manager over the core's own configuration store on the
// test cluster: what a save stores, caches and applies to the process, the
// key that encrypts the password and the bypass list, and downloads of the
// engine through a loopback proxy of the test.

#include "loopbackproxy.h"

#include "../config/coreconfigcallers.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/atomicfile.h"
#include "core/config/coreconfigpaths.h"
#include "core/download/basedownloader.h"
#include "core/proxy/proxyblocks.h"
#include "core/proxy/proxymanager.h"
#include "../coreblockrun.h"
#include "rest/dataencrypter.h"
#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"
#include "support/testhttpserver.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include <QtNetwork/QSslConfiguration>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tesk::core {

class ProxyManagerTestAccess
{
public:
    static QVariantMap cached(const ProxyManager& manager) { return manager.m_cache.getCacheConfig(); }
    static bool store(ProxyManager& manager, const QString& keyText, const QVariantMap& config)
    {
        return manager._setProxyConfig(keyText, config, QStringLiteral("ann"));
    }
};

class TestProxyBlockTestAccess
{
public:
    static void setWait(int milliseconds) { TestProxyBlock::s_waitMilliseconds = milliseconds; }
};

} // namespace tesk::core

namespace proxymanager_it {

using proxytest::appliedProxy;
using tesk::core::PROXY_CONFIG_PATH;
using tesk::core::ProxyManager;
using tesk::core::ProxyManagerTestAccess;

QVariantMap json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).toVariant().toMap();
}

const QVariantMap FULL{{"enabled", true},     {"server", "proxy.test"}, {"port", "3128"},
                       {"username", "ann"},   {"password", "pw-secret"}, {"exclusion", "*.internal;10.0.0.0/8"}};

class ProxyManagerIT : public testsupport::DbpgSuite<ProxyManagerIT>
{
public:
    static constexpr const char* database = "proxymanager_it";
    static constexpr const char* instance = "proxy-manager";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        ASSERT_TRUE(dataDirectory.isValid());
        ASSERT_EQ(core.start(manager, setup, services), QString());
        core.store().deleteSecret(PROXY_CONFIG_PATH);
    }

    void TearDown() override { core.store().deleteSecret(PROXY_CONFIG_PATH); }

    // A manager as the core starts it: registered as a listener, then init().
    std::unique_ptr<ProxyManager> startManager()
    {
        auto made = std::make_unique<ProxyManager>(dataDirectory.path(), PROXY_CONFIG_PATH, &core.store());
        core.store().addListener(made.get());
        made->init();
        return made;
    }

    QVariantMap stored() { return core.store().getConfiguration(PROXY_CONFIG_PATH); }
    QString secret() { return core.store().getSecret(PROXY_CONFIG_PATH); }

    // Declared first so that it ends last, after every manager.
    proxytest::ScopedNoApplicationProxy noProxyAfterwards;
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core;
    QTemporaryDir dataDirectory;
};

struct SaveRow
{
    const char* config;
    QString error;
};

// Each row is checked by the rules as given and saved by a manager with
// nothing cached, so the save merges nothing in: a refused row stores
// nothing and makes no key.
TEST_F(ProxyManagerIT, ASaveStoresOnlyWhatEveryRuleAccepts)
{
    const QString badPort = QStringLiteral("Invalid port field");
    const SaveRow rows[] = {
        {R"({"enabled": true, "server": "p", "port": "0"})", {}},
        {R"({"enabled": true, "server": "p", "port": "0080"})", {}},
        {R"({"enabled": true, "server": "p", "port": "65535"})", {}},
        {R"({"enabled": true, "server": "p", "port": 8080})", {}},
        {R"({"enabled": true, "server": "p", "port": "65536", "password": "x"})", badPort},
        {R"({"enabled": true, "server": "p", "port": "00080", "password": "x"})", badPort},
        {R"({"enabled": true, "server": "p", "port": "-1", "password": "x"})", badPort},
        {R"({"enabled": true, "server": "p", "port": "80.5", "password": "x"})", badPort},
        {R"({"enabled": true, "server": "p", "port": "", "password": "x"})", badPort},
        {R"({"enabled": true, "server": "a b", "port": "80", "password": "x"})", QStringLiteral("Invalid server field")},
        {R"({"enabled": true, "server": "p", "password": "x"})", QStringLiteral("Missing port field")},
        {R"({"server": "p", "port": "80", "password": "x"})", QStringLiteral("Missing enabled field")},
        {R"({"enabled": false, "password": "x"})", {}},
        {R"({"enabled": "0", "server": "a b"})", {}},
        {R"({"enabled": "FALSE", "server": "a b"})", {}},
        {R"({"enabled": "yes", "server": "a b", "port": "80", "password": "x"})", QStringLiteral("Invalid server field")},
    };
    ProxyManager proxies(dataDirectory.path(), PROXY_CONFIG_PATH, &core.store());
    for (const SaveRow& row : rows) {
        SCOPED_TRACE(row.config);
        const QVariantMap config = json(row.config);
        QString error;
        EXPECT_EQ(ProxyManager::validateProxyConfig(error, config, false), row.error.isEmpty());
        EXPECT_EQ(error, row.error);

        const QVariantMap before = stored();
        const QString keyBefore = secret();
        EXPECT_EQ(proxies.setProxyConfig(config, QStringLiteral("ann")), row.error.isEmpty());
        if (row.error.isEmpty()) {
            EXPECT_EQ(stored().value("enabled"), config.value("enabled"));
            EXPECT_EQ(stored().value("port"), config.value("port"));
        } else {
            EXPECT_EQ(stored(), before);
            EXPECT_EQ(secret(), keyBefore);
        }
        EXPECT_FALSE(QFile::exists(dataDirectory.filePath(QStringLiteral("proxy.key"))));
    }
}

TEST_F(ProxyManagerIT, ASaveMergesIntoTheCachedSettingsAndIsAppliedWhenItReturns)
{
    auto proxies = startManager();
    testsupport::LogCapture capture;
    ASSERT_TRUE(proxies->setProxyConfig(FULL, QStringLiteral("ann")));
    EXPECT_EQ(capture.countId(4092), 1);
    ASSERT_TRUE(proxies->setProxyConfig({{"server", "other.test"}, {"unknown", 1}}, QString()));

    QVariantMap shown = FULL;
    shown.remove("password");
    shown.insert("server", "other.test");
    EXPECT_EQ(proxies->getProxyConfig(), shown);
    EXPECT_EQ(ProxyManagerTestAccess::cached(*proxies).value("password"), QVariant("pw-secret"));
    EXPECT_FALSE(stored().contains("unknown"));
    QNetworkProxy applied = appliedProxy();
    EXPECT_EQ(applied.type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(applied.hostName(), QStringLiteral("other.test"));
    EXPECT_EQ(applied.port(), 3128);
    EXPECT_EQ(applied.user(), QStringLiteral("ann"));
    EXPECT_EQ(applied.password(), QStringLiteral("pw-secret"));
    EXPECT_EQ(appliedProxy(QStringLiteral("http://db.internal/")).type(), QNetworkProxy::NoProxy);
    EXPECT_EQ(appliedProxy(QStringLiteral("http://10.1.2.3/")).type(), QNetworkProxy::NoProxy);

    ASSERT_TRUE(proxies->setProxyConfig({{"password", ""}}, QString()));
    EXPECT_FALSE(stored().contains("password"));
    EXPECT_EQ(appliedProxy().password(), QString());
    EXPECT_EQ(appliedProxy(QStringLiteral("http://db.internal/")).type(), QNetworkProxy::NoProxy);

    ASSERT_TRUE(proxies->setProxyConfig({{"enabled", false}}, QString()));
    EXPECT_EQ(appliedProxy().type(), QNetworkProxy::NoProxy);
    EXPECT_EQ(capture.countId(4090), 1);
    EXPECT_EQ(testsupport::linesGivingAway(capture.sync(), {QStringLiteral("pw-secret")}), QList<QString>());
}

TEST_F(ProxyManagerIT, EverySaveWithSecretsMakesANewKeyAndOthersKeepIt)
{
    auto proxies = startManager();
    ASSERT_TRUE(proxies->setProxyConfig(FULL, QString()));
    const QString firstKey = secret();
    const QString firstCipher = stored().value("password").toString();
    EXPECT_EQ(firstKey.size(), 32);
    EXPECT_EQ(QByteArray::fromBase64(firstKey.toLatin1()).size(), 24);
    tesk::rest::DataEncrypter encrypter;
    encrypter.setKey(firstKey);
    EXPECT_EQ(encrypter.decrypt(QByteArray::fromBase64(firstCipher.toLatin1())), QStringLiteral("pw-secret"));
    EXPECT_EQ(encrypter.decrypt(QByteArray::fromBase64(stored().value("exclusion").toByteArray())),
              FULL.value("exclusion").toString());

    ASSERT_TRUE(proxies->setProxyConfig({{"port", 8080}}, QString()));
    EXPECT_NE(secret(), firstKey);
    EXPECT_NE(stored().value("password").toString(), firstCipher);
    EXPECT_EQ(ProxyManagerTestAccess::cached(*proxies).value("password"), QVariant("pw-secret"));

    ASSERT_TRUE(proxies->setProxyConfig({{"password", ""}, {"exclusion", ""}}, QString()));
    const QString lastKey = secret();
    ASSERT_TRUE(proxies->setProxyConfig({{"server", "third.test"}}, QString()));
    EXPECT_EQ(secret(), lastKey);
    EXPECT_FALSE(QFile::exists(dataDirectory.filePath(QStringLiteral("proxy.key"))));
}

TEST_F(ProxyManagerIT, OtherPathsAndRefusedSettingsChangeNothing)
{
    auto proxies = startManager();
    ASSERT_TRUE(proxies->setProxyConfig(FULL, QString()));
    const QString key = secret();
    const QVariantMap cache = ProxyManagerTestAccess::cached(*proxies);

    proxies->notify(QStringLiteral("/admin/config/other"), {{"enabled", false}});
    EXPECT_EQ(ProxyManagerTestAccess::cached(*proxies), cache);
    EXPECT_EQ(appliedProxy().hostName(), QStringLiteral("proxy.test"));

    // Past the manager's own check: the store's validator refuses, and the
    // key stored for it is taken back.
    EXPECT_FALSE(ProxyManagerTestAccess::store(*proxies, QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
                                               {{"enabled", true}, {"server", "a b"}, {"port", 1}}));
    EXPECT_EQ(secret(), key);
    EXPECT_EQ(ProxyManagerTestAccess::cached(*proxies), cache);
    EXPECT_EQ(appliedProxy().hostName(), QStringLiteral("proxy.test"));
    EXPECT_EQ(appliedProxy().password(), QStringLiteral("pw-secret"));
}

TEST_F(ProxyManagerIT, ARefusalWithoutAnEarlierKeyLeavesNoKey)
{
    auto proxies = startManager();
    EXPECT_FALSE(ProxyManagerTestAccess::store(*proxies, QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
                                               {{"enabled", true}}));
    EXPECT_EQ(secret(), QString());
}

// "enabled" as text, as applying reads it.
TEST_F(ProxyManagerIT, EnabledTextsAreFalseOnlyWhenEmptyZeroOrFalse)
{
    auto proxies = startManager();
    const std::pair<const char*, bool> rows[] = {
        {"", false}, {"0", false}, {"FALSE", false}, {"false", false}, {"1", true}, {"yes", true}, {"no", true}};
    for (const auto& [text, enabled] : rows) {
        SCOPED_TRACE(text);
        proxies->notify(PROXY_CONFIG_PATH, {{"enabled", text}, {"server", "proxy.test"}, {"port", "1"}});
        EXPECT_EQ(appliedProxy().type(), enabled ? QNetworkProxy::HttpProxy : QNetworkProxy::NoProxy);
    }
}

// Cipher text must never stand in for the password or the bypass list.
TEST_F(ProxyManagerIT, AKeyFileFoundAtStartIsMovedIntoTheSecretsAndTheSettingsApplyAgain)
{
    const QByteArray key("abcdefghijklmnopqrstuvwx");
    tesk::rest::DataEncrypter encrypter;
    encrypter.init(key);
    QVariantMap encrypted = FULL;
    encrypted.insert("password", QString::fromLatin1(encrypter.encrypt(QStringLiteral("pw-secret")).toBase64()));
    encrypted.insert("exclusion", QString::fromLatin1(encrypter.encrypt(QStringLiteral("*.internal")).toBase64()));
    QString error;
    ASSERT_TRUE(core.store().setConfiguration(PROXY_CONFIG_PATH, encrypted, QString(), error)) << error.toStdString();
    const QString keyFile = dataDirectory.filePath(QStringLiteral("proxy.key"));
    ASSERT_TRUE(tesk::writeFileAtomically(keyFile, key, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    testsupport::LogCapture capture;
    ProxyManager proxies(dataDirectory.path(), PROXY_CONFIG_PATH, &core.store());
    core.store().addListener(&proxies);
    EXPECT_EQ(capture.linesWithId(4765).size(), 1);
    EXPECT_FALSE(ProxyManagerTestAccess::cached(proxies).contains("password"));
    EXPECT_FALSE(ProxyManagerTestAccess::cached(proxies).contains("exclusion"));
    EXPECT_EQ(appliedProxy().type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(appliedProxy().password(), QString());
    EXPECT_EQ(appliedProxy(QStringLiteral("http://db.internal/")).type(), QNetworkProxy::HttpProxy);

    proxies.init();
    EXPECT_FALSE(QFile::exists(keyFile));
    EXPECT_EQ(secret(), QString::fromLatin1(key.toBase64()));
    EXPECT_EQ(ProxyManagerTestAccess::cached(proxies).value("password"), QVariant("pw-secret"));
    EXPECT_EQ(proxies.getProxyConfig().value("exclusion"), QVariant("*.internal"));
    EXPECT_EQ(appliedProxy().password(), QStringLiteral("pw-secret"));
    EXPECT_EQ(appliedProxy(QStringLiteral("http://db.internal/")).type(), QNetworkProxy::NoProxy);
}

// A caller on another thread waits for the manager's thread, which stores
// and applies before the call returns.
TEST_F(ProxyManagerIT, ASaveFromAnotherThreadIsAppliedWhenItReturnsAndFailsAfterDeinit)
{
    auto proxies = startManager();
    std::atomic<bool> done{false};
    bool saved = false;
    QNetworkProxy seen;
    QVariantMap shown;
    std::thread caller([&] {
        saved = proxies->setProxyConfig(FULL, QStringLiteral("ann"));
        seen = appliedProxy();
        shown = proxies->getProxyConfig();
        done = true;
    });
    EXPECT_TRUE(testsupport::spinUntil([&] { return done.load(); }, 30000));
    caller.join();
    EXPECT_TRUE(saved);
    EXPECT_EQ(seen.hostName(), QStringLiteral("proxy.test"));
    EXPECT_EQ(shown.value("server"), QVariant("proxy.test"));

    proxies->deinit();
    done = false;
    std::thread late([&] {
        saved = proxies->setProxyConfig({{"server", "late.test"}}, QString());
        done = true;
    });
    EXPECT_TRUE(testsupport::spinUntil([&] { return done.load(); }, 30000));
    late.join();
    EXPECT_FALSE(saved);
    EXPECT_EQ(stored().value("server"), QVariant("proxy.test"));
}

// The engine's downloads follow the applied settings. The process never
// sends loopback addresses through a proxy, so the origin is named by a host
// only the proxy knows: a direct attempt cannot reach it.
TEST_F(ProxyManagerIT, DownloadsGoThroughTheProxyOnlyWhenEnabledAndNotBypassed)
{
    testsupport::TestHttpServer origin(
        [](const testsupport::TestRequest&) { return testsupport::httpResponse(200, "content"); });
    proxytest::LoopbackProxy proxy(origin.port());
    auto proxies = startManager();
    // Named by the administrator's allow list: only the proxy resolves it.
    tesk::OutboundPolicy outbound;
    outbound.setAllowList(tesk::OutboundUse::Download, {QStringLiteral("origin.test")});
    tesk::core::BaseDownloader engine;
    engine.setOutboundPolicy(&outbound);
    engine.start();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QUrl url(QStringLiteral("http://origin.test:%1/file").arg(origin.port()));

    struct Case
    {
        const char* name;
        QVariantMap settings;
        bool proxied;
    };
    const Case cases[] = {
        {"enabled", {{"enabled", true}, {"server", "127.0.0.1"}, {"port", proxy.port()}}, true},
        {"disabled", {{"enabled", false}}, false},
        {"bypassed", {{"enabled", true}, {"exclusion", "*.test"}}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture capture;
        ASSERT_TRUE(proxies->setProxyConfig(c.settings, QString()));
        EXPECT_EQ(capture.countId(c.settings.value("enabled").toBool() ? 4092 : 4090), 1);
        const qsizetype before = proxy.requestLines().size();
        QFile file(folder.filePath(QString::number(n++)));
        tesk::core::BaseDownloadOptions options;
        options.verb = "GET";
        std::unique_ptr<tesk::core::BaseDownloadResource> resource(
            engine.download(url, &file, options, QStringLiteral("data-%1").arg(n)));
        ASSERT_TRUE(resource);
        ASSERT_TRUE(testsupport::spinUntil([&] { return resource->isFinished(); }, 30000));
        file.close();
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), c.proxied ? QByteArray("content") : QByteArray());
        const QList<QByteArray> lines = proxy.requestLines().mid(before);
        if (c.proxied)
            EXPECT_EQ(lines, QList<QByteArray>{"GET " + url.toEncoded() + " HTTP/1.1"});
        else
            EXPECT_EQ(lines, QList<QByteArray>());
    }
}

class ProxyBlocksIT : public ProxyManagerIT
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ProxyManagerIT::SetUp());
        proxies = startManager();
        services.add(proxies.get());
        context.m_services = &services;
    }

    void TearDown() override
    {
        tesk::core::TestProxyBlockTestAccess::setWait(60000);
        ProxyManagerIT::TearDown();
    }

    bool run(const char* type, const QVariantMap& options) { return coretest::startBlock(type, options, context); }
    QVariant variable(const char* name) const { return context.m_variables.value(name); }

    std::unique_ptr<ProxyManager> proxies;
    tesk::workflow::WorkflowContext context;
};

TEST_F(ProxyBlocksIT, GetAndSetProxyShowNoPasswordAndMergeIntoTheSettings)
{
    context.m_variables.insert("body", FULL);
    ASSERT_TRUE(run("SetProxy", {{"input", "&body"}, {"user", "ann"}, {"errorOutput", "error"}}));
    ASSERT_TRUE(run("GetProxy", {{"output", "shown"}}));
    QVariantMap shown = FULL;
    shown.remove("password");
    EXPECT_EQ(variable("shown"), QVariant(shown));

    // Without "password" it stays; without "user" the author is empty.
    ASSERT_TRUE(run("SetProxy", {{"input", QVariantMap{{"port", "8080"}}}, {"errorOutput", "error"}}));
    EXPECT_EQ(appliedProxy().password(), QStringLiteral("pw-secret"));
    EXPECT_EQ(appliedProxy().port(), 8080);
    ASSERT_TRUE(run("SetProxy", {{"input", QVariantMap{{"password", ""}}}, {"errorOutput", "error"}}));
    EXPECT_FALSE(stored().contains("password"));
    EXPECT_EQ(appliedProxy().password(), QString());
    EXPECT_FALSE(context.m_variables.contains("error"));

    const QVariantMap before = stored();
    EXPECT_FALSE(run("SetProxy", {{"input", QVariantMap{{"port", "65536"}}}, {"errorOutput", "error"}}));
    EXPECT_EQ(variable("error"), QVariant("Failed to set proxy configuration"));
    EXPECT_EQ(stored(), before);
}

TEST_F(ProxyBlocksIT, SetProxyMasksItsInputInTheOptionLog)
{
    tesk::core::TestProxyBlockTestAccess::setWait(5000);
    testsupport::LogCapture capture;
    context.m_variables.insert("body", FULL);
    ASSERT_TRUE(run("SetProxy", {{"input", "&body"}, {"errorOutput", "error"}}));
    // proxy.test does not resolve: the test fails, and says nothing of the password either.
    EXPECT_FALSE(run("TestProxy", {{"input", "&body"}, {"errorOutput", "error"}}));
    EXPECT_EQ(testsupport::linesGivingAway(capture.sync(), {QStringLiteral("pw-secret")}), QList<QString>());
}

TEST_F(ProxyBlocksIT, ValidateProxyAnswersTheRuleThatFails)
{
    struct Row
    {
        const char* input;
        bool set;
        QString error;
    };
    const Row rows[] = {
        {R"({"enabled": true, "server": "a b", "port": "x"})", true, {}},
        {R"({"server": "p", "port": "80"})", true, QStringLiteral("Missing enabled field")},
        {R"({"enabled": false})", false, {}},
        {R"({"enabled": true, "server": "p", "port": 65536})", false, QStringLiteral("Invalid port field")},
        {R"({"enabled": true, "server": "p", "port": "0080"})", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        context.m_variables.remove("error");
        context.m_variables.insert("body", json(row.input));
        EXPECT_EQ(run("ValidateProxy", {{"input", "&body"}, {"set", row.set}, {"errorOutput", "error"}}),
                  row.error.isEmpty());
        EXPECT_EQ(context.m_variables.value("error"), row.error.isEmpty() ? QVariant() : QVariant(row.error));
    }
    // A literal map is no reference.
    EXPECT_FALSE(run("ValidateProxy", {{"input", QVariantMap{{"enabled", false}}}, {"errorOutput", "error"}}));
}

class TestProxyIT : public ProxyBlocksIT
{
protected:
    static const testsupport::TestPki& pki()
    {
        static const testsupport::TestPki made = testsupport::makeTestPkiForHost(QStringLiteral("updates.invalid"));
        return made;
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ProxyBlocksIT::SetUp());
        ASSERT_TRUE(proxies->setProxyConfig(FULL, QString()));
        storedBefore = stored();
    }

    // The test changed neither the stored nor the applied settings.
    void expectSettingsKept()
    {
        EXPECT_EQ(stored(), storedBefore);
        EXPECT_EQ(appliedProxy().hostName(), QStringLiteral("proxy.test"));
    }

    QVariantMap storedBefore;
};

TEST_F(TestProxyIT, ADisabledProxyIsNotTried)
{
    testsupport::TestHttpServer origin([](const testsupport::TestRequest&) {
        return testsupport::httpResponse(200, "up");
    }, pki().server);
    proxytest::LoopbackProxy proxy(origin.port());
    for (const QVariantMap& input : {QVariantMap{{"server", "127.0.0.1"}, {"port", proxy.port()}},
                                     QVariantMap{{"enabled", false}, {"server", "127.0.0.1"}, {"port", proxy.port()}}}) {
        context.m_variables.insert("body", input);
        EXPECT_TRUE(run("TestProxy", {{"input", "&body"}, {"errorOutput", "error"}}));
    }
    EXPECT_EQ(proxy.requestLines(), QList<QByteArray>());
    EXPECT_FALSE(context.m_variables.contains("error"));
}

TEST_F(TestProxyIT, TheUpdateHostIsAskedThroughTheProxyAndOnlyA200Passes)
{
    testsupport::ScopedTrustedAuthority trusted(pki().authority.certificate);
    std::atomic<int> status{200};
    testsupport::TestHttpServer origin([&status](const testsupport::TestRequest& request) {
        return testsupport::httpResponse(request.path == "/status" ? status.load() : 500, "answer");
    }, pki().server);
    proxytest::LoopbackProxy proxy(origin.port());
    context.m_variables.insert("body", QVariantMap{{"enabled", true}, {"server", "127.0.0.1"}, {"port", proxy.port()}});

    EXPECT_TRUE(run("TestProxy", {{"input", "&body"}, {"errorOutput", "error"}}));
    EXPECT_EQ(proxy.requestLines(), QList<QByteArray>{"CONNECT updates.invalid:443 HTTP/1.1"});
    EXPECT_FALSE(context.m_variables.contains("error"));

    status = 404;
    testsupport::LogCapture capture;
    EXPECT_FALSE(run("TestProxy", {{"input", "&body"}, {"errorOutput", "error"}}));
    const QString error = variable("error").toString();
    EXPECT_TRUE(error.startsWith(QStringLiteral("Test connection failed. Error: "))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("Not Found"))) << error.toStdString();
    const QList<QString> lines = capture.linesWithId(4774);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[INFO"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("Test connection failed, Error='")))
        << lines.first().toStdString();
    expectSettingsKept();
}

TEST_F(TestProxyIT, AProxyThatNeverAnswersEndsAfterTheWait)
{
    tesk::core::TestProxyBlockTestAccess::setWait(500);
    proxytest::LoopbackProxy proxy(1, proxytest::LoopbackProxy::Mode::Silent);
    context.m_variables.insert("body", QVariantMap{{"enabled", true}, {"server", "127.0.0.1"}, {"port", proxy.port()}});
    EXPECT_FALSE(run("TestProxy", {{"input", "&body"}, {"errorOutput", "error"}}));
    EXPECT_EQ(variable("error"),
              QVariant("Test connection failed. Error: Taking too long time waiting for the response"));
    expectSettingsKept();
}

// The update host on the bypass list is asked directly, and it does not
// resolve.
TEST_F(TestProxyIT, AnExcludedUpdateHostBypassesTheProxy)
{
    proxytest::LoopbackProxy proxy(1);
    context.m_variables.insert("body", QVariantMap{{"enabled", true}, {"server", "127.0.0.1"}, {"port", proxy.port()},
                                                   {"exclusion", "*.invalid"}});
    EXPECT_FALSE(run("TestProxy", {{"input", "&body"}, {"errorOutput", "error"}}));
    EXPECT_EQ(variable("error"),
              QVariant("Test connection failed. Error: The remote host name was not found (invalid hostname)"));
    EXPECT_EQ(proxy.requestLines(), QList<QByteArray>());
    expectSettingsKept();
}

} // namespace proxymanager_it
