/*
 * Checks the private quarantine object without a database: a scripted module takes its commands
 * and returns the rows or the error a test has set. Some tests compare the commands sent, with the
 * types and order of their arguments; others check how answers are read and which files may be
 * deleted for an answered path. The rest drive the in-memory cache of file ids waiting for cloud
 * upload, where an id has a failure count and an analysing mark. The fixture discards the commands
 * sent during init(), so a test sees just its own.
 */
#include "core/storage/quarantine_p.h"

#include "quarantinetestaccess.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "core/cloud/cloudrequeststate.h"

#include "support/qtprinters.h"
#include "support/sandboxfolder.h"
#include "support/scriptedmodule.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaType>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using tesk::core::QuarantinedFile;
using tesk::core::QuarantinedFileBuilder;
using tesk::core::QuarantinePrivate;
using tesk::core::QuarantinePrivateTestAccess;
using testsupport::LogCapture;

namespace {

// A value with its type, so a width or signedness change shows: "short:300".
QString typed(const QVariant& value)
{
    // Maps and lists recurse, so nested values show their types too. A QVariantMap is walked in
    // key order, which keeps the text stable: an unpaged listing reads "{instance_id=short:300,
    // search_term=QString:}".
    if (value.typeId() == QMetaType::QVariantMap) {
        QStringList entries;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            entries.append(it.key() + QLatin1Char('=') + typed(it.value()));
        return QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    if (value.typeId() == QMetaType::QVariantList) {
        QStringList entries;
        for (const QVariant& item : value.toList())
            entries.append(typed(item));
        return QLatin1Char('[') + entries.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    // The type name catches what the number alone hides: a user id widened to 64 bits would change
    // from "uint:70000" to "qulonglong:70000".
    return QString::fromLatin1(value.typeName()) + QLatin1Char(':') + value.toString();
}

// The private part of instance 300 on a scripted "dbpg" module: a scripted
// command answers the rows given, any other an echo; the commands sent are kept.
class ScriptedQuarantine : public testing::Test
{
protected:
    void SetUp() override
    {
        manager.init({{QStringLiteral("dbpg"), QVariantMap{{QStringLiteral("instance_id"), 300}}}});
        // Scripted before d.init(), because an unscripted command gets an echo and not a row with
        // the version.
        script(QStringLiteral("utils.getSchemaVersion"), {QVariant(QVariantList{6})});
        d.init(&manager);
        // Discards what init() sent, so the first sent() of a test lists that test's commands
        // alone.
        sent();
    }

    // gtest calls this after a failed test body too, so scripted answers do not carry over to the
    // next test.
    void TearDown() override { testsupport::resetScriptedModule(manager, QStringLiteral("dbpg")); }

    // Each element of rows is one row, itself a list wrapped in a QVariant so that it stays a
    // single element. An empty rows means success without a row, which is not the same as fail().
    void script(const QString& command, const QVariantList& rows)
    {
        testsupport::scriptModuleRows(manager, QStringLiteral("dbpg"), command, rows);
    }

    // Answers with an error code and no rows; the text "down" comes back in the log as
    // "reason='down'".
    void fail(const QString& command)
    {
        testsupport::scriptModuleAnswer(manager, QStringLiteral("dbpg"), command,
                                        {{QStringLiteral("rc"), -1}, {QStringLiteral("error"), QStringLiteral("down")}});
    }

    // The commands sent since the last call, each as "name low_priority arguments".
    QStringList sent()
    {
        QVariantMap output;
        manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")}, {QStringLiteral("mid"), 9004}}, output);
        QStringList commands;
        // A message without low_priority reads as false and gets a plain space, so
        // "quarantine.remove [" stands against "quarantine.forceDeleteAll low [".
        for (const QVariant& message : output.value(QStringLiteral("output")).toMap().value(QStringLiteral("messages")).toList()) {
            const QVariantMap input = message.toMap().value(QStringLiteral("input")).toMap();
            commands.append(input.value(QStringLiteral("command")).toString()
                            + (input.value(QStringLiteral("low_priority")).toBool() ? QStringLiteral(" low ")
                                                                                    : QStringLiteral(" "))
                            + typed(input.value(QStringLiteral("arguments"))));
        }
        return commands;
    }

    // Declared before d, so it is destroyed after the object that was initialised with it.
    tesk::Extension::ExtensionManager manager{QList<QString>{QStringLiteral("dbpg")},
                                              QStringLiteral(SCRIPTED_DBPG_DIR)};
    QuarantinePrivate d{nullptr};
};

// Each field has a value of its own, so two swapped arguments change the text of the command.
QuarantinedFile sampleRecord()
{
    return QuarantinedFileBuilder()
        .setId(QStringLiteral("f1"))
        .setDataId(QStringLiteral("d1"))
        .setDisplayName(QStringLiteral("a.exe"))
        .setComment(QStringLiteral("c"))
        .setSource(QStringLiteral("s"))
        .setPinned(true)
        .setQuarantineTime(1700000000000)
        .setPath(QStringLiteral("/q/f1"))
        .setScanDetails(QStringLiteral("{}"))
        .setUserId(70000)
        .setRuleId(5000000000)
        .build();
}

// A call on the object and the one command it must send, written the way sent() prints it.
struct OperationCase
{
    const char* name;
    std::function<void(QuarantinePrivate&)> run;
    QString command;
};

class QuarantineCommandTest : public ScriptedQuarantine, public testing::WithParamInterface<OperationCase>
{
};

TEST_P(QuarantineCommandTest, SendsItsCommandWithArgumentsInOrderAndOfTheirWidth)
{
    // The return value is dropped, as only the command counts here. Comparing the whole list also
    // fails when a call sends a second command.
    GetParam().run(d);
    EXPECT_EQ(sent(), QStringList{GetParam().command});
}

// The instance id as typed() prints a 16-bit value.
const QString Instance = QStringLiteral("short:300");

// Most commands start with the instance, but linkToSandbox has none and takes the sandbox id
// before the file id, the reverse of linkSandbox(). The look-up in any instance sends 0 in its
// place. cleanDb() and the retention batch go out with low priority, the deletion of everything
// does not. The uint 100 in the batch is the number of records it may take at once.
INSTANTIATE_TEST_SUITE_P(
    Operations, QuarantineCommandTest,
    testing::Values(
        OperationCase{"Insert",
                      [](QuarantinePrivate& d) {
                          // The sample's path is missing from the expected arguments because it
                          // goes out with finalize. The pinned flag is sent as the int 1.
                          QString error;
                          d.addFile(sampleRecord(), error);
                      },
                      QStringLiteral("quarantine.insert [") + Instance
                          + ", QString:f1, QString:d1, QString:a.exe, QString:c, QString:s, int:1, "
                            "qlonglong:1700000000000, QString:{}, uint:70000, qlonglong:5000000000]"},
        OperationCase{"Update",
                      [](QuarantinePrivate& d) {
                          // Of the whole record only the id, the comment and the pinned flag are
                          // sent, so an update cannot change any other field.
                          QString error;
                          d.updateQuarantinedFile(sampleRecord(), error);
                      },
                      QStringLiteral("quarantine.updateQuarantinedFile [") + Instance
                          + ", QString:f1, QString:c, int:1]"},
        OperationCase{"Finalize",
                      [](QuarantinePrivate& d) {
                          // Finalize carries the path that the insert leaves out, for the row
                          // named by instance and file id.
                          QString error;
                          d.finalizeFile(sampleRecord(), error);
                      },
                      QStringLiteral("quarantine.finalize [") + Instance + ", QString:f1, QString:/q/f1]"},
        OperationCase{"Remove",
                      [](QuarantinePrivate& d) {
                          QString error;
                          d.removeFile(QStringLiteral("f1"), error);
                      },
                      QStringLiteral("quarantine.remove [") + Instance + ", QString:f1]"},
        OperationCase{"LinkSandbox",
                      [](QuarantinePrivate& d) { d.linkSandbox(QStringLiteral("f1"), QStringLiteral("sb")); },
                      QStringLiteral("quarantine.linkToSandbox [QString:sb, QString:f1]")},
        OperationCase{"ByFileId",
                      [](QuarantinePrivate& d) { d.getQuarantinedFileByFileId(QStringLiteral("f1"), nullptr, false); },
                      QStringLiteral("quarantine.getQuarantinedFileByFileId [") + Instance + ", QString:f1]"},
        OperationCase{"ByFileIdAnyInstance",
                      [](QuarantinePrivate& d) { d.getQuarantinedFileByFileId(QStringLiteral("f1"), nullptr, true); },
                      QStringLiteral("quarantine.getQuarantinedFileByFileId [short:0, QString:f1]")},
        OperationCase{"ByDataId",
                      [](QuarantinePrivate& d) { d.getQuarantinedFileByDataId(QStringLiteral("d1"), nullptr); },
                      QStringLiteral("quarantine.getQuarantinedFileByDataId [") + Instance + ", QString:d1]"},
        OperationCase{"CountNeverPages",
                      [](QuarantinePrivate& d) {
                          // A count takes neither limit nor offset, and the command goes out even
                          // with a null count pointer.
                          QString error;
                          d.getQuarantinedFilesCount(QString(), QString(), nullptr, error);
                      },
                      QStringLiteral("quarantine.countFiles {instance_id=") + Instance + ", search_term=QString:}"},
        OperationCase{"ListingWithPagingAndView",
                      [](QuarantinePrivate& d) {
                          // The first number is the offset and the second the limit. They appear
                          // here the other way round because typed() follows key order.
                          QString error;
                          d.getQuarantinedFiles(0, 20, QStringLiteral("x"), QStringLiteral("v"), nullptr, error);
                      },
                      QStringLiteral("quarantine.getFiles {instance_id=") + Instance
                          + ", limit=qlonglong:20, offset=qlonglong:0, search_term=QString:x, view=QString:v}"},
        OperationCase{"ListingWithoutPaging",
                      [](QuarantinePrivate& d) {
                          // Negative numbers leave out limit and offset, and an empty view is left
                          // out as well. An empty search term is still sent, as an empty string.
                          QString error;
                          d.getQuarantinedFiles(-1, -1, QString(), QString(), nullptr, error);
                      },
                      QStringLiteral("quarantine.getFiles {instance_id=") + Instance + ", search_term=QString:}"},
        OperationCase{"CleanDb", [](QuarantinePrivate& d) { d.cleanDb(); },
                      QStringLiteral("quarantine.forceDeleteAll low [") + Instance + "]"},
        OperationCase{"NotAnalyzed",
                      [](QuarantinePrivate& d) {
                          QList<QString> ids;
                          d.getNotAnalyzedFileIds(ids);
                      },
                      QStringLiteral("quarantine.getNotAnalyzedFileIds [") + Instance + "]"},
        OperationCase{"RetentionBatch", [](QuarantinePrivate& d) { d.doCleanup(1700000000000); },
                      QStringLiteral("quarantine.deleteRequestsAfterTime low [") + Instance
                          + ", qlonglong:1700000000000, uint:100]"},
        OperationCase{"RetentionOfEverything", [](QuarantinePrivate& d) { d.doCleanup(0); },
                      QStringLiteral("quarantine.deleteAll [") + Instance + "]"}),
    [](const testing::TestParamInfo<OperationCase>& info) { return std::string(info.param.name); });

TEST_F(ScriptedQuarantine, ANegativeCutOffSendsNothing)
{
    // No record is older than a negative cut-off allows, so no command is needed, and false says
    // that no further call is due.
    EXPECT_FALSE(d.doCleanup(-5));
    EXPECT_TRUE(sent().isEmpty());
}

TEST_F(ScriptedQuarantine, ACountAnsweredWithoutARowFailsAndLeavesTheCount)
{
    script(QStringLiteral("quarantine.countFiles"), {});
    // Neither 0 nor the later answer 4, so a failing call that reset or overwrote the count would
    // show.
    quint64 count = 9;
    QString error;
    EXPECT_FALSE(d.getQuarantinedFilesCount(QString(), QString(), &count, error));
    EXPECT_EQ(count, 9u);
    // Scripting the command again replaces the answer without a row. The 4 in the first column
    // then overwrites the 9.
    script(QStringLiteral("quarantine.countFiles"), {QVariant(QVariantList{qlonglong(4)})});
    EXPECT_TRUE(d.getQuarantinedFilesCount(QString(), QString(), &count, error));
    EXPECT_EQ(count, 4u);
}

// One record row with its twelve columns in the order the look-ups and listings read them: the id
// first, the cloud ids last as comma-separated text. The tests vary only these two; the path is
// made from the id.
QVariantList recordRow(const QString& id, const QString& cloud)
{
    return {id, QStringLiteral("d"), QStringLiteral("n"), QString(), QString(), 0, QString(QStringLiteral("/q/") + id),
            qlonglong(5), QString(), 1, qlonglong(-1), cloud};
}

TEST_F(ScriptedQuarantine, FurtherRowsOfALookUpAddTheirCloudIdsUnsplitInOrder)
{
    // Three rows for one file make one record. The first splits "p1,,p2" into p1 and p2 and drops
    // the empty part, the second adds p3, and the third has no cloud id and adds nothing.
    script(QStringLiteral("quarantine.getQuarantinedFileByFileId"),
           {QVariant(recordRow(QStringLiteral("f1"), QStringLiteral("p1,,p2"))),
            QVariant(recordRow(QStringLiteral("f1"), QStringLiteral("p3"))),
            QVariant(recordRow(QStringLiteral("f1"), QString()))});
    QuarantinedFile record;
    EXPECT_TRUE(d.getQuarantinedFileByFileId(QStringLiteral("f1"), &record, false));
    EXPECT_EQ(record.cloudProcesses, (QStringList{QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("p3")}));
}

TEST_F(ScriptedQuarantine, AListingAppendsToTheListItIsGiven)
{
    script(QStringLiteral("quarantine.getFiles"), {QVariant(recordRow(QStringLiteral("b"), QString()))});
    // Starts with one record, so a listing that cleared the list first would end with size 1 and
    // not 2.
    QList<QuarantinedFile> list{sampleRecord()};
    QString error;
    EXPECT_TRUE(d.getQuarantinedFiles(0, 10, QString(), QString(), &list, error));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list.at(0).id, QStringLiteral("f1"));
    EXPECT_EQ(list.at(1).id, QStringLiteral("b"));
}

TEST_F(ScriptedQuarantine, RemovingARecordWithoutAPathDeletesNothingAndSucceeds)
{
    // The single column is the path of the removed record. A null one means there is no file to
    // delete, which counts as success and logs no 1141.
    script(QStringLiteral("quarantine.remove"), {QVariant(QVariantList{QString()})});
    LogCapture log;
    QString error;
    EXPECT_TRUE(d.removeFile(QStringLiteral("f1"), error));
    EXPECT_EQ(log.countId(1141), 0);
}

TEST_F(ScriptedQuarantine, ARemovedRecordWhosePathLiesOutsideTheFolderLeavesTheFileAlone)
{
    testsupport::SandboxFolder folder(QStringLiteral("quarantine"));
    ASSERT_TRUE(folder.isValid());
    d.setQuarantineDir(folder.path());
    // Two real files outside the quarantine folder. The second lies in a folder whose name is the
    // quarantine folder's plus an X, so a bare comparison of the path's beginning would take it
    // for a file inside.
    const QString victim = folder.besidePath(QStringLiteral("outside/keep"));
    const QString sibling = folder.path() + QStringLiteral("X/keep");
    for (const QString& file : {victim, sibling}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
        QFile made(file);
        ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    }
    // Taken once, after both files are made; each pass compares the whole sandbox with it, so the
    // loss of any other file would show too.
    const QStringList before = testsupport::treeOf(folder.sandboxPath());
    // Begins with the quarantine folder but leads to the first file once ".." is resolved, so the
    // path has to be cleaned before it is compared.
    const QString climbing = folder.path() + QStringLiteral("/../outside/keep");
    for (const QString& path : {victim, climbing, sibling}) {
        script(QStringLiteral("quarantine.remove"), {QVariant(QVariantList{path})});
        // A new capture for each path, so the count of 1 holds for that path alone.
        LogCapture log;
        QString error;
        // The record is already gone from the database, so the removal succeeds even though the
        // file is refused and 1141 is logged.
        EXPECT_TRUE(d.removeFile(QStringLiteral("f1"), error));
        EXPECT_EQ(log.countId(1141), 1) << path.toStdString();
        EXPECT_EQ(testsupport::treeOf(folder.sandboxPath()), before) << path.toStdString();
    }
}

TEST_F(ScriptedQuarantine, ANetworkStorageIdIsNeverDeletedAsALocalPath)
{
    QTemporaryDir folder;
    d.setQuarantineDir(folder.path());
    const QString nasId(64, QLatin1Char('c'));
    // The id has no slash, so used as a path it would resolve against the working directory. A
    // file is put exactly there to show such a deletion.
    const QString working = QDir::current().filePath(nasId);
    QFile file(working);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    script(QStringLiteral("quarantine.remove"), {QVariant(QVariantList{nasId})});
    // A batch row holds the path and then the file id. The path is not empty here, so doCleanup()
    // below returns true.
    script(QStringLiteral("quarantine.deleteRequestsAfterTime"), {QVariant(QVariantList{nasId, QStringLiteral("f2")})});
    LogCapture log;
    QString error;
    EXPECT_TRUE(d.removeFile(QStringLiteral("f1"), error));
    EXPECT_TRUE(d.doCleanup(10));
    EXPECT_TRUE(QFile::exists(working));
    // An id of this kind is skipped without a log line, unlike a local path outside the folder,
    // which logs 1141.
    EXPECT_EQ(log.countId(1141) + log.countId(4031), 0);
    // The file lies in the working directory and not in the temporary folder, so it has to be
    // removed by hand. The checks above are EXPECTs, so this line is reached even when they fail.
    QFile::remove(working);
}

TEST_F(ScriptedQuarantine, ABatchWhoseFirstPathIsEmptyEndsTheRunAndDeletesNoFile)
{
    QTemporaryDir folder;
    d.setQuarantineDir(folder.path());
    const QString stored = folder.filePath(QStringLiteral("b"));
    QFile file(stored);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The first row has no path, the second names a file that exists inside the folder.
    script(QStringLiteral("quarantine.deleteRequestsAfterTime"),
           {QVariant(QVariantList{QString(), QStringLiteral("a")}), QVariant(QVariantList{stored, QStringLiteral("b")})});
    LogCapture log;
    // An empty path in the first row is taken as the end of the work: the call returns false, logs
    // 4030 and does not go on to the path in the second row.
    EXPECT_FALSE(d.doCleanup(10));
    EXPECT_TRUE(QFile::exists(stored));
    const QList<QString> lines = log.linesWithId(4030);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(QLatin1String("Nothing left to delete")));
}

TEST_F(ScriptedQuarantine, FinalizingAddsToTheCacheOnlyWhileTheSwitchIsOn)
{
    QString error;
    // The switch is still off, so finalizing succeeds but leaves the cache empty.
    EXPECT_TRUE(d.finalizeFile(sampleRecord(), error));
    EXPECT_TRUE(QuarantinePrivateTestAccess::cache(d).isEmpty());
    d.setAutoQuarantine(true);
    EXPECT_TRUE(d.finalizeFile(sampleRecord(), error));
    EXPECT_EQ(QuarantinePrivateTestAccess::cache(d).keys(), QStringList{QStringLiteral("f1")});

    // The switch also governs removal from the cache: while it is off, removeFile() leaves the
    // entry of f1; once it is on, the same call drops it.
    d.setAutoQuarantine(false);
    script(QStringLiteral("quarantine.remove"), {QVariant(QVariantList{QString()})});
    EXPECT_TRUE(d.removeFile(QStringLiteral("f1"), error));
    EXPECT_EQ(QuarantinePrivateTestAccess::cache(d).size(), 1);
    d.setAutoQuarantine(true);
    EXPECT_TRUE(d.removeFile(QStringLiteral("f1"), error));
    EXPECT_TRUE(QuarantinePrivateTestAccess::cache(d).isEmpty());
}

TEST_F(ScriptedQuarantine, RetentionDropsTheDeletedIdsFromTheCache)
{
    d.setAutoQuarantine(true);
    d.addToCacheQuarantine(QStringLiteral("a"), 0);
    d.addToCacheQuarantine(QStringLiteral("b"), 0);
    // The path is null, so this batch ends the run with false, yet its id must still leave the
    // cache.
    script(QStringLiteral("quarantine.deleteRequestsAfterTime"), {QVariant(QVariantList{QString(), QStringLiteral("a")})});
    EXPECT_FALSE(d.doCleanup(10));
    // Deleting everything answers rows of the same form. The cache is empty in the end only if the
    // batch dropped "a" and this call dropped "b".
    script(QStringLiteral("quarantine.deleteAll"), {QVariant(QVariantList{QString(), QStringLiteral("b")})});
    EXPECT_FALSE(d.doCleanup(0));
    EXPECT_TRUE(QuarantinePrivateTestAccess::cache(d).isEmpty());
}

// ---- The cloud-upload cache ----

// One step on the cache and the state it leaves: "id:count" for a waiting
// entry, "id:count*" for one under analysis, in key order.
struct CacheStep
{
    std::function<void(QuarantinePrivate&)> step;
    QString after;
};

// A named run of steps on one cache. The steps build on each other, starting from an empty cache
// with the switch on.
struct CacheCase
{
    const char* name;
    QList<CacheStep> steps;
};

QString cacheState(QuarantinePrivate& d)
{
    QStringList entries;
    // Held in a local copy, so both iterators of the loop belong to the same container.
    const auto cache = QuarantinePrivateTestAccess::cache(d);
    for (auto it = cache.cbegin(); it != cache.cend(); ++it)
        entries.append(QStringLiteral("%1:%2%3").arg(it.key()).arg(it->totalFailedUpload).arg(it->analyzing ? "*" : ""));
    return entries.join(QLatin1Char(' '));
}

// The following helpers build steps that run later, when the test does. The lambda keeps the
// pointer id and not its text, which is enough for string literals, as they last as long as the
// program; QString and map arguments are copied.
std::function<void(QuarantinePrivate&)> add(const char* id, int count)
{
    return [=](QuarantinePrivate& d) { d.addToCacheQuarantine(QString::fromLatin1(id), count); };
}

std::function<void(QuarantinePrivate&)> state(const char* id, const QString& text)
{
    return [=](QuarantinePrivate& d) { d.handleNewCloudRequestState(QString::fromLatin1(id), text); };
}

std::function<void(QuarantinePrivate&)> analyze(const char* id)
{
    return [=](QuarantinePrivate& d) { d.markAsAnalyzing(QString::fromLatin1(id)); };
}

// The map gives a failure count for each id, and these counts are added to those already in the
// cache.
std::function<void(QuarantinePrivate&)> init(const QVariantMap& counts)
{
    return [=](QuarantinePrivate& d) { d.initCacheQuarantine(counts); };
}

std::function<void(QuarantinePrivate&)> switchTo(bool on)
{
    return [=](QuarantinePrivate& d) { d.setAutoQuarantine(on); };
}

class CloudCacheTest : public ScriptedQuarantine, public testing::WithParamInterface<CacheCase>
{
};

TEST_P(CloudCacheTest, EachStepLeavesTheExpectedEntries)
{
    // Adds are ignored while the switch is off, so it has to be on before the first step. A case
    // that needs it off has its own switchTo() step.
    d.setAutoQuarantine(true);
    int index = 0;
    for (const CacheStep& step : GetParam().steps) {
        step.step(d);
        // Checked after each step and without stopping, so one run shows every step that went
        // wrong; the index counts from 0.
        EXPECT_EQ(cacheState(d), step.after) << "after step " << index;
        ++index;
    }
}

using namespace tesk::core;

// A failure adds one and clears the mark, and an entry that goes above 2 is dropped. Initialising
// adds counts: the same map twice gives a 1+1=2, which stays, and b 2+2=4, which goes. A new id
// may enter with 3 and goes at its next failure. Initialising keeps the analysing mark, while
// addToCacheQuarantine() replaces both count and mark. States are matched exactly, so "finished"
// in lower case counts as a failure.
INSTANTIATE_TEST_SUITE_P(
    States, CloudCacheTest,
    testing::Values(
        CacheCase{"TheThirdFailureDropsAnEntry",
                  {{add("a", 0), "a:0"},
                   {analyze("a"), "a:0*"},
                   {state("a", CloudRequestState::FAILED), "a:1"},
                   {state("a", CloudRequestState::FAILED), "a:2"},
                   {state("a", CloudRequestState::FAILED), ""}}},
        CacheCase{"FinishedRemovesWhateverTheCount",
                  {{add("a", 2), "a:2"}, {analyze("a"), "a:2*"}, {state("a", CloudRequestState::FINISHED), ""}}},
        CacheCase{"InvalidAndUnknownStatesCountAsFailures",
                  {{add("a", 0), "a:0"},
                   {state("a", CloudRequestState::INVALID), "a:1"},
                   {state("a", QStringLiteral("finished")), "a:2"},
                   {state("a", QStringLiteral("SOMETHING")), ""}}},
        CacheCase{"InitWithThreeThenOneFailureDrops",
                  {{init({{QStringLiteral("a"), 3}}), "a:3"}, {state("a", CloudRequestState::FAILED), ""}}},
        CacheCase{"TheSameMapTwiceDropsWhatDoublesAboveTwo",
                  {{init({{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}, {QStringLiteral("c"), 0}}),
                    "a:1 b:2 c:0"},
                   {init({{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}, {QStringLiteral("c"), 0}}), "a:2 c:0"}}},
        CacheCase{"InitKeepsTheAnalysingMark",
                  {{add("a", 0), "a:0"}, {analyze("a"), "a:0*"}, {init({{QStringLiteral("a"), 1}}), "a:1*"}}},
        CacheCase{"AddingResetsAnAnalysingEntry",
                  {{add("a", 2), "a:2"}, {analyze("a"), "a:2*"}, {add("a", 1), "a:1"}}},
        CacheCase{"TheSwitchOffIgnoresOnlyAdds",
                  {{add("a", 0), "a:0"},
                   {switchTo(false), "a:0"},
                   {add("b", 0), "a:0"},
                   {init({{QStringLiteral("c"), 1}}), "a:0 c:1"},
                   {analyze("a"), "a:0* c:1"},
                   {state("c", CloudRequestState::FAILED), "a:0* c:2"}}},
        CacheCase{"UnknownIdsChangeNothing",
                  {{add("a", 1), "a:1"},
                   {analyze("x"), "a:1"},
                   {state("x", CloudRequestState::FINISHED), "a:1"}}},
        CacheCase{"ClearingEmptiesTheCache",
                  {{add("a", 1), "a:1"}, {[](QuarantinePrivate& d) { d.clearCacheQuarantine(); }, ""}}}),
    [](const testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

TEST_F(ScriptedQuarantine, IdsForUploadingComeInAscendingOrderWithoutThoseUnderAnalysis)
{
    d.setAutoQuarantine(true);
    QList<QString> ids{QStringLiteral("kept")};
    // With an empty cache the list keeps its one entry: ids are appended and the list is not
    // cleared.
    d.getFileIdsForUploading(ids);
    EXPECT_EQ(ids, QList<QString>{QStringLiteral("kept")});
    // Added out of order, so the ascending result comes from the cache and not from the order of
    // the calls.
    for (const char* id : {"c", "a", "d", "b"})
        d.addToCacheQuarantine(QString::fromLatin1(id), 0);
    // "c" stays in the cache but is left out of the uploads while it is under analysis, so a, b
    // and d remain.
    d.markAsAnalyzing(QStringLiteral("c"));
    d.getFileIdsForUploading(ids);
    EXPECT_EQ(ids, (QList<QString>{QStringLiteral("kept"), QStringLiteral("a"), QStringLiteral("b"),
                                   QStringLiteral("d")}));
}

TEST_F(ScriptedQuarantine, UnknownIdsLogTheirErrors)
{
    LogCapture log;
    // Neither id is in the cache. Each call logs an error of its own, which names the id it was
    // given.
    d.markAsAnalyzing(QStringLiteral("x"));
    d.handleNewCloudRequestState(QStringLiteral("y"), CloudRequestState::FAILED);
    const QList<QString> marked = log.linesWithId(4324);
    ASSERT_EQ(marked.size(), 1);
    EXPECT_TRUE(marked.constFirst().contains(QLatin1String("Not found file id in cache quarantine")));
    EXPECT_TRUE(marked.constFirst().contains(QLatin1String("fileId='x'")));
    const QList<QString> stated = log.linesWithId(4320);
    ASSERT_EQ(stated.size(), 1);
    EXPECT_TRUE(stated.constFirst().contains(QLatin1String("fileId='y'")));
}

TEST_F(ScriptedQuarantine, NotAnalyzedIdsAreAppendedAndLoggedAndAFailureAppendsNothing)
{
    // Two rows of one column each, a file id; they are appended behind "kept" in the order of the
    // rows.
    script(QStringLiteral("quarantine.getNotAnalyzedFileIds"),
           {QVariant(QVariantList{QStringLiteral("n1")}), QVariant(QVariantList{QStringLiteral("n2")})});
    LogCapture log;
    QList<QString> ids{QStringLiteral("kept")};
    d.getNotAnalyzedFileIds(ids);
    EXPECT_EQ(ids, (QList<QString>{QStringLiteral("kept"), QStringLiteral("n1"), QStringLiteral("n2")}));
    const QList<QString> info = log.linesWithId(4326);
    ASSERT_EQ(info.size(), 1);
    EXPECT_TRUE(info.constFirst().contains(QLatin1String("Get not analyze file ids from SQL")));

    // Replaces the two rows by an error for the second call, while the list still holds the three
    // ids of the first.
    fail(QStringLiteral("quarantine.getNotAnalyzedFileIds"));
    d.getNotAnalyzedFileIds(ids);
    // Still "kept", "n1" and "n2": the failed call neither adds to the list nor clears it.
    EXPECT_EQ(ids.size(), 3);
    const QList<QString> warned = log.linesWithId(4325);
    ASSERT_EQ(warned.size(), 1);
    EXPECT_TRUE(warned.constFirst().contains(QLatin1String("Could not get file ids that are not submitted to cloud")));
    EXPECT_TRUE(warned.constFirst().contains(QLatin1String("reason='down'")));
    // The capture covers both calls, and the info line is written once by each, so it appears
    // after the failure as well, next to the warning 4325.
    EXPECT_EQ(log.countId(4326), 2);
}

} // namespace
