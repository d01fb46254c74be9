// The choices the configuration schema offers for roles, certificates,
// webhook signing keys and external items, from the core's own
// configuration store, role feature and key manager on the test database.

#include "core/config/schemagenerators.h"

#include "core/config/coreconfigcallers.h"
#include "core/config/externalconfighandler.h"

#include "common/foundation/logtestsupport.h"
#include "rest/asymmetrickeymanager.h"
#include "rest/baseconfig.h"
#include "rest/certmanagernonshared.h"
#include "rest/entitytype.h"
#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "users/rolefeature.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

namespace schemagenerators_it {

namespace {

using tesk::rest::EXTERNAL_ACTIONS_CONFIG_PATH;
using tesk::rest::EXTERNAL_SCANNERS_CONFIG_PATH;

// Both members are put in whatever the lists hold, so selector({}, {}) is a map with two empty
// lists and not an empty map. Labels and values belong together by index.
QVariantMap selector(const QVariantList& labels, const QVariantList& values)
{
    return {{QStringLiteral("labels"), labels}, {QStringLiteral("values"), values}};
}

// A generator with nothing to offer still has to return both members; a bare {} would not compare
// equal to this.
const QVariantMap EMPTY = selector({}, {});

// Only the two members, of one length.
void expectSelectorShape(const QVariantMap& output)
{
    // QVariantMap hands out its keys sorted, so "labels" comes before "values", and comparing the
    // whole list also refuses a third member.
    EXPECT_EQ(output.keys(), (QStringList{QStringLiteral("labels"), QStringLiteral("values")}));
    EXPECT_EQ(output.value(QStringLiteral("labels")).toList().size(),
              output.value(QStringLiteral("values")).toList().size());
}

// A missing member, or one that is no list, reads as an empty list here. Check the shape first
// where that difference matters.
QVariantList labelsOf(const QVariantMap& output)
{
    return output.value(QStringLiteral("labels")).toList();
}

QVariantList valuesOf(const QVariantMap& output)
{
    return output.value(QStringLiteral("values")).toList();
}

// The external item and key tables are emptied before each test, but shared_role is not, so role
// tests must allow for roles they did not create. The declaration order of the members matters:
// callers takes the address of certificates, which therefore stands above it and is destroyed
// after it.
class SchemaGeneratorsIT : public testsupport::DbpgSuite<SchemaGeneratorsIT>
{
public:
    static constexpr const char* database = "schemagenerators_it";
    static constexpr const char* instance = "schemagenerators-it";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // The tables are emptied before the callers start, so the store does not begin with rows
        // an earlier test left behind. RESTART IDENTITY also sets the id sequences back.
        sql(QStringLiteral("TRUNCATE setup.shared_external_scanner RESTART IDENTITY; "
                           "TRUNCATE setup.shared_external_action RESTART IDENTITY; "
                           "TRUNCATE setup.asymmetric_key RESTART IDENTITY"));
        // The start reports failure as text; an empty string means success. The assertion ends
        // SetUp, and googletest then skips the test body.
        ASSERT_EQ(callers.start(manager, setup, services), QString());
        // The cast gives null when the feature under ROLE is of another class, which the next line
        // turns into a failure instead of a crash in the tests.
        roles = qobject_cast<tesk::rest::RoleFeature*>(store().selectConfigFeature(tesk::rest::ROLE));
        ASSERT_NE(roles, nullptr);
        // The user tables were emptied with the shared secrets: the key
        // manager needs one.
        sql(QStringLiteral("INSERT INTO setup.shared_secret (name, secret) VALUES ('setup_info_key', '%1') "
                           "ON CONFLICT (name) DO NOTHING")
                .arg(QString::fromLatin1(QByteArrayLiteral("schema-generators-keys!!").toBase64())));
        // Made after the secret row is in the table, because init() is where the manager meets the
        // database. A new one for each test keeps keys of an earlier test out of it.
        keys = std::make_unique<tesk::rest::AsymmetricKeyManager>();
        keys->init(manager);
    }

    // The key manager goes first, while the callers and the other members still exist.
    void TearDown() override { keys.reset(); }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    tesk::core::CoreConfigDb& store() { return callers.store(); }

    // Gives an empty string on success and the reason otherwise. A refusal without a reason
    // becomes "refused", so a failed insert cannot pass for a successful one in the callers'
    // comparison with QString().
    QString addItem(const QString& path, const QString& name, const QString& command)
    {
        QString error;
        if (!store().insert(path, {{QStringLiteral("name"), name}, {QStringLiteral("command"), command}}, QString(),
                            error))
            return error.isEmpty() ? QStringLiteral("refused") : error;
        return {};
    }

    // The stored "cmd_hash" of the item of that name, as the store derived it.
    static QString storedHash(const char* table, const char* name)
    {
        // Table and name go into the statement unescaped, so pass plain literals without quotes.
        // Reading the hash back keeps the tests free of a copy of how it is derived.
        return sql(QStringLiteral("SELECT cmd_hash FROM setup.%1 WHERE name = '%2'")
                       .arg(QString::fromLatin1(table), QString::fromLatin1(name)));
    }

    tesk::ServiceRegistry services;
    tesk::rest::CertManagerNonShared certificates;
    coretest::CoreConfigCallers callers{nullptr, &certificates};
    // Borrowed from the store and set in SetUp; the fixture must not delete it.
    tesk::rest::RoleFeature* roles = nullptr;
    std::unique_ptr<tesk::rest::AsymmetricKeyManager> keys;
    tesk::core::ExternalConfigHandler handler;
};

// The role's name "ops" and its display name differ on purpose, so the label shows which of the
// two was taken.
TEST_F(SchemaGeneratorsIT, RolesFollowTheTwoFixedMarkersWithTheirIdsAsNumbersAndDisplayNamesAsLabels)
{
    QString error;
    // An id of 0 means the role was not created, with the reason in error.
    const quint64 id = roles->createRole({{QStringLiteral("name"), QStringLiteral("ops")},
                                          {QStringLiteral("display_name"), QStringLiteral("Operations team")},
                                          {QStringLiteral("rights"), QVariantMap()}},
                                         error);
    ASSERT_GT(id, 0u) << error.toStdString();

    const QVariantMap output = tesk::core::CoreSchemaRoleGenerator(roles).generate();
    expectSelectorShape(output);
    const QVariantList labels = labelsOf(output);
    const QVariantList values = valuesOf(output);
    // Two markers and at least the role created above. Stopping here keeps the at() calls below
    // within the lists.
    ASSERT_GE(labels.size(), 3);
    EXPECT_EQ(labels.mid(0, 2), (QVariantList{QStringLiteral("Everybody"), QStringLiteral("Every Authenticated")}));
    EXPECT_EQ(values.mid(0, 2), (QVariantList{QStringLiteral("#"), QStringLiteral("*")}));
    // The list mixes types: the markers are texts, the ids after them unsigned 64-bit numbers. The
    // types are checked apart from the values so that an id offered as text would be noticed.
    EXPECT_EQ(values.at(0).typeId(), QMetaType::QString);
    EXPECT_EQ(values.at(1).typeId(), QMetaType::QString);
    for (qsizetype i = 2; i < values.size(); ++i)
        EXPECT_EQ(values.at(i).typeId(), QMetaType::ULongLong) << "choice " << i;
    const qsizetype ours = values.indexOf(QVariant::fromValue<quint64>(id));
    // indexOf() gives -1 for a missing id, so this bound catches both a missing role and one
    // placed among the markers.
    ASSERT_GE(ours, 2);
    EXPECT_EQ(labels.at(ours), QVariant(QStringLiteral("Operations team")));
    EXPECT_FALSE(labels.contains(QVariant(QStringLiteral("ops"))));
    // Every stored role is offered once.
    EXPECT_EQ(QString::number(values.size() - 2), sql(QStringLiteral("SELECT count(*) FROM setup.shared_role")));
}

TEST_F(SchemaGeneratorsIT, AFailedRoleQueryLeavesOnlyTheTwoFixedChoicesAndIsLoggedByTheRoleFeature)
{
    testsupport::LogCapture log;
    // Declared outside the block so that the table has its name back before the checks run.
    QVariantMap output;
    {
        // The guard renames the table now and back at the end of the block, so later tests find it
        // even when a check below fails.
        const testsupport::ScopedSql broken(setup, QStringLiteral("ALTER TABLE setup.shared_role RENAME TO shared_role_gone"),
                                            QStringLiteral("ALTER TABLE setup.shared_role_gone RENAME TO shared_role"));
        output = tesk::core::CoreSchemaRoleGenerator(roles).generate();
    }
    EXPECT_EQ(output, selector({QStringLiteral("Everybody"), QStringLiteral("Every Authenticated")},
                               {QStringLiteral("#"), QStringLiteral("*")}));
    const QList<QString> lines = log.linesWithId(386);
    // One generate() call makes one failed query and therefore one line; a second line would mean
    // a repeated query or a doubled report.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[WARNING] "))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("(common.rest.db) Query roles request failed, error=")))
        << lines.first().toStdString();
}

TEST_F(SchemaGeneratorsIT, CertificatesFollowNoneInAscendingNameOrderWithTheNameAsValue)
{
    struct Case
    {
        const char* name;
        QStringList loaded;
        QVariantList offered;
    };
    // In the second row "web", "Api", "mail" come back as "Api", "mail", "web". "None" stays ahead
    // of "Api" although it sorts after it, so it is put in front and not sorted with the names.
    const Case cases[] = {
        {"none loaded", {}, {QStringLiteral("None")}},
        {"loaded out of order", {"web", "Api", "mail"}, {"None", "Api", "mail", "web"}},
    };
    for (const Case& c : cases) {
        QVariantList entries;
        for (const QString& name : c.loaded)
            entries.append(QVariantMap{{QStringLiteral("name"), name},
                                       {QStringLiteral("cert"), QStringLiteral("/x.pem")},
                                       {QStringLiteral("key"), QStringLiteral("/x.key")}});
        certificates.reloadCerts(entries);
        // The same list is expected twice because a certificate's name is both its label and its
        // value.
        EXPECT_EQ(tesk::core::CoreSchemaCertGenerator(&certificates).generate(), selector(c.offered, c.offered))
            << c.name;
    }
    // Without a manager only the fixed choice remains.
    EXPECT_EQ(tesk::core::CoreSchemaCertGenerator(nullptr).generate(),
              selector({QStringLiteral("None")}, {QStringLiteral("None")}));
}

TEST_F(SchemaGeneratorsIT, KeysFollowNoneWhoseValueIsTheNumberZero)
{
    // One generator is asked before and after a key is made, which shows that it reads the manager
    // at each call and keeps no list of its own.
    tesk::core::CoreSchemaAsymKeyGenerator generator(keys.get());
    QVariantMap output = generator.generate();
    expectSelectorShape(output);
    EXPECT_EQ(labelsOf(output), QVariantList{QStringLiteral("None")});
    ASSERT_EQ(valuesOf(output).size(), 1);
    // The type is checked before the number because toInt() also gives 0 for an invalid variant or
    // a text that is no number.
    EXPECT_EQ(valuesOf(output).first().typeId(), QMetaType::Int);
    EXPECT_EQ(valuesOf(output).first().toInt(), 0);

    // A failed generation without an "id" would read as 0 here, the value that stands for "None",
    // so the next line refuses it.
    const quint64 id = keys->generateAsymmetricKey(QStringLiteral("hooks")).value(QStringLiteral("id")).toULongLong();
    ASSERT_GT(id, 0u);
    output = generator.generate();
    EXPECT_EQ(labelsOf(output), (QVariantList{QStringLiteral("None"), QStringLiteral("hooks")}));
    ASSERT_EQ(valuesOf(output).size(), 2);
    EXPECT_EQ(valuesOf(output).at(1).typeId(), QMetaType::ULongLong);
    EXPECT_EQ(valuesOf(output).at(1).toULongLong(), id);
}

TEST_F(SchemaGeneratorsIT, ExternalItemsAreOfferedByNameAndStoredHashInStoredOrderEachOnlyByItsOwnGenerator)
{
    // Both generators share one handler and one store, so the test can show that neither offers
    // the other's items.
    tesk::core::CoreExternalScannerGenerator scanners(&handler, &store());
    tesk::core::CoreExternalActionGenerator actions(&handler, &store());
    EXPECT_EQ(scanners.generate(), EMPTY);
    EXPECT_EQ(actions.generate(), EMPTY);

    // "zeta" goes in before "alpha", so stored order and name order differ and a sorted list would
    // fail the comparison.
    ASSERT_EQ(addItem(EXTERNAL_SCANNERS_CONFIG_PATH, QStringLiteral("zeta"), QStringLiteral("/opt/zeta --scan")), QString());
    ASSERT_EQ(addItem(EXTERNAL_SCANNERS_CONFIG_PATH, QStringLiteral("alpha"), QStringLiteral("/opt/alpha")), QString());
    ASSERT_EQ(addItem(EXTERNAL_ACTIONS_CONFIG_PATH, QStringLiteral("move"), QStringLiteral("/opt/move")), QString());

    const QString zeta = storedHash("shared_external_scanner", "zeta");
    const QString alpha = storedHash("shared_external_scanner", "alpha");
    const QString move = storedHash("shared_external_action", "move");
    ASSERT_FALSE(zeta.isEmpty());
    // Were the two hashes equal, the expected lists below could not show that each name has its
    // own hash.
    ASSERT_NE(zeta, alpha);
    EXPECT_EQ(scanners.generate(), selector({QStringLiteral("zeta"), QStringLiteral("alpha")}, {zeta, alpha}));
    EXPECT_EQ(actions.generate(), selector({QStringLiteral("move")}, {move}));
}

TEST_F(SchemaGeneratorsIT, RowsWithoutAHashOrOfOneNameAreEachOfferedAsTheStoreReloadsThem)
{
    // Rows neither the store nor its validators would write.
    sql(QStringLiteral("INSERT INTO setup.shared_external_scanner (name, command, cmd_hash) VALUES "
                       "('twin', '/opt/a', 'h1'), ('twin', '/opt/b', 'h2'), ('bare', '/opt/c', '')"));
    tesk::core::CoreExternalScannerGenerator scanners(&handler, &store());
    // Nothing is merged or dropped: both "twin" rows stay, told apart by their hashes "h1" and
    // "h2", and "bare" keeps its place with an empty value.
    const QVariantMap expected = selector({QStringLiteral("twin"), QStringLiteral("twin"), QStringLiteral("bare")},
                                          {QStringLiteral("h1"), QStringLiteral("h2"), QString()});
    // Kept outside the lambda so that the failure message can show the last list seen.
    QVariantMap output;
    // The rows went into the table past the store, which takes them up some time later. The test
    // therefore asks again until the list fits or 30000 ms have passed.
    EXPECT_TRUE(testsupport::spinUntil([&] { return (output = scanners.generate()) == expected; }, 30000))
        << QJsonDocument::fromVariant(output).toJson().toStdString();
    EXPECT_EQ(tesk::core::CoreExternalActionGenerator(&handler, &store()).generate(), EMPTY);
}

TEST_F(SchemaGeneratorsIT, AFailedReadOfTheExternalItemsLeavesNoChoice)
{
    ASSERT_EQ(addItem(EXTERNAL_SCANNERS_CONFIG_PATH, QStringLiteral("kept"), QStringLiteral("/opt/kept")), QString());
    tesk::core::CoreExternalScannerGenerator scanners(&handler, &store());
    // The list has to hold an item before the table breaks, or the empty list further down would
    // prove nothing.
    ASSERT_EQ(labelsOf(scanners.generate()), QVariantList{QStringLiteral("kept")});

    testsupport::LogCapture log;
    {
        // The table's notification has the store read the list again.
        const testsupport::ScopedSql broken(
            setup,
            QStringLiteral("ALTER TABLE setup.shared_external_scanner RENAME TO shared_external_scanner_gone; "
                           "NOTIFY on_external_scanner_changed"),
            QStringLiteral("ALTER TABLE setup.shared_external_scanner_gone RENAME TO shared_external_scanner; "
                           "NOTIFY on_external_scanner_changed"));
        QList<QString> lines;
        // The lambda stores what it finds, so lines holds the warning once the wait ends. The wait
        // is fatal on failure because first() needs a line.
        ASSERT_TRUE(testsupport::spinUntil([&] { return !(lines = log.linesWithId(4898)).isEmpty(); }, 30000, 50));
        EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[WARNING] "))) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QStringLiteral(
            "(common.rest.db) Fetch external items failed from database, config_key='/admin/config/external/scanners'")))
            << lines.first().toStdString();
        // After a failed read the store offers nothing; it does not go on with the item it had
        // before.
        EXPECT_EQ(scanners.generate(), EMPTY);
    }
    // The end of the block gives the table its name back and notifies again, and this reload
    // brings the item back. So the failure does not stick to the store.
    EXPECT_TRUE(testsupport::spinUntil([&] { return !labelsOf(scanners.generate()).isEmpty(); }, 30000));
}

} // namespace

} // namespace schemagenerators_it
