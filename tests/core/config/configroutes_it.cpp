// The settings routes "/admin/config/<section>" and "/admin/config/file/sync"
// as a client meets them: Debian's nginx on loopback in front of the shipped
// definitions, the core's own configuration store (its validators, defaults
// and roles) on the real database module, and callers the user manager finds
// among the test's canned sessions.

#include "core/config/coreconfigcallers.h"
#include "core/shippedroutestestsupport.h"

#include "common/foundation/globalasset.h"
#include "common/foundation/thread/ownerthreadcall.h"
#include "common/foundation/util/jsonutils.h"
#include "core/config/coreconfigpaths.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "rest/scansettings.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/testeventloopthread.h"
#include "users/sessionhandler.h"
#include "users/userfeature.h"
#include "users/userfeaturetestaccess.h"
#include "users/usermanager.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <iostream>

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

namespace {

// An administrator with every right the table names, a caller who may only
// look at the scan settings, and one who may change them but nothing else.
const QString ADMIN = QStringLiteral("a1");
const QString SCAN_READER = QStringLiteral("b2");
const QString SCAN_WRITER = QStringLiteral("c3");

const QString SCAN_PATH = QStringLiteral("/admin/config/scan");

// Parses the text and prints it again without white space, so that two bodies compare equal
// whatever their layout or key order. Text that is no JSON object or array gives an empty string
// and so fails against an expected body.
std::string compact(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).toJson(QJsonDocument::Compact).toStdString();
}

class ConfigRoutesIT : public testsupport::DbpgSuite<ConfigRoutesIT>
{
public:
    static constexpr const char* database = "configroutes_it";
    static constexpr const char* instance = "config-routes";

protected:
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        asset.setCoreMode(tesk::NORMAL);
        services.add<tesk::GlobalAsset>(&asset);
        ASSERT_EQ(core.start(manager, setup, services), QString());
        const QStringList readWrite{QStringLiteral("read"), QStringLiteral("write")};
        // Each right in this list gets read and write, so that a refusal to ADMIN comes from the
        // value or the path and not from a missing right.
        QVariantMap all;
        for (const char* right : {"retention", "update", "scan", "skip", "reporting", "webhook_auth", "users",
                                  "cert", "healthcheck", "maintain"})
            all.insert(QString::fromLatin1(right), readWrite);
        core.callers.add(ADMIN, QStringLiteral("admin"), all);
        core.callers.add(SCAN_READER, QStringLiteral("reader"), {{"scan", QStringList{QStringLiteral("read")}}});
        core.callers.add(SCAN_WRITER, QStringLiteral("writer"), {{"scan", readWrite}});

        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
    }

    HttpReply get(const QString& path, const QString& key) const
    {
        return curl(CannedCallers::as(key) + QStringList{served.url(path)});
    }

    // A PUT with the body as it is.
    HttpReply put(const QString& path, const QByteArray& body, const QString& key) const
    {
        // A data option alone would make curl send a POST, hence the explicit PUT. curl takes data
        // that begins with @ as the name of a file to read, so a body must not start with that
        // character.
        return curl(CannedCallers::as(key)
                    + QStringList{QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("-H"),
                                  QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                  QString::fromUtf8(body), served.url(path)});
    }

    HttpReply put(const QString& path, const QVariantMap& body, const QString& key) const
    {
        return put(path, tesk::mapToJson(body).toUtf8(), key);
    }

    QVariantMap stored(const QString& path) { return core.store().getConfiguration(path); }

    // Members are destroyed in reverse order: the server first, then the routes and the store in
    // core, and last the registry and the asset they were built on.
    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(ConfigRoutesIT, AnAdministratorReadsAndChangesTheScanSettingsAndARefusedValueChangesNothing)
{
    HttpReply reply = get(SCAN_PATH, ADMIN);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(compact(reply.body), compact(tesk::rest::scansetting::DEFAULT_SETTINGS.toUtf8()));

    reply = put(SCAN_PATH, QVariantMap{{tesk::rest::scansetting::MAX_QUEUE_PER_AGENT, 800}}, ADMIN);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(compact(reply.body), R"({"result":"Success"})");
    EXPECT_EQ(compact(get(SCAN_PATH, ADMIN).body), R"({"max_queue_per_agent":800})");

    // Each row must give 400 with its own text. 3 and 40001 miss the accepted range on either
    // side, the empty body counts as an object without the key, and the array and the string are
    // refused for their form, not for a key.
    const struct
    {
        const char* name;
        QByteArray body;
        const char* answer;
    } refused[] = {
        {"below the range", R"({"max_queue_per_agent": 3})", R"({"err":"Invalid value: max_queue_per_agent"})"},
        {"above the range", R"({"max_queue_per_agent": 40001})", R"({"err":"Invalid value: max_queue_per_agent"})"},
        {"an empty body reads as {}", "", R"({"err":"Missing key: max_queue_per_agent"})"},
        {"an array", "[1, 2]", R"({"err":"Invalid value type for option 'input'"})"},
        {"a string", R"("scan")", R"({"err":"Invalid JSON body"})"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        reply = put(SCAN_PATH, row.body, ADMIN);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(compact(reply.body), row.answer);
    }
    // The 800 from the accepted PUT is still there after five refusals, so a refused value neither
    // replaces nor clears the setting.
    EXPECT_EQ(stored(SCAN_PATH), (QVariantMap{{"max_queue_per_agent", 800}}));
}

// Each section is behind its own right: read to look, write to change.
TEST_F(ConfigRoutesIT, EachSectionAsksForItsRight)
{
    // 401 is for no caller, 403 for a known caller without the right. dlp and file/sync answer to
    // the scan right, as the 200s of the scan callers show. ADMIN's two GETs prove that update and
    // scanhistory are served, so the 403s of SCAN_WRITER there are about the right and not about
    // the path.
    const struct
    {
        const char* method;
        const char* path;
        QString key;
        int status;
    } cases[] = {
        {"GET", "/admin/config/scan", QString(), 401},
        {"GET", "/admin/config/scan", SCAN_READER, 200},
        {"GET", "/admin/config/dlp", SCAN_READER, 200},
        {"PUT", "/admin/config/scan", SCAN_READER, 403},
        {"PUT", "/admin/config/scan", SCAN_WRITER, 200},
        {"GET", "/admin/config/update", SCAN_WRITER, 403},
        {"GET", "/admin/config/scanhistory", SCAN_WRITER, 403},
        {"GET", "/admin/config/ssl", SCAN_WRITER, 403},
        {"PUT", "/admin/config/healthcheck", SCAN_WRITER, 403},
        {"GET", "/admin/config/file/sync", SCAN_READER, 200},
        {"PUT", "/admin/config/file/sync", SCAN_READER, 403},
        {"PUT", "/admin/config/file/sync", SCAN_WRITER, 200},
        {"GET", "/admin/config/update", ADMIN, 200},
        {"GET", "/admin/config/scanhistory", ADMIN, 200},
    };
    // The second body is for the sync time-out, the first for the other PUTs. healthcheck is
    // therefore sent a scan body, and still the answer is 403 for the missing right, not a verdict
    // on the contents.
    const QByteArray bodies[] = {R"({"max_queue_per_agent": 600})", R"({"timeout": 10})"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " as " + c.key.toStdString());
        const QString path = QString::fromLatin1(c.path);
        // QByteArray compares the text; == on two const char pointers would compare addresses.
        const HttpReply reply = QByteArray(c.method) == "GET"
            ? get(path, c.key)
            : put(path, path.endsWith(QLatin1String("sync")) ? bodies[1] : bodies[0], c.key);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
    }
    // SCAN_READER and SCAN_WRITER send the same 600 to the scan section, the first in vain, so
    // this shows that the writer's PUT was stored.
    EXPECT_EQ(stored(SCAN_PATH), (QVariantMap{{"max_queue_per_agent", 600}}));
}

// A section nobody serves is no list either (mail and proxy settings hold
// passwords and have branches of their own).
TEST_F(ConfigRoutesIT, SectionsOutsideTheTableAreNoSettings)
{
    // Reading and writing an unknown section both give 404, but with different texts: the GET
    // names the section, the PUT does not.
    HttpReply reply = get(QStringLiteral("/admin/config/nothing"), ADMIN);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(compact(reply.body), R"({"err":"Unknown configuration list: nothing"})");
    reply = put(QStringLiteral("/admin/config/nothing"), QVariantMap{{"a", 1}}, ADMIN);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(compact(reply.body), R"({"err":"Unknown configuration section"})");
    EXPECT_FALSE(get(QStringLiteral("/admin/config/email"), ADMIN).body.contains("password"));
    EXPECT_FALSE(get(QStringLiteral("/admin/config/proxy"), ADMIN).body.contains("password"));
}

TEST_F(ConfigRoutesIT, TheSynchronousScanTimeOutIsCheckedBeforeItIsStored)
{
    const QString path = QStringLiteral("/admin/config/file/sync");
    // 31 is refused and 12 accepted from the same caller, so the value alone decides. The GET
    // further down returns 12, which shows that the accepted one was stored.
    HttpReply reply = put(path, QVariantMap{{"timeout", 31}}, SCAN_WRITER);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(compact(reply.body), R"({"err":"Invalid value: timeout"})");
    reply = put(path, QVariantMap{{"timeout", 12}}, SCAN_WRITER);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    reply = get(path, SCAN_READER);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(compact(reply.body), R"({"timeout":12})");
}

// Cores that share a database share its packages: none may delete one after
// importing it.
TEST_F(ConfigRoutesIT, DeletingImportedUpdatesIsRefusedInASharedDatabaseMode)
{
    // The section as it stands; the PUTs below send it back with one key changed. As the very same
    // document is accepted once the loader is standalone again, only the database mode can have
    // caused the refusal.
    const QVariantMap before = stored(tesk::core::UPDATE_CONFIG_PATH);
    ASSERT_FALSE(before.isEmpty());
    QVariantMap deleting = before;
    deleting.insert(QStringLiteral("deleteafterimport"), true);

    const auto shared = coretest::coreConfigLoader(core.iniFiles, tesk::core::DbModeType::Shared);
    // Takes the place of core's loader in the registry, which holds a plain pointer, so shared has
    // to stay alive until it is replaced again. The checks up to that point have to be EXPECTs: a
    // failing ASSERT would leave the function with services still pointing at a destroyed loader.
    services.add(shared.get());
    HttpReply reply = put(tesk::core::UPDATE_CONFIG_PATH, deleting, ADMIN);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(compact(reply.body),
              R"({"err":"Prohibit switching on 'DELETE FILES AFTER IMPORT' when using shared database mode."})");
    EXPECT_EQ(stored(tesk::core::UPDATE_CONFIG_PATH), before);

    services.add(core.loader.get());
    reply = put(tesk::core::UPDATE_CONFIG_PATH, deleting, ADMIN);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(stored(tesk::core::UPDATE_CONFIG_PATH), deleting);
}

// The same routes for users who log in with their passwords and hold the
// core's own roles: the administrators, and the security auditors, who may
// look at the scan settings but not change them.
class ConfigRoutesLoginIT : public testsupport::DbpgSuite<ConfigRoutesLoginIT>
{
public:
    static constexpr const char* database = "configroutes_login_it";
    static constexpr const char* instance = "config-routes-login";

protected:
    // Does by hand what CoreConfigCallers does for the other fixture, with a real UserManager in
    // place of the canned callers. The order is fixed: emptied tables, the store and its init,
    // users with their roles, the UserManager on its own thread, routes, server, and last the
    // logins, which need all of these.
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        asset.setCoreMode(tesk::NORMAL);
        services.add<tesk::GlobalAsset>(&asset);
        testsupport::clearUserTables(setup);
        loader = coretest::coreConfigLoader(iniFiles, tesk::core::DbModeType::Standalone);
        services.add(manager);
        services.add(loader.get());
        services.add<tesk::schemaconfig::SchemaConfig>(&policy.store);
        // The null pointers stand for the audit log and the certificate manager: nothing is
        // audited and no certificate is known in these tests.
        store = std::make_unique<tesk::core::CoreConfigDb>(dataDirectory.path(), nullptr, nullptr);
        services.add<tesk::core::CoreConfigDb>(store.get());
        services.add<tesk::rest::ConfigDb>(store.get());
        // Has to come before the users are inserted: init provides the default roles, and the
        // INSERT below looks up role_id by role name.
        store->init(&services, &policy.store);
        auto* users = qobject_cast<tesk::rest::UserFeature*>(store->selectConfigFeature(tesk::rest::USER));
        ASSERT_NE(users, nullptr);
        // Changes the same object that _hashPassword is called on below, so it has to come first
        // to have an effect on the stored hashes.
        tesk::rest::UserFeatureTestAccess::useCheapestVerifiableHashes(*users);

        const QString salt = QStringLiteral("00112233445566778899aabbccddeeff");
        // The hash is stored together with the salt it was made with; a login cannot be verified
        // when the two do not belong together.
        const QString stored = QString::fromUtf8(
            QJsonDocument(QJsonObject{{"password", users->_hashPassword(PASSWORD, salt)}, {"salt", salt}})
                .toJson(QJsonDocument::Compact));
        // arg replaces both %1 marks, so the two users share one password. The second INSERT joins
        // on the role name, boss to admin and auditor to security_auditor. A name missing from
        // shared_role would give no row and no error, and leave that user without a role.
        testsupport::runSql(setup, QStringLiteral(
            "INSERT INTO setup.shared_user (name, display_name, directory_id, api_key, settings) "
            "VALUES ('boss', 'Boss', 1, '', '%1'), ('auditor', 'Auditor', 1, '', '%1');"
            "INSERT INTO setup.shared_user_role (user_id, role_id) SELECT u.user_id, r.role_id "
            "FROM setup.shared_user u JOIN setup.shared_role r ON r.name = CASE u.name WHEN 'boss' THEN 'admin' "
            "ELSE 'security_auditor' END WHERE u.name IN ('boss', 'auditor')").arg(stored));

        owner.start();
        // The manager and its session handler are made on the owner thread, so that they belong to
        // its event loop. callOnOwnerThread hands the pointer back, which means that owner has to
        // be running first.
        userManager.reset(tesk::callOnOwnerThread(&owner, [&] {
            auto* made = new tesk::rest::UserManager(dataDirectory.path());
            made->init(store.get(), new tesk::rest::SessionHandler(users));
            return made;
        }));
        services.add<tesk::rest::UserManager>(userManager.get());

        ASSERT_EQ(routes.load(services), QString());
        // login() looks for a cookie whose name ends in the same word; whoever changes one has to
        // change the other.
        routes.manager->setAddToContext({{QStringLiteral("product_name"), QStringLiteral("quillon")}});
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
        boss = login(QStringLiteral("boss"));
        auditor = login(QStringLiteral("auditor"));
        ASSERT_FALSE(boss.isEmpty());
        ASSERT_FALSE(auditor.isEmpty());
    }

    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
        // finish comes first, so that no request still needs the manager. The manager is destroyed
        // on the thread it was made on; if the set-up ended before owner.start(), there is neither
        // a loop to run this nor a manager to destroy. The store goes last, since the manager was
        // given a pointer to it.
        if (owner.isRunning())
            tesk::runOnOwnerThread(&owner, [&] { userManager.reset(); });
        store.reset();
    }

    // The cookie and token headers of the user's new session; none when the
    // login was refused.
    QStringList login(const QString& name)
    {
        const QByteArray body = QJsonDocument(QJsonObject{{"username", name}, {"password", PASSWORD}})
                                    .toJson(QJsonDocument::Compact);
        const HttpReply reply = curl({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                      QStringLiteral("Content-Type: application/json"),
                                      QStringLiteral("--data-binary"), QString::fromUtf8(body),
                                      served.url(QStringLiteral("/login"))});
        // Anchored at the start and closed by the semicolon, so only a leading cookie with exactly
        // 32 lower-case hex digits matches. The capture leaves the semicolon out, and is empty
        // when nothing matched, which the check below turns into a failed login.
        static const QRegularExpression cookie(QStringLiteral("^(session_id_quillon=[0-9a-f]{32});"));
        const QString session = cookie.match(QString::fromLatin1(reply.header("set-cookie"))).captured(1);
        const QString token = QJsonDocument::fromJson(reply.body).object().value("yvo-csrf-token").toString();
        if (reply.status != 200 || session.isEmpty() || token.isEmpty())
            return {};
        // Two -H options with their values, ready to stand before the URL on curl's command line.
        // The token goes along with the cookie on reads as well as writes.
        return {QStringLiteral("-H"), QStringLiteral("Cookie: ") + session, QStringLiteral("-H"),
                QStringLiteral("yvo-csrf-token: ") + token};
    }

    HttpReply get(const QString& path, const QStringList& as) const { return curl(as + QStringList{served.url(path)}); }

    HttpReply put(const QString& path, const QByteArray& body, const QStringList& as) const
    {
        return curl(as
                    + QStringList{QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("-H"),
                                  QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                                  QString::fromUtf8(body), served.url(path)});
    }

    static inline const QString PASSWORD = QStringLiteral("Config-passw0rd");

    QTemporaryDir dataDirectory;
    testsupport::IniFiles iniFiles;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    testsupport::PolicyStore policy{userstest::scanPolicySchema(), coretest::ruleFreePolicy()};
    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    std::unique_ptr<tesk::core::CoreConfigDb> store;
    testsupport::TestEventLoopThread owner;
    std::unique_ptr<tesk::rest::UserManager> userManager;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
    QStringList boss;
    QStringList auditor;
};

TEST_F(ConfigRoutesLoginIT, TheRolesOfLoggedInUsersDecideAndTheStoreJudgesEveryValue)
{
    HttpReply reply = get(SCAN_PATH, boss);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(compact(reply.body), R"({"max_queue_per_agent":500})");
    reply = put(SCAN_PATH, R"({"max_queue_per_agent": 700})", boss);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    reply = put(SCAN_PATH, R"({"max_queue_per_agent": 2})", boss);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(compact(reply.body), R"({"err":"Invalid value: max_queue_per_agent"})");
    reply = put(SCAN_PATH, "[1, 2]", boss);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(compact(reply.body), R"({"err":"Invalid value type for option 'input'"})");

    // The auditor's GET succeeds and the PUT gets 403, where boss's refused values got 400: the
    // role decides here, not the value.
    EXPECT_EQ(get(SCAN_PATH, auditor).status, 200);
    reply = put(SCAN_PATH, R"({"max_queue_per_agent": 900})", auditor);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(compact(reply.body), R"({"err":"Permission denied"})");
    // 700 is the one value boss got accepted; the 2, the array and the auditor's 900 left no
    // trace.
    EXPECT_EQ(store->getConfiguration(SCAN_PATH), (QVariantMap{{"max_queue_per_agent", 700}}));

    reply = get(QStringLiteral("/admin/config/mailbox"), boss);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(compact(reply.body), R"({"err":"Unknown configuration list: mailbox"})");
    reply = put(QStringLiteral("/admin/config/file/sync"), R"({"timeout": 31})", boss);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(compact(reply.body), R"({"err":"Invalid value: timeout"})");

    const QVariantMap before = store->getConfiguration(tesk::core::UPDATE_CONFIG_PATH);
    QVariantMap deleting = before;
    deleting.insert(QStringLiteral("deleteafterimport"), true);
    const auto shared = coretest::coreConfigLoader(iniFiles, tesk::core::DbModeType::Shared);
    services.add(shared.get());
    reply = put(tesk::core::UPDATE_CONFIG_PATH, QJsonDocument(QJsonObject::fromVariantMap(deleting)).toJson(), boss);
    // Only one request runs with the shared-mode loader. It is swapped out straight afterwards,
    // ahead of the checks, so services never points at it past its lifetime.
    services.add(loader.get());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(compact(reply.body),
              R"({"err":"Prohibit switching on 'DELETE FILES AFTER IMPORT' when using shared database mode."})");
    EXPECT_EQ(store->getConfiguration(tesk::core::UPDATE_CONFIG_PATH), before);
}

} // namespace
