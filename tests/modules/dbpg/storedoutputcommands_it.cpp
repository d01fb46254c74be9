/*
 * Runs the stored output commands of the dbpg module against a live PostgreSQL database, once for
 * the sanitized schema and once for dlp. SetUp sets the module up, takes the instance id from its
 * answer and empties the schema's file table over a separate plain session. The tests send
 * commands through ok(), which puts the schema in front of the command's name, while insert(),
 * single() and pairs() cut the answers down to what the expectations compare. Commands affect one
 * another through that table, so the order and times of a test's inserts decide the rows it
 * expects.
 */
#include "common/extension/dbpgwire.h"

#include "moduleloader.h"
#include "testdatabase.h"

#include "support/qtprinters.h"
#include "support/rowname.h"

#include <gtest/gtest.h>

namespace {

// The two output schemas share their commands; the sanitized one also keeps
// the converted format, so its rows have six columns and its insert seven
// arguments.
struct OutputSchemaRow
{
    const char* name;
    const char* schema;
    // When true, insert() passes "pdf" between the signature and the time, and a record row shows
    // it between the path and the time.
    bool convertedTo;
};

// The module on a database of its own; every test starts from an empty table.
class DbpgStoredOutputCommandsIT : public testing::TestWithParam<OutputSchemaRow>
{
protected:
    // Both schemas run in this one suite and so share the database. That is why SetUp has to empty
    // the table for each test.
    static void SetUpTestSuite() { database = TestDatabase::freshName(QStringLiteral("storedoutput")); }

    void SetUp() override
    {
        const QString missing = TestDatabase::missingEnvironment();
        if (!missing.isEmpty())
            GTEST_FAIL() << missing.toStdString();
        // The steps depend on each other: freshName() reserves a name without creating a database,
        // so the plain session can connect only once the module's setup has run. A failed
        // assertion leaves SetUp and gtest then skips the test body, but TearDown still runs.
        ASSERT_TRUE(m_module.load()) << m_module.errorString().toStdString();
        const QVariantMap answer = m_module.setup(TestDatabase::setupMap(database, QStringLiteral("output-core")));
        ASSERT_EQ(ModuleLoader::code(answer), 0) << ModuleLoader::error(answer).toStdString();
        m_instance = answer.value(QStringLiteral("instance_id")).toInt();
        m_session = std::make_unique<PlainSession>(database);
        ASSERT_TRUE(m_session->isOpen()) << m_session->error().toStdString();
        // The DELETE has no instance condition, so it also clears the rows that some tests write
        // under instance 9.
        ASSERT_TRUE(m_session->exec(QStringLiteral("DELETE FROM %1.file").arg(schema())))
            << m_session->error().toStdString();
    }

    void TearDown() override { m_module.teardown(); }

    QString schema() const { return QString::fromLatin1(GetParam().schema); }
    QString command(const char* name) const { return schema() + QLatin1Char('.') + QLatin1String(name); }

    // A failure is recorded with EXPECT and does not stop the test. Callers therefore read rows
    // with value(0), which yields an empty value when the answer has no rows.
    QVariantList ok(const char* name, const QVariantList& arguments, bool lowPriority = false)
    {
        const QVariantMap answer = m_module.command(command(name), arguments, lowPriority);
        EXPECT_EQ(ModuleLoader::code(answer), 0) << name << ": " << ModuleLoader::error(answer).toStdString();
        return ModuleLoader::results(answer);
    }

    // The insert's answer row: the prior path and time of the signature.
    QVariantList insert(qint64 request, const QString& signature, qint64 time, const QString& path = QString(),
                        int instance = -1)
    {
        // A negative instance stands for the fixture's own. Request 7 with signature "b" gives
        // instance, 7, "out-7", "b", then "pdf" in the sanitized schema, then time and path.
        QVariantList arguments{instance < 0 ? m_instance : instance, request, QStringLiteral("out-%1").arg(request),
                               signature};
        if (GetParam().convertedTo)
            arguments.append(QStringLiteral("pdf"));
        arguments.append({time, path});
        const QVariantList rows = ok("insert", arguments);
        EXPECT_EQ(rows.size(), 1);
        return rows.value(0).toList();
    }

    // This command takes the request before the instance, the reverse of the removal commands.
    // With no matching record the result is an empty list, which the tests check with isEmpty().
    QVariantList single(qint64 request) { return ok("getSingleFile", {request, m_instance}).value(0).toList(); }

    // The path column of a record row.
    static QString pathOf(const QVariantList& row) { return row.value(2).toString(); }

    // Joins the first two columns of each row as signature:path. "s:" is thus a removed record
    // whose answer names no path.
    static QStringList pairs(const QVariantList& rows)
    {
        QStringList texts;
        for (const QVariant& row : rows)
            texts.append(row.toList().value(0).toString() + QLatin1Char(':') + row.toList().value(1).toString());
        return texts;
    }

    static inline QString database;
    ModuleLoader m_module;
    int m_instance = 0;
    std::unique_ptr<PlainSession> m_session;
};

TEST_P(DbpgStoredOutputCommandsIT, AnInsertAnswersTheOldestOtherRecordOfItsSignatureAndTakesItsSharedPath)
{
    // An empty path and time 0 mean that no other record has the signature.
    EXPECT_EQ(insert(1, QStringLiteral("s"), 100), (QVariantList{QString(), 0}));
    // The first add is still writing: the second learns its time, with no path yet.
    EXPECT_EQ(insert(2, QStringLiteral("s"), 200), (QVariantList{QString(), 100}));

    // The path comes before the signature here. One call sets the path on both records that carry
    // the signature.
    ok("finalize", {m_instance, QStringLiteral("/store/s"), QStringLiteral("s")});
    EXPECT_EQ(pathOf(single(1)), QStringLiteral("/store/s"));
    EXPECT_EQ(pathOf(single(2)), QStringLiteral("/store/s"));

    // Request 3 is inserted without a path and still ends up with the shared one. The answer holds
    // time 100 of request 1, the oldest, and not 200 of request 2.
    EXPECT_EQ(insert(3, QStringLiteral("s"), 300), (QVariantList{QStringLiteral("/store/s"), 100}));
    EXPECT_EQ(pathOf(single(3)), QStringLiteral("/store/s"));
    EXPECT_EQ(ok("existSignature", {m_instance, QStringLiteral("s")}).value(0).toList().value(0).toInt(), 3);
    EXPECT_EQ(ok("getFilePathBySignature", {m_instance, QStringLiteral("s")}).value(0).toList().value(0).toString(),
              QStringLiteral("/store/s"));
    // Another instance shares nothing with this one.
    EXPECT_EQ(insert(4, QStringLiteral("s"), 50, QString(), 9), (QVariantList{QString(), 0}));
}

TEST_P(DbpgStoredOutputCommandsIT, ARecordRowHasTheStoresColumnsAndAnAddedRequestReplacesItsRecord)
{
    // The same request is inserted twice with different signatures. The second record must replace
    // the first, so signature "a" counts 0 afterwards.
    insert(7, QStringLiteral("a"), 100);
    insert(7, QStringLiteral("b"), 150, QStringLiteral("/store/b"));
    const QVariantList row = single(7);
    const QVariantList expected = GetParam().convertedTo
                                      ? QVariantList{QStringLiteral("b"), QStringLiteral("out-7"),
                                                     QStringLiteral("/store/b"), QStringLiteral("pdf"), 150, 7}
                                      : QVariantList{QStringLiteral("b"), QStringLiteral("out-7"),
                                                     QStringLiteral("/store/b"), 150, 7};
    // This has to be an ASSERT: the loop below indexes both lists by the size of the row, and a
    // longer row would read past the expected values.
    ASSERT_EQ(row.size(), expected.size());
    // Values are compared as text, so the integer type in which a time or request arrives does not
    // matter.
    for (qsizetype i = 0; i < row.size(); ++i)
        EXPECT_EQ(row.at(i).toString(), expected.at(i).toString()) << "column " << i;
    EXPECT_EQ(ok("existSignature", {m_instance, QStringLiteral("a")}).value(0).toList().value(0).toInt(), 0);
    EXPECT_TRUE(ok("getSingleFile", {8, m_instance}).isEmpty());
    EXPECT_TRUE(ok("getSingleFile", {7, 9}).isEmpty());
}

TEST_P(DbpgStoredOutputCommandsIT, ARemovalNamesTheSharedPathOnlyWithTheSignaturesLastRecord)
{
    insert(1, QStringLiteral("s"), 100);
    insert(2, QStringLiteral("s"), 200);
    ok("finalize", {m_instance, QStringLiteral("/store/s"), QStringLiteral("s")});

    // Request 2 still uses /store/s, so the first removal leaves the path empty. The second takes
    // the last record and names it; repeating that one succeeds with no rows.
    EXPECT_EQ(pairs(ok("removeFileByRequestId", {m_instance, 1}, true)), QStringList{QStringLiteral("s:")});
    EXPECT_EQ(pairs(ok("removeFileByRequestId", {m_instance, 2}, true)), QStringList{QStringLiteral("s:/store/s")});
    EXPECT_TRUE(ok("removeFileByRequestId", {m_instance, 2}, true).isEmpty());
}

TEST_P(DbpgStoredOutputCommandsIT, ACleanUpPassRemovesAtMostTheLimitOfTheOldestAndNamesEachUnusedPathOnce)
{
    insert(1, QStringLiteral("a"), 100, QStringLiteral("/store/a"));
    insert(2, QStringLiteral("a"), 110, QStringLiteral("/store/a"));
    insert(3, QStringLiteral("b"), 120, QStringLiteral("/store/b"));
    insert(4, QStringLiteral("b"), 900, QStringLiteral("/store/b"));
    insert(5, QStringLiteral("c"), 130, QStringLiteral("/store/c"));
    insert(6, QStringLiteral("c"), 100, QStringLiteral("/store/c"), 9);

    // Four records of this instance are older than 500: requests 1, 2, 3 and 5. The limit of 3
    // takes 1, 2 and 3. Signature "a" loses both records and names its path on the first row,
    // while "b" keeps its path because request 4, at 900, still uses it.
    EXPECT_EQ(pairs(ok("cleanUpDatabase", {m_instance, 500, 3}, true)),
              (QStringList{QStringLiteral("a:/store/a"), QStringLiteral("a:"), QStringLiteral("b:")}));
    // Request 5 was left over by the limit. Its path is named although instance 9 holds the same
    // signature and path, since usage is counted per instance.
    EXPECT_EQ(pairs(ok("cleanUpDatabase", {m_instance, 500, 3}, true)), QStringList{QStringLiteral("c:/store/c")});
    EXPECT_TRUE(ok("cleanUpDatabase", {m_instance, 500, 3}, true).isEmpty());
    EXPECT_EQ(pathOf(single(4)), QStringLiteral("/store/b"));

    // The deletion ignores age, so request 4 goes too, but it stays within the instance: the
    // record of instance 9 is still counted below.
    ok("forceDeleteAll", {m_instance}, true);
    EXPECT_TRUE(single(4).isEmpty());
    EXPECT_EQ(ok("existSignature", {9, QStringLiteral("c")}).value(0).toList().value(0).toInt(), 1);
}

TEST_P(DbpgStoredOutputCommandsIT, TheListingTakesTheRecordsWithinBothBoundsInclusive)
{
    insert(1, QStringLiteral("a"), 99);
    insert(2, QStringLiteral("b"), 100);
    insert(3, QStringLiteral("c"), 150);
    insert(4, QStringLiteral("d"), 200);
    insert(5, QStringLiteral("e"), 201);
    QStringList signatures;
    // The command takes two times and no instance. Times 99 and 201 lie one outside the bounds,
    // 100 and 200 exactly on them.
    for (const QVariant& row : ok("getFiles", {100, 200}))
        signatures.append(row.toList().value(0).toString());
    EXPECT_EQ(signatures, (QStringList{QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}));
}

const OutputSchemaRow OUTPUT_SCHEMAS[] = {
    {"sanitized", "sanitized", true},
    {"dlp", "dlp", false},
};

// Each TEST_P above runs once per row of OUTPUT_SCHEMAS, so a further schema needs a row there and
// an insert with one of the two argument lists.
INSTANTIATE_TEST_SUITE_P(Schemas, DbpgStoredOutputCommandsIT, testing::ValuesIn(OUTPUT_SCHEMAS),
                         testsupport::rowName<OutputSchemaRow>);

} // namespace
