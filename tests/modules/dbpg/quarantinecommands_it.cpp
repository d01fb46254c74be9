/*
 * Drives the quarantine commands of the loaded module against a PostgreSQL server and checks the
 * rows they answer. The suite shares one database; for each test the fixture loads the module,
 * sets it up there, opens a plain SQL session beside it and clears earlier rows. Set-up comes
 * first because its answer carries the instance id under which records are stored and looked up.
 * Tests write mostly through insert, which sends two commands per record, and read through ok,
 * which checks the return code.
 */
#include "common/extension/dbpgwire.h"

#include "moduleloader.h"
#include "testdatabase.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace {

namespace rc = tesk::dbpg::rc;

// The module on a database of its own; every test starts from empty quarantine tables.
class DbpgQuarantineCommandsIT : public testing::Test
{
protected:
    // Picks just the name, once for the suite. It has to be static because GoogleTest builds a new
    // fixture object for each test, while the database stays the same.
    static void SetUpTestSuite()
    {
        database = TestDatabase::freshName(QStringLiteral("quarantine"));
    }

    void SetUp() override
    {
        const QString missing = TestDatabase::missingEnvironment();
        if (!missing.isEmpty())
            GTEST_FAIL() << missing.toStdString();
        ASSERT_TRUE(m_module.load()) << m_module.errorString().toStdString();
        const QVariantMap answer = m_module.setup(TestDatabase::setupMap(database, QStringLiteral("quarantine-core")));
        ASSERT_EQ(ModuleLoader::code(answer), 0) << ModuleLoader::error(answer).toStdString();
        m_instance = answer.value(QStringLiteral("instance_id")).toInt();
        m_session = std::make_unique<PlainSession>(database);
        ASSERT_TRUE(m_session->isOpen()) << m_session->error().toStdString();
        // Rows of earlier tests are still in the shared database, and listings and counts would
        // pick them up.
        for (const char* table : {"quarantine.file", "quarantine.sandbox_link"})
            ASSERT_TRUE(m_session->exec(QStringLiteral("DELETE FROM ") + QLatin1String(table)))
                << m_session->error().toStdString();
    }

    void TearDown() override { m_module.teardown(); }

    // Uses EXPECT, as the ASSERT macros need a function returning void: after a failure the test
    // goes on with whatever results the answer held.
    QVariantList ok(const QString& command, const QVariant& arguments, bool lowPriority = false)
    {
        const QVariantMap answer = m_module.command(command, arguments, lowPriority);
        EXPECT_EQ(ModuleLoader::code(answer), 0)
            << command.toStdString() << ": " << ModuleLoader::error(answer).toStdString();
        return ModuleLoader::results(answer);
    }

    // A record of the given instance; user and rule above 16 bits.
    void insert(const QString& id, qint64 time, int instance = -1, int pinned = 0, const QString& name = {},
                const QString& dataId = {})
    {
        // Any negative instance stands for the fixture's own; 0 and above are stored as given.
        const int owner = instance < 0 ? m_instance : instance;
        // Unset texts derive from the id: insert("a1", 100) stores data id d-a1 and name a1.exe,
        // and finalizes with path /q/a1.
        const QString data = dataId.isEmpty() ? QString(QStringLiteral("d-") + id) : dataId;
        const QString display = name.isEmpty() ? QString(id + QStringLiteral(".exe")) : name;
        const QString path = QStringLiteral("/q/") + id;
        ok(QStringLiteral("quarantine.insert"),
           QVariantList{owner, id, data, display, QStringLiteral("note"), QStringLiteral("src"), pinned, time,
                        QStringLiteral("{}"), 70000, qint64(5000000000)});
        // The path is not among the arguments of the insert; this second command sets it.
        ok(QStringLiteral("quarantine.finalize"), QVariantList{owner, id, path});
    }

    // Places the link by SQL, without a module command. The statement names no columns, so the
    // values must follow the table's column order.
    void linkCloud(const QString& id, const QString& process)
    {
        ASSERT_TRUE(m_session->exec(QStringLiteral("INSERT INTO quarantine.cloud_link VALUES ($1::smallint, $2, $3)"),
                                    {QString::number(m_instance), id, process}))
            << m_session->error().toStdString();
    }

    QStringList column(const QVariantList& rows, int index)
    {
        QStringList values;
        for (const QVariant& row : rows)
            values.append(row.toList().value(index).toString());
        return values;
    }

    // A default QVariant is invalid, and then its key stays out of the map instead of being sent
    // with a null value.
    QVariantMap listing(const QString& search, const QVariant& offset = {}, const QVariant& limit = {})
    {
        QVariantMap map{{QStringLiteral("search_term"), search}, {QStringLiteral("instance_id"), m_instance}};
        if (offset.isValid())
            map.insert(QStringLiteral("offset"), offset);
        if (limit.isValid())
            map.insert(QStringLiteral("limit"), limit);
        return map;
    }

    static inline QString database;
    ModuleLoader m_module;
    int m_instance = 0;
    std::unique_ptr<PlainSession> m_session;
};

TEST_F(DbpgQuarantineCommandsIT, ALookUpByFileIdAnswersOneFourteenColumnRowWithFullWidthIdsAndJoinedCloudIds)
{
    insert(QStringLiteral("a1"), 100);
    // Linked as p2 before p1, so the p1,p2 expected below shows that the ids are joined in sorted
    // order and not in order of insertion.
    linkCloud(QStringLiteral("a1"), QStringLiteral("p2"));
    linkCloud(QStringLiteral("a1"), QStringLiteral("p1"));

    const QVariantList rows = ok(QStringLiteral("quarantine.getQuarantinedFileByFileId"),
                                 QVariantList{m_instance, QStringLiteral("a1")});
    ASSERT_EQ(rows.size(), 1);
    const QVariantList row = rows.constFirst().toList();
    ASSERT_EQ(row.size(), 14);
    EXPECT_EQ(row.value(0).toString(), QStringLiteral("a1"));
    EXPECT_EQ(row.value(1).toString(), QStringLiteral("d-a1"));
    EXPECT_EQ(row.value(6).toString(), QStringLiteral("/q/a1"));
    EXPECT_EQ(row.value(7).toLongLong(), 100);
    // Read as 64-bit numbers so that the test itself cuts nothing off: in 16 bits 70000 would turn
    // into 4464, and in 32 bits 5000000000 into 705032704.
    EXPECT_EQ(row.value(9).toLongLong(), 70000);
    EXPECT_EQ(row.value(10).toLongLong(), qint64(5000000000));
    EXPECT_EQ(row.value(11).toString(), QStringLiteral("p1,p2"));
    EXPECT_EQ(row.value(12).toString(), QStringLiteral("quarantine-core"));
    EXPECT_EQ(row.value(13).toInt(), m_instance);

    // Linked to requests no analysis finished, the file may be sent again; a finished one ends that.
    EXPECT_EQ(ok(QStringLiteral("quarantine.getNotAnalyzedFileIds"), QVariantList{m_instance}).size(), 1);
    // A request for p1 now exists but failed, and p2 has no request at all: the file stays listed.
    ok(QStringLiteral("cloud.insert"), QVariantList{m_instance, QStringLiteral("p1"), QString(), QStringLiteral("FAILED"), 1,
                                                    QStringLiteral("a1")});
    EXPECT_EQ(ok(QStringLiteral("quarantine.getNotAnalyzedFileIds"), QVariantList{m_instance}).size(), 1);
    // One finished request is enough: p2 still has none, yet the count drops from 1 to 0.
    ok(QStringLiteral("cloud.updateState"), QVariantList{m_instance, QStringLiteral("p1"), QStringLiteral("FINISHED")});
    EXPECT_EQ(ok(QStringLiteral("quarantine.getNotAnalyzedFileIds"), QVariantList{m_instance}).size(), 0);
}

TEST_F(DbpgQuarantineCommandsIT, InstanceZeroFindsAFileOfAnyInstanceAndAnotherInstanceDoesNot)
{
    // Instance 7 must differ from the id that set-up handed out; otherwise the first look-up would
    // find the file.
    insert(QStringLiteral("b1"), 100, 7);
    EXPECT_EQ(ok(QStringLiteral("quarantine.getQuarantinedFileByFileId"), QVariantList{m_instance, QStringLiteral("b1")})
                  .size(),
              0);
    EXPECT_EQ(ok(QStringLiteral("quarantine.getQuarantinedFileByFileId"), QVariantList{0, QStringLiteral("b1")}).size(),
              1);
}

TEST_F(DbpgQuarantineCommandsIT, ListingsMatchLiteralSubstringsNewestFirstAndPage)
{
    // c4 repeats the name of c1 under another owner, so its appearance in a result below would
    // mean that instances are mixed.
    insert(QStringLiteral("c1"), 100, -1, 0, QStringLiteral("Report_50%.doc"));
    insert(QStringLiteral("c2"), 300, -1, 0, QStringLiteral("reportX50y.doc"));
    insert(QStringLiteral("c3"), 200, -1, 0, QStringLiteral("other.bin"));
    insert(QStringLiteral("c4"), 200, 9, 0, QStringLiteral("Report_50%.doc"));

    // An empty term matches everything of the instance: times 300, 200 and 100 give c2, c3, c1.
    EXPECT_EQ(column(ok(QStringLiteral("quarantine.getFiles"), listing(QString())), 0),
              (QStringList{QStringLiteral("c2"), QStringLiteral("c3"), QStringLiteral("c1")}));
    // As a LIKE pattern, report_50% would also match reportX50y.doc, since _ stands for any one
    // character and % for any run. Just c1 may answer, and the lower-case r shows that case is
    // ignored.
    EXPECT_EQ(column(ok(QStringLiteral("quarantine.getFiles"), listing(QStringLiteral("report_50%"))), 0),
              QStringList{QStringLiteral("c1")});
    // The name of c3 is other.bin; the match comes from its data id d-c3, again ignoring case.
    EXPECT_EQ(column(ok(QStringLiteral("quarantine.getFiles"), listing(QStringLiteral("D-C3"))), 0),
              QStringList{QStringLiteral("c3")});
    EXPECT_EQ(column(ok(QStringLiteral("quarantine.getFiles"), listing(QString(), 1, 1)), 0),
              QStringList{QStringLiteral("c3")});
    EXPECT_EQ(column(ok(QStringLiteral("quarantine.countFiles"), listing(QStringLiteral("report"))), 0),
              QStringList{QStringLiteral("2")});
}

TEST_F(DbpgQuarantineCommandsIT, AViewOtherThanEmptyIsRefusedBeforeAnythingIsSent)
{
    for (const char* command : {"quarantine.getFiles", "quarantine.countFiles"}) {
        QVariantMap arguments = listing(QString());
        arguments.insert(QStringLiteral("view"), QStringLiteral("all"));
        const QVariantMap answer = m_module.command(QString::fromLatin1(command), arguments);
        EXPECT_EQ(ModuleLoader::code(answer), rc::BadArguments) << command;
        EXPECT_EQ(ModuleLoader::error(answer), QString::fromLatin1(command) + QStringLiteral(": Unknown view"));
        arguments.insert(QStringLiteral("view"), QString());
        EXPECT_EQ(ModuleLoader::code(m_module.command(QString::fromLatin1(command), arguments)), 0) << command;
    }
}

TEST_F(DbpgQuarantineCommandsIT, TimedRetentionDeletesAtMostTheLimitOfUnpinnedOldRecordsAndDeleteAllTakesEveryOne)
{
    insert(QStringLiteral("e1"), 100);
    insert(QStringLiteral("e2"), 110, -1, 1);
    insert(QStringLiteral("e3"), 120);
    insert(QStringLiteral("e4"), 130);
    insert(QStringLiteral("e5"), 900);
    insert(QStringLiteral("e6"), 100, 9);

    // Unpinned and older than 500 are e1, e3 and e4; the limit of 2 takes the two oldest.
    const QVariantList batch = ok(QStringLiteral("quarantine.deleteRequestsAfterTime"),
                                  QVariantList{m_instance, 500, 2u}, true);
    EXPECT_EQ(column(batch, 1), (QStringList{QStringLiteral("e1"), QStringLiteral("e3")}));
    EXPECT_EQ(column(batch, 0), (QStringList{QStringLiteral("/q/e1"), QStringLiteral("/q/e3")}));
    // The next call takes the rest: e4 goes, while e2 is pinned and e5 with time 900 is too new.
    EXPECT_EQ(column(ok(QStringLiteral("quarantine.deleteRequestsAfterTime"), QVariantList{m_instance, 500, 2u}), 1),
              QStringList{QStringLiteral("e4")});
    EXPECT_EQ(ok(QStringLiteral("quarantine.getNotAnalyzedFileIds"), QVariantList{m_instance}).size(), 2);

    // Takes the pinned e2 as well. No order is relied on here, hence the sort.
    QStringList all = column(ok(QStringLiteral("quarantine.deleteAll"), QVariantList{m_instance}), 1);
    all.sort();
    EXPECT_EQ(all, (QStringList{QStringLiteral("e2"), QStringLiteral("e5")}));
    // Instance 0 looks across instances: e6 of instance 9 outlived both kinds of deletion.
    EXPECT_EQ(ok(QStringLiteral("quarantine.getQuarantinedFileByFileId"), QVariantList{0, QStringLiteral("e6")}).size(),
              1);
}

TEST_F(DbpgQuarantineCommandsIT, RemoveAnswersThePathAndUpdateChangesOnlyCommentAndPin)
{
    insert(QStringLiteral("f1"), 100, -1, 0, {}, QStringLiteral("data-f"));
    ok(QStringLiteral("quarantine.updateQuarantinedFile"),
       QVariantList{m_instance, QStringLiteral("f1"), QStringLiteral("changed"), 1});
    // With no row, value(0) leads to an empty list, so the checks below fail instead of crashing.
    const QVariantList row = ok(QStringLiteral("quarantine.getQuarantinedFileByDataId"),
                                QVariantList{m_instance, QStringLiteral("data-f")})
                                 .value(0)
                                 .toList();
    EXPECT_EQ(row.value(3).toString(), QStringLiteral("changed"));
    EXPECT_EQ(row.value(5).toInt(), 1);
    EXPECT_EQ(row.value(2).toString(), QStringLiteral("f1.exe"));

    ok(QStringLiteral("quarantine.linkToSandbox"), QVariantList{QStringLiteral("sb1"), QStringLiteral("f1")});
    // The sandbox link made just before does not stop the removal. A second removal succeeds too,
    // but answers no row.
    EXPECT_EQ(column(ok(QStringLiteral("quarantine.remove"), QVariantList{m_instance, QStringLiteral("f1")}), 0),
              QStringList{QStringLiteral("/q/f1")});
    EXPECT_EQ(ok(QStringLiteral("quarantine.remove"), QVariantList{m_instance, QStringLiteral("f1")}).size(), 0);

    insert(QStringLiteral("f2"), 100);
    ok(QStringLiteral("quarantine.forceDeleteAll"), QVariantList{m_instance}, true);
    EXPECT_EQ(ok(QStringLiteral("quarantine.countFiles"), listing(QString())).value(0).toList().value(0).toInt(), 0);
}

} // namespace
