// The schema routes as a client meets them once the core's generators are
// registered: Debian's nginx on loopback in front of the shipped
// definitions, the real configuration store, role feature, key manager and
// update pool on the test database, and an administrator among the canned
// callers.

#include "core/config/schemagenerators.h"

#include "core/config/coreconfigcallers.h"
#include "core/config/externalconfighandler.h"
#include "core/shippedroutestestsupport.h"
#include "core/update/coreupdatepoolfixture.h"

#include "rest/asymmetrickeymanager.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "rest/certmanagernonshared.h"
#include "rest/entitytype.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "users/rolefeature.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

namespace schemagenerators_routes_it {

namespace {

using testsupport::CannedCallers;
using testsupport::HttpReply;

// The key under which SetUp adds the administrator and get() sends its requests; the two have to
// agree.
const QString ADMIN = QStringLiteral("a1");

// The members the registered generators must fill. The same list seeds the stale values and drives
// the checks, so a new generator's name belongs here too.
const QStringList GENERATED{"asymmetric_key_select_value", "cert_selector_values", "engine_selector_values",
                            "external_actions",            "external_scanners",    "mandatory_engines",
                            "role_selector_values"};

// The policy schema whose stored "config" holds a stale member under each
// generated name and one member no generator makes.
QVariantMap schemaWithStoredConfig()
{
    // Starts from the shared policy schema and replaces its "config" as a whole. A text "stale" is
    // no map, so a member that a generator failed to replace is noticed in the tests.
    QVariantMap schema = userstest::scanPolicySchema();
    QVariantMap config{{QStringLiteral("stored_only"), QStringLiteral("kept")}};
    for (const QString& name : GENERATED)
        config.insert(name, QStringLiteral("stale"));
    schema.insert(QStringLiteral("config"), config);
    return schema;
}

// Everything a request can reach is set up before serving starts and is taken down after it ends.
// The generators hold plain pointers to fixture members, so those members must live as long as
// requests can arrive.
class SchemaGeneratorRoutesIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        // Checked first, so that a machine that cannot serve skips the test before the database
        // and the pool are touched.
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        // A fatal assertion leaves just the function it stands in. Without this wrapper SetUp
        // would go on after a failed base SetUp.
        ASSERT_NO_FATAL_FAILURE(CoreUpdatePoolIT::SetUp());
        ASSERT_TRUE(dataDirectory.isValid());
        testsupport::runSql(dbpg, QStringLiteral("TRUNCATE setup.shared_external_scanner RESTART IDENTITY; "
                                                 "TRUNCATE setup.shared_external_action RESTART IDENTITY; "
                                                 "TRUNCATE setup.asymmetric_key RESTART IDENTITY"));
        loader = coretest::coreConfigLoader(iniFiles, tesk::core::DbModeType::Standalone);
        // The registry is filled before the callers start, because the store's init() receives it
        // in the callback below.
        services.add(manager());
        services.add(loader.get());
        services.add<tesk::core::CoreConfigDb>(&store());
        services.add<tesk::schemaconfig::SchemaConfig>(&policy.store);
        // The callers decide when the callback runs, so the store is initialized at the point of
        // the start that they choose.
        ASSERT_EQ(callers.start(dbpg, services, [&] { store().init(&services, &policy.store); }), QString());
        callers.add(ADMIN, QStringLiteral("admin"), {});
        testsupport::runSql(dbpg, QStringLiteral("INSERT INTO setup.shared_secret (name, secret) "
                                                 "VALUES ('setup_info_key', '%1') ON CONFLICT (name) DO NOTHING")
                                      .arg(QString::fromLatin1(QByteArrayLiteral("schema-generator-routes!").toBase64())));
        keys = std::make_unique<tesk::rest::AsymmetricKeyManager>();
        keys->init(manager());
        // The pool has to exist before the registration below, which passes pool.get() on.
        ASSERT_NO_FATAL_FAILURE(startPool());

        auto* roles = qobject_cast<tesk::rest::RoleFeature*>(store().selectConfigFeature(tesk::rest::ROLE));
        ASSERT_NE(roles, nullptr);
        // From here on the schema store answers with generated members. The role feature,
        // certificates, keys, pool, handler and store are handed over as pointers, and the fixture
        // keeps them.
        tesk::core::registerSchemaConfigGenerators(&policy.store, roles, &certificates, keys.get(), pool.get(),
                                                   &handler, &store());

        ASSERT_EQ(routes.load(services), QString());
        // Serving comes last, so the first request already meets registered generators and loaded
        // routes.
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override
    {
        // Serving ends first, because a request still running could ask a generator that uses
        // keys. googletest calls TearDown after a skip or a failed SetUp as well, so these steps
        // also run when nothing was served.
        EXPECT_TRUE(served.finish(HasFailure()));
        keys.reset();
        CoreUpdatePoolIT::TearDown();
    }

    // The callers know the store by a more general type. The cast holds because their initializer
    // below creates a CoreConfigDb.
    tesk::core::CoreConfigDb& store() { return static_cast<tesk::core::CoreConfigDb&>(callers.store); }

    // A status other than 200 is reported but does not stop the test. A body that is no JSON
    // object gives an empty map, on which the callers' checks then fail.
    QVariantMap get(const QString& path) const
    {
        const HttpReply reply = testsupport::curl(CannedCallers::as(ADMIN) + QStringList{served.url(path)});
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return QJsonDocument::fromJson(reply.body).toVariant().toMap();
    }

    // Stands above callers, whose initializer uses the path, so the directory also outlives the
    // store in it. The same holds for certificates.
    QTemporaryDir dataDirectory;
    testsupport::IniFiles iniFiles;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::ServiceRegistry services;
    tesk::rest::CertManagerNonShared certificates;
    testsupport::PolicyStore policy{schemaWithStoredConfig(), coretest::ruleFreePolicy()};
    CannedCallers callers{std::make_unique<tesk::core::CoreConfigDb>(dataDirectory.path(), nullptr, &certificates)};
    std::unique_ptr<tesk::rest::AsymmetricKeyManager> keys;
    tesk::core::ExternalConfigHandler handler;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(SchemaGeneratorRoutesIT, TheSchemaHoldsEveryGeneratedMemberInPlaceOfTheStoredOne)
{
    // Loaded after serving has begun, so the label "web" in the reply shows that the list is made
    // at the time of the request.
    certificates.reloadCerts({QVariantMap{{QStringLiteral("name"), QStringLiteral("web")}}});
    const QVariantMap schema = get(QStringLiteral("/admin/schema"));
    EXPECT_TRUE(schema.contains(QStringLiteral("schema")));
    const QVariantMap config = schema.value(QStringLiteral("config")).toMap();
    QStringList names = GENERATED;
    names.append(QStringLiteral("stored_only"));
    // keys() is sorted, so the expected names must be too: the seven generated ones and
    // "stored_only".
    names.sort();
    EXPECT_EQ(config.keys(), names);
    // The generators replace members of their own names and leave the rest of the stored config as
    // it was.
    EXPECT_EQ(config.value(QStringLiteral("stored_only")), QVariant(QStringLiteral("kept")));
    for (const QString& name : GENERATED) {
        // A leftover "stale" text turns into an empty map here and fails the key check.
        const QVariantMap member = config.value(name).toMap();
        EXPECT_EQ(member.keys(), (QStringList{QStringLiteral("labels"), QStringLiteral("values")})) << name.toStdString();
        EXPECT_EQ(member.value(QStringLiteral("labels")).toList().size(),
                  member.value(QStringLiteral("values")).toList().size())
            << name.toStdString();
    }
    // Two samples that show the live services behind the members.
    const QVariantList certLabels{QStringLiteral("None"), QStringLiteral("web")};
    EXPECT_EQ(config.value(QStringLiteral("cert_selector_values")).toMap().value(QStringLiteral("labels")).toList(),
              certLabels);
    EXPECT_EQ(config.value(QStringLiteral("role_selector_values")).toMap().value(QStringLiteral("values")).toList().mid(0, 2),
              (QVariantList{QStringLiteral("#"), QStringLiteral("*")}));
}

TEST_F(SchemaGeneratorRoutesIT, TheConfigRouteHoldsOnlyTheCompletedConfig)
{
    const QVariantMap reply = get(QStringLiteral("/admin/schema/config"));
    EXPECT_EQ(reply.keys(), QStringList{QStringLiteral("config")});
    const QVariantMap config = reply.value(QStringLiteral("config")).toMap();
    // A member left as stored would be a QString, so the type alone shows that it was replaced.
    for (const QString& name : GENERATED)
        EXPECT_EQ(config.value(name).typeId(), QMetaType::QVariantMap) << name.toStdString();
    // No package record was inserted, so the engine selector is empty, yet both lists are sent.
    EXPECT_EQ(config.value(QStringLiteral("engine_selector_values")),
              (QVariantMap{{QStringLiteral("labels"), QVariantList()}, {QStringLiteral("values"), QVariantList()}}));
}

} // namespace

} // namespace schemagenerators_routes_it
