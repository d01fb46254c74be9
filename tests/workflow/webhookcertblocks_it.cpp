// The webhook signing-key blocks, run one at a time on the real key manager
// and rule store of a database on the test cluster.

#include "common/foundation/serviceregistry.h"
#include "rest/asymmetrickeymanager.h"
#include "rest/configdb.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "users/entityfeatures.h"
#include "users/rulefeature.h"
#include "users/scanpolicytestsupport.h"
#include "workflow/workflowcontext.h"
#include "workflowtestsupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace webhookcertblocks_it {

using workflowtest::Outcome;
using workflowtest::runBlock;

namespace {

// Pairs get the ids 1, 2, 3 in the order the tests generate them. Rules
// name pair 1 twice (not next to each other), pair 3 once with the signature
// flag off, and nothing with a key id of 0 or without the key field.
QVariantMap policyValues()
{
    return userstest::scanPolicy(R"({"items": [
        {"id": 1, "name": "signed", "include_webhook_signature": true,
         "include_webhook_signature.webhook_certificate_id": 1},
        {"id": 2, "name": "zero", "include_webhook_signature": true,
         "include_webhook_signature.webhook_certificate_id": 0},
        {"id": 3, "name": "flag off", "include_webhook_signature": false,
         "include_webhook_signature.webhook_certificate_id": 3},
        {"id": 4, "name": "no key field", "include_webhook_signature": true},
        {"id": 5, "name": "second", "include_webhook_signature": true,
         "include_webhook_signature.webhook_certificate_id": 1}]})",
                                 R"({"items": []})", R"({"items": []})");
}

class WebhookCertBlocksIT : public testsupport::DbpgSuite<WebhookCertBlocksIT>
{
public:
    static constexpr const char* database = "webhookcertblocks_it";
    static constexpr const char* instance = "webhookcert-blocks";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        sql(QStringLiteral("TRUNCATE setup.asymmetric_key RESTART IDENTITY"));
        sql(QStringLiteral("INSERT INTO setup.shared_secret (name, secret) VALUES ('setup_info_key', '%1') "
                           "ON CONFLICT (name) DO NOTHING")
                .arg(QString::fromLatin1(QByteArrayLiteral("webhook-cert-blocks-key!").toBase64())));
        keys = std::make_unique<tesk::rest::AsymmetricKeyManager>();
        keys->init(manager);
        store.init(manager);
        tesk::rest::registerEntityFeatureTypes(store);
        store.setFeatures(
            {{qMetaTypeId<tesk::rest::RuleFeature*>(), new tesk::rest::RuleFeature(nullptr, &policy.store)}});
        services.add<tesk::rest::AsymmetricKeyManager>(keys.get());
        services.add<tesk::rest::ConfigDb>(&store);
        context.m_services = &services;
    }

    // Before the suite's module stops: no event reaches a gone manager.
    void TearDown() override { keys.reset(); }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    Outcome run(const QString& type, const QVariantMap& options) { return runBlock(type, options, context); }

    // Generates a pair through the block; its record.
    QVariantMap generated(const QVariant& name)
    {
        context.m_variables.remove(QStringLiteral("err"));
        context.m_variables.remove(QStringLiteral("cert"));
        context.insert(QStringLiteral("body"),
                       name.isValid() ? QVariantMap{{"name", name}} : QVariantMap{{"other", "x"}});
        const Outcome outcome =
            run(QStringLiteral("GenerateWebhookCert"), {{"data", "&body"}, {"error", "err"}, {"output", "cert"}});
        EXPECT_TRUE(outcome.result) << outcome.error.toStdString();
        return context.m_variables.value(QStringLiteral("cert")).toMap();
    }

    QVariant variable(const char* name) const { return context.m_variables.value(QString::fromLatin1(name)); }

    QString storedCount() const { return sql(QStringLiteral("SELECT count(*) FROM setup.asymmetric_key")); }

    std::unique_ptr<tesk::rest::AsymmetricKeyManager> keys;
    testsupport::PolicyStore policy{userstest::scanPolicySchema(), policyValues()};
    tesk::rest::ConfigDb store;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(WebhookCertBlocksIT, GeneratingChecksTheNameExactlyAndWritesTheRecord)
{
    const QVariantMap first = generated(QStringLiteral("k1"));
    EXPECT_EQ(first.value(QStringLiteral("id")), QVariant::fromValue<quint64>(1));
    EXPECT_EQ(first.keys(), (QStringList{"created_at", "id", "in_usage", "name", "used_by_rule"}));
    EXPECT_EQ(first.value(QStringLiteral("in_usage")), QVariant(false));
    EXPECT_EQ(first.value(QStringLiteral("used_by_rule")), QVariant(QVariantList()));
    EXPECT_FALSE(variable("err").isValid());

    const struct
    {
        const char* name;
        QVariant requested;
        const char* error;
    } rows[] = {
        {"blanks only", QStringLiteral("   "), nullptr},
        {"another letter case", QStringLiteral("K1"), nullptr},
        {"the same name", QStringLiteral("k1"), "ASYMMETRIC_KEY_NAME_IS_EXISTED"},
        {"blanks again", QStringLiteral("   "), "ASYMMETRIC_KEY_NAME_IS_EXISTED"},
        {"an empty name", QString(), "ASYMMETRIC_KEY_NAME_IS_EMPTY"},
        {"no name", QVariant(), "ASYMMETRIC_KEY_NAME_IS_EMPTY"},
        {"a number as name", 7, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString before = storedCount();
        const QVariantMap record = generated(row.requested);
        if (row.error) {
            EXPECT_EQ(variable("err"), QVariant(QString::fromLatin1(row.error)));
            EXPECT_TRUE(record.isEmpty());
            EXPECT_EQ(storedCount(), before);
        } else {
            EXPECT_FALSE(variable("err").isValid());
            EXPECT_EQ(record.value(QStringLiteral("name")), QVariant(row.requested.toString()));
            EXPECT_EQ(storedCount().toInt(), before.toInt() + 1);
        }
    }
    EXPECT_EQ(keys->getAsymmetricKeyNames(), (QStringList{"k1", "   ", "K1", "7"}));
    // The context holds records, never a key.
    for (const QVariant& value : context.m_variables)
        EXPECT_FALSE(value.toString().contains(QLatin1String("KEY-----")));
}

TEST_F(WebhookCertBlocksIT, AFailedGenerationIsAnInternalErrorNotAnEmptyRecord)
{
    const testsupport::ScopedSql refusing(
        setup,
        QStringLiteral("CREATE FUNCTION setup.refuse_key_insertion() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$ BEGIN RAISE EXCEPTION 'insertion refused'; END; $$;"
                       "CREATE TRIGGER refuse_key_insertion BEFORE INSERT ON setup.asymmetric_key "
                       "FOR EACH ROW EXECUTE FUNCTION setup.refuse_key_insertion()"),
        QStringLiteral("DROP TRIGGER refuse_key_insertion ON setup.asymmetric_key;"
                       "DROP FUNCTION setup.refuse_key_insertion()"));
    generated(QStringLiteral("refused"));
    EXPECT_EQ(variable("err"), QVariant(QStringLiteral("INTERNAL_SERVER_ERROR")));
    EXPECT_FALSE(variable("cert").isValid());
    EXPECT_EQ(storedCount(), QStringLiteral("0"));
}

TEST_F(WebhookCertBlocksIT, ListingAndInfoNameTheRulesThatNameAPair)
{
    ASSERT_TRUE(run(QStringLiteral("GetAllWebhookCerts"), {{"output", "certs"}}).result);
    EXPECT_EQ(variable("certs"), QVariant(QVariantList()));

    for (const char* name : {"one", "two", "three"})
        generated(QString::fromLatin1(name));
    ASSERT_TRUE(run(QStringLiteral("GetAllWebhookCerts"), {{"output", "certs"}}).result);
    const QVariantList all = variable("certs").toList();
    ASSERT_EQ(all.size(), 3);
    const bool inUse[] = {true, false, true};
    for (int i = 0; i < 3; ++i) {
        const QVariantMap record = all.at(i).toMap();
        EXPECT_EQ(record.value(QStringLiteral("id")), QVariant::fromValue<quint64>(quint64(i + 1)));
        EXPECT_EQ(record.value(QStringLiteral("in_usage")), QVariant(inUse[i])) << i;
        EXPECT_EQ(record.keys(), (QStringList{"created_at", "id", "in_usage", "name"}));
    }

    const struct
    {
        const char* id;
        QVariant inUsage;
        QVariant usedBy;
        const char* error;
    } rows[] = {
        {"1", true, QStringList{"signed", "second"}, nullptr},
        {"2", false, QStringList(), nullptr},
        {"3", true, QStringList{"flag off"}, nullptr},
        {"4", {}, {}, "ASYMMETRIC_KEY_NOT_FOUND"},
        {"0", {}, {}, "ASYMMETRIC_KEY_NOT_FOUND"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        context.m_variables.remove(QStringLiteral("err"));
        context.m_variables.remove(QStringLiteral("cert"));
        context.insert(QStringLiteral("id"), QString::fromLatin1(row.id));
        ASSERT_TRUE(
            run(QStringLiteral("GetWebhookCertInfo"), {{"id", "&id"}, {"error", "err"}, {"output", "cert"}}).result);
        const QVariantMap record = variable("cert").toMap();
        if (row.error) {
            EXPECT_EQ(variable("err"), QVariant(QString::fromLatin1(row.error)));
            EXPECT_FALSE(variable("cert").isValid());
            continue;
        }
        EXPECT_FALSE(variable("err").isValid());
        EXPECT_EQ(record.value(QStringLiteral("in_usage")), row.inUsage);
        EXPECT_EQ(record.value(QStringLiteral("used_by_rule")), row.usedBy);
        EXPECT_EQ(record.value(QStringLiteral("id")).toString(), QString::fromLatin1(row.id));
    }
}

TEST_F(WebhookCertBlocksIT, APairThatARuleNamesIsNotDeleted)
{
    for (const char* name : {"one", "two", "three"})
        generated(QString::fromLatin1(name));
    const struct
    {
        const char* name;
        QVariant id;
        const char* error;
        QStringList left;
    } rows[] = {
        {"named by a rule whose flag is off", QStringLiteral("3"), "ASYMMETRIC_KEY_IN_USE", {"one", "two", "three"}},
        {"named by two rules", 1, "ASYMMETRIC_KEY_IN_USE", {"one", "two", "three"}},
        {"unknown and named by no rule", QStringLiteral("9"), "ASYMMETRIC_KEY_NOT_FOUND", {"one", "two", "three"}},
        {"named by no rule", QStringLiteral("2"), nullptr, {"one", "three"}},
        {"deleted already", QStringLiteral("2"), "ASYMMETRIC_KEY_NOT_FOUND", {"one", "three"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        context.m_variables.remove(QStringLiteral("err"));
        context.insert(QStringLiteral("id"), row.id);
        ASSERT_TRUE(run(QStringLiteral("DeleteWebhookCert"), {{"id", "&id"}, {"error", "err"}}).result);
        EXPECT_EQ(variable("err"), row.error ? QVariant(QString::fromLatin1(row.error)) : QVariant());
        EXPECT_EQ(keys->getAsymmetricKeyNames(), row.left);
    }
    EXPECT_EQ(storedCount(), QStringLiteral("2"));
}

TEST_F(WebhookCertBlocksIT, AnUnknownPublicKeyIsNamedInTheOutputAndNothingIsSent)
{
    // Without a REST channel, a reply would have thrown.
    context.insert(QStringLiteral("id"), QStringLiteral("5"));
    const Outcome outcome = run(QStringLiteral("DownloadPublicKey"), {{"output", "err"}, {"id", "&id"}});
    ASSERT_TRUE(outcome.result) << outcome.error.toStdString();
    EXPECT_EQ(variable("err"), QVariant(QStringLiteral("ASYMMETRIC_KEY_NOT_FOUND")));
}

TEST_F(WebhookCertBlocksIT, AnIdThatIsNoNumberIsTheCallersFault)
{
    context.insert(QStringLiteral("id"), QStringLiteral("abc"));
    for (const char* type : {"DeleteWebhookCert", "GetWebhookCertInfo", "DownloadPublicKey"}) {
        const Outcome outcome =
            run(QString::fromLatin1(type), {{"id", "&id"}, {"error", "err"}, {"output", "out"}});
        EXPECT_FALSE(outcome.result) << type;
        EXPECT_EQ(outcome.status, 400) << type;
        EXPECT_EQ(outcome.error, QStringLiteral("Invalid value type for option 'id'")) << type;
    }
}

TEST_F(WebhookCertBlocksIT, WithoutTheKeyManagerOrTheRuleStoreTheBlocksFail)
{
    context.insert(QStringLiteral("id"), 1);
    context.insert(QStringLiteral("body"), QVariantMap{{"name", "n"}});
    const QVariantMap options{{"id", "&id"}, {"data", "&body"}, {"error", "err"}, {"output", "out"}};
    const char* types[] = {"DeleteWebhookCert", "DownloadPublicKey", "GenerateWebhookCert", "GetAllWebhookCerts",
                           "GetWebhookCertInfo"};
    tesk::ServiceRegistry none;
    context.m_services = &none;
    for (const char* type : types)
        EXPECT_FALSE(run(QString::fromLatin1(type), options).result) << type;

    // A store without rules: the blocks that read rules fail too.
    context.m_services = &services;
    generated(QStringLiteral("n"));
    tesk::ServiceRegistry keysOnly;
    tesk::rest::ConfigDb bare;
    keysOnly.add<tesk::rest::AsymmetricKeyManager>(keys.get());
    keysOnly.add<tesk::rest::ConfigDb>(&bare);
    context.m_services = &keysOnly;
    for (const char* type : {"DeleteWebhookCert", "GetAllWebhookCerts", "GetWebhookCertInfo"})
        EXPECT_FALSE(run(QString::fromLatin1(type), options).result) << type;
    EXPECT_EQ(keys->getAsymmetricKeyNames(), QStringList{QStringLiteral("n")});
}

} // namespace

} // namespace webhookcertblocks_it
