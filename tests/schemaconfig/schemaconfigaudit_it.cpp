/*
 * Changes a store that has been given an audit log, then reads the log back through one query and
 * compares the entries. The fixture connects the log to the cluster's manager and cleans it up
 * before each test, because the tests count entries exactly. One test follows a changed item into
 * both the audit log and the program's log to see secrets masked there, the other follows an
 * import and the entry it replaces.
 */
#include "schemaconfig/schemaconfig.h"

#include "common/extension/auditlog.h"
#include "common/foundation/logtestsupport.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

using tesk::Extension::ExtensionManager;
using tesk::audit::AuditLog;
using tesk::audit::AuditLogItem;
using testsupport::jsonMap;
using testsupport::PolicyStore;

namespace {

// The store's audit entries in the real audit log on the test cluster.
class SchemaConfigAuditIT : public testsupport::DbpgSuite<SchemaConfigAuditIT>
{
public:
    static constexpr const char* database = "schemaconfig_it";
    static constexpr const char* instance = "schema-it";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // A null manager means there is no database connection, so the test stops before init()
        // uses it.
        ASSERT_NE(manager, nullptr);
        audit.init(manager);
        // Both tests expect exactly one entry at some point, so entries left by an earlier test
        // would make them fail.
        ASSERT_FALSE(audit.doCleanup(0));
    }

    QList<AuditLogItem> entries()
    {
        return audit.queryAuditLog(QStringLiteral("config"), 0, 100, -1, {}, -1, -1, {}, QStringLiteral("instance"),
                                   true);
    }

    // A member of the fixture, so it outlives the PolicyStore that each test creates locally and
    // hands its address to.
    AuditLog audit{true};
};

// The old and the new secret must both stay out of what is written, while the change itself still
// has to be recorded.
TEST_F(SchemaConfigAuditIT, AChangedSecretOptionIsAuditedAndLoggedMasked)
{
    testsupport::LogCapture log;
    PolicyStore policy(&audit);
    QString error;
    ASSERT_TRUE(policy.store.modifyItem(QStringLiteral("rule"), 1,
                                        {{"option_values", jsonMap(R"({"a.api_key": "s3cret-new", "a.level": 1})")}},
                                        QStringLiteral("admin"), &error))
        << error.toStdString();

    const QList<AuditLogItem> written = entries();
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(written.first().module, QStringLiteral("rule"));
    EXPECT_EQ(written.first().submodule, QStringLiteral("edit"));
    EXPECT_EQ(written.first().source, QStringLiteral("admin"));
    // The message is a list of changes, each with a label, the old value and the new value. Both
    // sides read the same after masking, so the entry shows that the comparison was made on the
    // real values. The level, which is no secret, stays readable.
    EXPECT_EQ(written.first().message,
              QStringLiteral(R"([["first option_values",{"a.api_key":"***","a.level":1},)"
                             R"({"a.api_key":"***","a.level":1}]])"));
    const QList<QString> lines = log.linesWithId(1810);
    ASSERT_EQ(lines.size(), 1);
    // The absence of both texts is checked apart from the mask, since a line could hold "***" and
    // still carry a secret elsewhere.
    EXPECT_FALSE(lines.first().contains(QLatin1String("k1"))) << lines.first().toStdString();
    EXPECT_FALSE(lines.first().contains(QLatin1String("s3cret-new"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QLatin1String(R"("a.api_key":"***")"))) << lines.first().toStdString();
}

// An import replaces the import entries already in the log, even one written a moment before.
TEST_F(SchemaConfigAuditIT, AnImportKeepsOnlyItsOwnImportEntries)
{
    PolicyStore policy(&audit);
    // An entry of an earlier import, just written.
    audit.insertConfigAuditLog(QStringLiteral("config"), QStringLiteral("import"), QStringLiteral("earlier"),
                               {{QStringLiteral("config x"), 1, 2}});
    // Proves that the query finds the earlier entry. Without this, the single entry after the
    // import could not show that the earlier one was removed.
    ASSERT_EQ(entries().size(), 1);

    QVariantMap exported = policy.store.exportConfig();
    // The inner map is a copy and must be put back, or the import would get the unchanged export.
    QVariantMap config = exported.value(QStringLiteral("config")).toMap();
    config.insert(QStringLiteral("policy.rule"), jsonMap(R"({"values": {"audit": true}})"));
    exported.insert(QStringLiteral("config"), config);
    QString error;
    ASSERT_TRUE(policy.store.importConfig(exported, QStringLiteral("importer"), &error, false)) << error.toStdString();

    // Two imports were recorded in this test and one entry is left. The source "importer" tells
    // that it is the later one.
    const QList<AuditLogItem> written = entries();
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(written.first().module, QStringLiteral("config"));
    EXPECT_EQ(written.first().submodule, QStringLiteral("import"));
    EXPECT_EQ(written.first().source, QStringLiteral("importer"));
    // Searches for a part of the message, so that other changes in the same entry do not matter.
    // The part shows the page before and after, with "audit" going from false to true.
    EXPECT_TRUE(written.first().message.contains(QLatin1String(R"(["config policy.rule",{"values":{"audit":false}},)"
                                                               R"({"values":{"audit":true}}])")))
        << written.first().message.toStdString();
    EXPECT_FALSE(written.first().message.contains(QLatin1String("k1"))) << "secrets in option values are masked";
}

} // namespace
