/*
 * Runs an engine store against a scripted "dbpg" module and checks the command texts it sends, the
 * values it returns for scripted answers and failures, and what it leaves on disk. A test scripts
 * answers through rows() or fails(), calls the store, then reads the recorded commands back
 * through sent(), which empties the record for the next step. Manager, folder and store live in
 * one fixture shared by the helpers and derived fixtures, so answers, recorded commands and the
 * changed flag carry over between calls within a test. Tables feed the parameterized suites one
 * row per test. The tests at the end use TempDir alone on a real temporary folder.
 */
#include "update/updatepoolprivate.h"

#include "updatepooltestsupport.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"
#include "support/rowname.h"
#include "support/sandboxfolder.h"
#include "support/scriptedmodule.h"
#include "support/updatetestsupport.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace updatepoolprivate_scripted {

using tesk::update::Package;
using tesk::update::PackageState;
using tesk::update::PackageTypeEnum;
using tesk::update::TempDir;
using tesk::update::UpdatePoolPrivate;
using testsupport::LogCapture;

namespace {

// The manager's configuration, the scripting helpers and the read-back in sent() all address the
// module by this name, so they have to agree on it.
const QString Dbpg = QStringLiteral("dbpg");

// A value as the tests compare it: lists in brackets, 8-bit integers as
// numbers (not as characters), other values as text.
QString rendered(const QVariant& value)
{
    // A state 2 held in 8 bits has to read "2". toString() alone would give the character with
    // code 2, and no expected text could match it.
    if (value.typeId() == QMetaType::UChar || value.typeId() == QMetaType::SChar)
        return QString::number(value.toInt());
    // Recursion renders nested lists, so {300, 1, {1, 2}} becomes "[300,1,[1,2]]" and an empty
    // list "[]". Commas inside a text are not escaped: the one text "a,b" reads like the two texts
    // "a" and "b".
    if (value.typeId() == QMetaType::QVariantList) {
        QStringList items;
        for (const QVariant& item : value.toList())
            items.append(rendered(item));
        return u'[' + items.join(u',') + u']';
    }
    // A null value and an empty text both come out as nothing, as in "[300,x_linux,]". A test that
    // has to tell them apart must look at the raw argument instead.
    return value.toString();
}

} // namespace

// A row of a case table of texts.
struct NamedText
{
    const char* name;
    // The tests that use this table type decode it with QString::fromUtf8(). It points to a string
    // literal, so nobody owns or frees it.
    const char* text;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of NamedText. Without it a failing row would be printed as raw bytes.
void PrintTo(const NamedText& row, std::ostream* os)
{
    *os << row.name;
}

// The engine store on a scripted "dbpg", for what the store sends and for
// answers the real module never gives: a scripted command answers as
// scripted, any other with no rows.
class ScriptedUpdatePool : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp() and GoogleTest skips the test body, so no test runs on
        // a folder that was not created.
        ASSERT_TRUE(folder.isValid());
        // This 300 is the instance number that shows up in the expected command texts, for example
        // "engine.fetchPackages [300,1,3,4]".
        manager.init({{Dbpg, QVariantMap{{QStringLiteral("instance_id"), 300}}}});
        // Has to be scripted before store.init(): the store accepts 10 here, while a version of 11
        // makes init() throw.
        rows(QStringLiteral("utils.getSchemaVersion"), {QVariant(QVariantList{10})});
        store.init(&manager);
        // Drops the commands init() has just sent, so that the first sent() of a test starts with
        // the test's own calls.
        sent();
    }

    // GoogleTest also calls this when the body stopped at a failed ASSERT, so the module is reset
    // on that path too.
    void TearDown() override { testsupport::resetScriptedModule(manager, Dbpg); }

    // The outer list holds the rows, and a row is itself a list of columns wrapped in a QVariant:
    // {QVariant(QVariantList{10})} is one row with one column. An empty outer list means no rows.
    // A later call for the same command replaces the earlier answer.
    void rows(const QString& command, const QVariantList& answer)
    {
        testsupport::scriptModuleRows(manager, Dbpg, command, answer);
    }

    // Answers with an error code and text instead of rows, and takes the place of rows scripted
    // before for the same command. To combine both in one step, call rows() first and fails()
    // after it.
    void fails(const QString& command)
    {
        testsupport::scriptModuleAnswer(manager, Dbpg, command,
                                        {{QStringLiteral("rc"), -305}, {QStringLiteral("error"), QStringLiteral("boom")}});
    }

    // The commands sent since the last call, each with its arguments.
    QStringList sent()
    {
        // The record is fetched by an ordinary call to the same module. That call does not appear
        // among the commands, so tests can compare the whole list exactly.
        QVariantMap answer;
        manager.invoke({{QStringLiteral("module"), Dbpg}, {QStringLiteral("mid"), 9004}}, answer);
        QStringList commands;
        // value() gives an empty default for a missing key, so an answer without "output" or
        // "messages" ends as an empty list and not as a crash.
        for (const QVariant& message : answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("messages")).toList()) {
            const QVariantMap input = message.toMap().value(QStringLiteral("input")).toMap();
            // One blank separates the name from the rendered arguments, as in "engine.pinEngine
            // [300,x_linux,1,1]". sentNames() relies on that blank to cut the name off.
            commands.append(input.value(QStringLiteral("command")).toString() + u' '
                            + rendered(input.value(QStringLiteral("arguments"))));
        }
        return commands;
    }

    // Calls sent() and therefore empties the record as well. Use one of the two per step: a second
    // call would see nothing of the commands already read.
    QStringList sentNames()
    {
        QStringList names;
        for (const QString& command : sent())
            names.append(command.section(u' ', 0, 0));
        return names;
    }

    // Members are built in the order written and destroyed in reverse. The store is built from
    // folder.path() and is handed &manager in SetUp(), so both have to stand above it and outlive
    // it.
    tesk::Extension::ExtensionManager manager{QList<QString>{Dbpg}, QStringLiteral(SCRIPTED_DBPG_DIR)};
    // The store's folder lies inside the test's sandbox: a text that escapes
    // it by a fault reaches nothing of the machine's.
    testsupport::SandboxFolder folder;
    // The engine type is the 1 that follows the instance in most expected commands; a store of the
    // database type sends 2 in the same role. Queries have to wait for init() in SetUp().
    UpdatePoolPrivate store{folder.path(), PackageTypeEnum::engine};
};

// No answers are scripted, so the calls get no rows and their return values are ignored; the sent
// texts alone matter. The toggles and the pin drop the version from the engine id, so "x_1_linux"
// is sent as "x_linux", while getPackageStateById() sends the id whole.
TEST_F(ScriptedUpdatePool, CommandsCarryTheInstanceAndStoreTypeAndStateListsAsIntegers)
{
    store.updatePackageState(QStringLiteral("f1"), PackageState::staging);
    store.toggleEngineDisableById(QStringLiteral("x_1_linux"), PackageState::disabled);
    store.toggleEngineEnableById(QStringLiteral("x_1_linux"), PackageState::downloaded);
    store.setEnginePinnedState(QStringLiteral("x_1_linux"), true);
    // With false the version becomes a wildcard: "x_1_linux" turns into x\_%\_linux, which matches
    // all versions of the engine. With true, in the next call, the version stays: x\_1\_linux. The
    // underscores are escaped because a bare one matches any single character in an SQL LIKE
    // pattern.
    store.getLatestPackageFolderById(QStringLiteral("x_1_linux"), false);
    store.getLatestPackageFolderById(QStringLiteral("x_1_linux"), true);
    store.getPackageStateById(QStringLiteral("x_1_linux"));
    store.errorPackage(QStringLiteral("f1"));
    // The lists are compared in order and length, so a swapped, missing or additional command
    // fails the test. Among the numbers, staging is sent as 2, downloaded as 1, disabled as 9, and
    // errorPackage() sends 8.
    EXPECT_EQ(sent(), (QStringList{
                          QStringLiteral("engine.updateState [300,1,2,f1]"),
                          QStringLiteral("engine.toggleEngineOff [300,1,[1,2,3,5,6],x_linux,9]"),
                          QStringLiteral("engine.toggleEngineOn [300,1,x_linux,1,9]"),
                          QStringLiteral("engine.pinEngine [300,x_linux,1,1]"),
                          QStringLiteral("engine.selectLatestFolderById [300,1,x\\_%\\_linux,[1,2,3,5,6,9]]"),
                          QStringLiteral("engine.selectLatestFolderById [300,1,x\\_1\\_linux,[1,2,3,5,6,9]]"),
                          QStringLiteral("engine.fetchManualUpdatable [300,1,x_1_linux,[2,1,0,8]]"),
                          QStringLiteral("engine.setErrorPackage [300,1,f1,8]"),
                      }));
}

// modifyStateById() works in two steps: it looks up the latest folder of the engine, then updates
// the state of that folder. Without a folder the second step has no target, so it must not be sent
// and the changed flag must stay off.
TEST_F(ScriptedUpdatePool, AStateChangeByIdSendsNothingMoreWhenTheEngineHasNoLiveFolder)
{
    EXPECT_FALSE(store.modifyStateById(QStringLiteral("x_1_linux"), PackageState::production, false));
    EXPECT_EQ(sentNames(), QStringList{QStringLiteral("engine.selectLatestFolderById")});
    EXPECT_FALSE(store.getUpdateState());

    // With a folder row the update is addressed to "x_1_linux_Ab12Cd" and not to the engine id;
    // production is sent as 3.
    rows(QStringLiteral("engine.selectLatestFolderById"), {QVariant(QVariantList{QStringLiteral("x_1_linux_Ab12Cd")})});
    EXPECT_TRUE(store.modifyStateById(QStringLiteral("x_1_linux"), PackageState::production, false));
    // Index 0 holds the folder lookup and index 1 the update. value() gives an empty text when the
    // update is missing, so the comparison fails without an out-of-range access.
    EXPECT_EQ(sent().value(1), QStringLiteral("engine.updateState [300,1,3,x_1_linux_Ab12Cd]"));
    EXPECT_TRUE(store.getUpdateState());
}

// isUpdatable() asks two questions in turn. A row from "engine.fetchDownloaded" settles it as
// false at once; without one, "engine.fetchUpdatable" decides, and there a row means no and an
// empty answer means yes.
TEST_F(ScriptedUpdatePool, ADownloadedVersionIsNotUpdatableWithoutAskingFurther)
{
    rows(QStringLiteral("engine.fetchDownloaded"), {QVariant(QVariantList{QStringLiteral("f1")})});
    EXPECT_FALSE(store.isUpdatable(QStringLiteral("x_1_linux"), QStringLiteral("2")));
    // The 2 right after the engine id is the version text passed in. The numbers behind it come
    // from the store.
    EXPECT_EQ(sent(), QStringList{QStringLiteral("engine.fetchDownloaded [300,1,x_1_linux,2,0,7,8]")});

    rows(QStringLiteral("engine.fetchDownloaded"), {});
    EXPECT_TRUE(store.isUpdatable(QStringLiteral("x_1_linux"), QStringLiteral("2")));
    EXPECT_EQ(sent().value(1), QStringLiteral("engine.fetchUpdatable [300,1,x_1_linux,2,8,2]"));
    // An empty answer from this query means updatable, so a failure must not be read as an empty
    // answer: it has to give false and a log line of its own.
    fails(QStringLiteral("engine.fetchUpdatable"));
    LogCapture log;
    EXPECT_FALSE(store.isUpdatable(QStringLiteral("x_1_linux"), QStringLiteral("2")));
    EXPECT_EQ(log.countId(254), 1);
}

// The answers keep their meaning; the ok flag alone tells a failed query.
TEST_F(ScriptedUpdatePool, TheUpdatableAndPinnedQueriesTellAFailureFromANo)
{
    // One combination of query answers and failures, with the result and the ok flag expected for
    // it.
    struct Row
    {
        const char* name;
        // Commands that fail; the others answer as scripted below.
        QStringList failing;
        // True lets the first query answer with a folder row.
        bool downloaded;
        // True lets the second query answer with a folder row, which makes the version not
        // updatable.
        bool heldBack;
        bool updatable;
        // Expected value of the flag passed by pointer: false as soon as one of the queries
        // failed, whatever the result says.
        bool ok;
    };
    // When just the downloaded query fails, the result is still true: the failure counts as "not
    // downloaded", the second query runs, and its empty answer means updatable. Only ok tells that
    // result from a real yes. When the updatable query fails, the result is false as well.
    const Row table[] = {
        {"both answer, no row", {}, false, false, true, true},
        {"a downloaded version", {}, true, false, false, true},
        {"a version held back", {}, false, true, false, true},
        {"the downloaded query fails", {QStringLiteral("engine.fetchDownloaded")}, false, false, true, false},
        {"the updatable query fails", {QStringLiteral("engine.fetchUpdatable")}, false, false, false, false},
        {"both fail",
         {QStringLiteral("engine.fetchDownloaded"), QStringLiteral("engine.fetchUpdatable")},
         false,
         false,
         false,
         false},
    };
    const QVariantList folderRow{QVariant(QVariantList{QStringLiteral("f1")})};
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        // Both commands are scripted anew for each row, so nothing carries over from the row
        // before. The failures come afterwards because they have to replace these answers.
        rows(QStringLiteral("engine.fetchDownloaded"), row.downloaded ? folderRow : QVariantList());
        rows(QStringLiteral("engine.fetchUpdatable"), row.heldBack ? folderRow : QVariantList());
        for (const QString& command : row.failing)
            fails(command);
        // Starts as the opposite of the expected value, so a call that leaves the flag untouched
        // fails the comparison below.
        bool ok = !row.ok;
        EXPECT_EQ(store.isUpdatable(QStringLiteral("x_1_linux"), QStringLiteral("2"), &ok), row.updatable);
        EXPECT_EQ(ok, row.ok);
    }

    rows(QStringLiteral("engine.isPinned"), {QVariant(QVariantList{true})});
    // Starts false so that the successful call has to set it. It is then true when the failing
    // call runs, which in turn has to clear it.
    bool ok = false;
    EXPECT_TRUE(store.isPinned(QStringLiteral("x_1_linux"), &ok));
    EXPECT_TRUE(ok);
    fails(QStringLiteral("engine.isPinned"));
    LogCapture log;
    EXPECT_FALSE(store.isPinned(QStringLiteral("x_1_linux"), &ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.countId(3414), 1);
}

// createPackage() has to notice the missing parent before it talks to the database: one log line
// names the path, no command goes out and the changed flag stays off.
TEST_F(ScriptedUpdatePool, AMissingParentGivesWarning862AndSendsNothing)
{
    LogCapture log;
    const QString missing = folder.filePath(QStringLiteral("missing"));
    // QString() compares equal to any empty text, so this checks for an empty result and does not
    // insist on a null one.
    EXPECT_EQ(store.createPackage(QDir(missing), QStringLiteral("x_1_linux"), QStringLiteral("1"), false), QString());
    const QList<QString> lines = log.linesWithId(862);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(missing)) << lines.constFirst().toStdString();
    EXPECT_TRUE(sent().isEmpty());
    EXPECT_FALSE(store.getUpdateState());
}

// A class of its own adds the table parameter, so the plain TEST_F tests can go on using the base
// fixture without one.
class ScriptedUpdatePoolRefusedId : public ScriptedUpdatePool, public testing::WithParamInterface<NamedText>
{
};

// The id has to be refused before a folder is made or a command is sent, and the log line has to
// quote the id as given.
TEST_P(ScriptedUpdatePoolRefusedId, NamesNoFolderAndSendsNothing)
{
    const QString id = QString::fromUtf8(GetParam().text);
    LogCapture log;
    EXPECT_EQ(store.createPackage(QDir(folder.path()), id, QStringLiteral("1"), false), QString());
    const QList<QString> lines = log.linesWithId(862);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.constFirst().contains(id)) << lines.constFirst().toStdString();
    EXPECT_TRUE(sent().isEmpty());
    EXPECT_TRUE(updatetest::folderEntries(folder.path()).isEmpty());
    // An id such as "../x_1_linux" would put its folder one level up, where the check of the
    // store's own folder would not see it. The pattern ends in * because package folders carry a
    // suffix after the id, as in "x_1_linux_Ab12Cd".
    EXPECT_TRUE(QDir(folder.path() + QStringLiteral("/..")).entryList({QStringLiteral("x_1_linux_*")}).isEmpty());
}

// The accepted form is name, number and platform joined by underscores, as in "x_1_linux". Each
// row departs from it in one way. The last literal is the text x\_1_linux, with a single
// backslash.
const NamedText RefusedIds[] = {
    {"two parts", "x_linux"},
    {"version not a number", "x_a_linux"},
    {"unknown platform", "x_1_solaris"},
    {"a folder up", "../x_1_linux"},
    {"a slash in the name", "a/b_1_linux"},
    {"a leading dot", ".x_1_linux"},
    {"a blank", "x y_1_linux"},
    {"a wildcard", "x*_1_linux"},
    {"a backslash", "x\\_1_linux"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ScriptedUpdatePoolRefusedId, testing::ValuesIn(RefusedIds),
                         testsupport::rowName<NamedText>);

// The first column of the insert's answer tells whether a configuration exists. If there is no
// row, no column or an empty text, the store asks for a blank one; a configuration id stops it
// from doing so.
TEST_F(ScriptedUpdatePool, TheInsertAnswerDecidesWhetherABlankConfigurationIsAskedFor)
{
    struct Answer
    {
        const char* name;
        QVariantList rows;
        // How many "engine.addBlankConfiguration" commands the creation is expected to send.
        int blanks;
    };
    const Answer answers[] = {
        {"no row", {}, 1},
        {"a row without columns", {QVariant(QVariantList{})}, 1},
        {"an empty first column", {QVariant(QVariantList{QString()})}, 1},
        {"the configuration id", {QVariant(QVariantList{QStringLiteral("x_linux")})}, 0},
    };
    for (const Answer& answer : answers) {
        rows(QStringLiteral("engine.insertPackage"), answer.rows);
        // The same id is created once per answer in the same parent folder and has to succeed each
        // time, so folders of earlier rounds must not get in the way.
        const QString path = store.createPackage(QDir(folder.path()), QStringLiteral("x_1_linux"), QStringLiteral("1"),
                                                 true);
        EXPECT_FALSE(path.isEmpty()) << answer.name;
        const QStringList commands = sent();
        EXPECT_EQ(commands.filter(QStringLiteral("engine.addBlankConfiguration [300,x_linux]")).size(), answer.blanks)
            << answer.name;
        const QString insert = commands.filter(QStringLiteral("engine.insertPackage")).value(0);
        // The folder name sent to the database has to be the last part of the returned path,
        // otherwise the record would point to another folder than the one on disk. Start and end
        // of the command are checked; the arguments between them are left open.
        EXPECT_TRUE(insert.startsWith(QStringLiteral("engine.insertPackage [300,x_linux,x_1_linux,1,1,")
                                      + QFileInfo(path).fileName() + QStringLiteral(",0,")))
            << insert.toStdString();
        EXPECT_TRUE(insert.endsWith(QStringLiteral(",1]"))) << insert.toStdString();
    }
}

// createPackage() makes the folder first, then asks whether its name is unique, then inserts the
// record. If either command fails, the folder has to go again, or it would stay on disk without a
// record.
TEST_F(ScriptedUpdatePool, AFailedCheckOrInsertRemovesTheFolderAndLeavesTheFlag)
{
    for (const auto& [command, id] : {std::pair{"engine.isUniqueEngineFolder", 255}, std::pair{"engine.insertPackage", 256}}) {
        // Takes back the failure scripted in the round before. Otherwise the uniqueness check
        // would fail again in the second round and the insert would never be reached.
        testsupport::resetScriptedModule(manager, Dbpg);
        fails(QString::fromLatin1(command));
        LogCapture log;
        EXPECT_EQ(store.createPackage(QDir(folder.path()), QStringLiteral("x_1_linux"), QStringLiteral("1"), false),
                  QString());
        EXPECT_EQ(log.countId(id), 1) << command;
        EXPECT_TRUE(updatetest::folderEntries(folder.path()).isEmpty()) << command;
        EXPECT_FALSE(store.getUpdateState()) << command;
        EXPECT_EQ(sentNames().filter(QStringLiteral("addBlankConfiguration")).size(), 0);
    }
}

// The record is removed before the folder. When the database refuses, the folder has to stay,
// because the record still refers to it.
TEST_F(ScriptedUpdatePool, AFailedRemovalLogsBothLinesDeletesNothingAndLeavesTheFlag)
{
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("f1")));
    fails(QStringLiteral("engine.removePackage"));
    LogCapture log;
    store.removePackage(QStringLiteral("f1"));
    // Both ids are counted in one copy of the lines, so the two counts describe the same state of
    // the log.
    const QList<QString> lines = log.sync();
    EXPECT_EQ(testsupport::linesOf(lines, 343).size(), 1);
    EXPECT_EQ(testsupport::linesOf(lines, 4343).size(), 1);
    EXPECT_TRUE(QFileInfo(folder.filePath(QStringLiteral("f1"))).isDir());
    EXPECT_FALSE(store.getUpdateState());
}

// Lays out a small tree around a store and removes a folder text through both entry points. The
// two tests share it, one with the store's name check on and one with it off.
class ScriptedUpdatePoolForeignFolder : public ScriptedUpdatePool, public testing::WithParamInterface<NamedText>
{
protected:
    // In the sandbox: "store/kept" and "victim" beside the store's folder;
    // answers the row's text with OUTSIDE standing for the sandbox.
    static QString layOut(const QString& sandbox)
    {
        // EXPECT and not ASSERT, because the fatal form returns without a value and does not
        // compile in a function that returns one. mkpath() also creates the missing parents, so it
        // has to run before the mkdir() below, which makes a single level.
        EXPECT_TRUE(QDir().mkpath(sandbox + QStringLiteral("/store/kept")));
        EXPECT_TRUE(QDir().mkdir(sandbox + QStringLiteral("/victim")));
        // With the sandbox at /tmp/s, "OUTSIDE/victim" becomes "/tmp/s/victim". Rows without the
        // marker pass through unchanged.
        return QString::fromUtf8(GetParam().text).replace(QStringLiteral("OUTSIDE"), sandbox);
    }

    // The database names text as the removed package's folder, and the
    // folder text is removed the other way too.
    void removeBothWays(UpdatePoolPrivate& from, const QString& text)
    {
        // removePackage() deletes the folder named in the database's answer and not the one passed
        // in. That is how the row's text reaches the deletion although the call below says "kept".
        rows(QStringLiteral("engine.removePackage"), {QVariant(QVariantList{text})});
        from.removePackage(QStringLiteral("kept"));
        from.removeFolderPackage(text);
    }
};

// Folder texts from the database are names inside the store's folder:
// nothing outside it, nor the store's folder itself, is ever deleted.
TEST_P(ScriptedUpdatePoolForeignFolder, IsNotDeletedButLogged)
{
    // layOut() builds its tree under the fixed name "store". This makes sure that it is the folder
    // the fixture's store really works on, else "kept" would lie elsewhere.
    ASSERT_EQ(folder.path(), folder.besidePath(QStringLiteral("store")));
    const QString text = layOut(folder.sandboxPath());
    const QStringList before = testsupport::treeOf(folder.sandboxPath());
    LogCapture log;

    removeBothWays(store, text);
    // One line for each of the two ways: through the database's answer and through the direct
    // call.
    EXPECT_EQ(log.countId(5135), 2);
    EXPECT_EQ(testsupport::treeOf(folder.sandboxPath()), before);
    // The record is gone all the same.
    EXPECT_TRUE(store.getUpdateState());
}

// The sandbox is what keeps a fault of the check above from reaching the
// machine: without the check every row deletes, and only inside it.
TEST_P(ScriptedUpdatePoolForeignFolder, WithoutTheNameCheckDeletesOnlyInsideTheSandbox)
{
    // An outer folder around the sandbox. A deletion that climbs out of the sandbox would still
    // land in here, where the witness file makes it visible.
    QTemporaryDir around;
    ASSERT_TRUE(around.isValid());
    ASSERT_TRUE(QDir(around.path()).mkdir(QStringLiteral("witness")));
    updatetest::writeFile(around.filePath(QStringLiteral("witness/file")), "w");
    const QString sandbox = around.filePath(QStringLiteral("sandbox"));
    const QString text = layOut(sandbox);
    // A second store, so that the check is switched off on this object alone and the fixture's
    // store keeps it.
    UpdatePoolPrivate unchecked{sandbox + QStringLiteral("/store"), PackageTypeEnum::engine};
    // The schema version scripted in SetUp() is still in place and answers this second init() too.
    unchecked.init(&manager);
    tesk::update::UpdatePoolPrivateTestAccess::skipFolderNameCheck(unchecked);
    // Taken after the layout and init(), so that any difference found later comes from the
    // removals.
    const QStringList sandboxBefore = testsupport::treeOf(sandbox);
    const auto outsideTheSandbox = [&] {
        // The negative lookahead drops entries that begin with "sandbox/" and keeps the others,
        // such as those of the witness folder.
        return testsupport::treeOf(around.path()).filter(QRegularExpression(QStringLiteral("^(?!sandbox/)")));
    };
    const QStringList before = outsideTheSandbox();

    removeBothWays(unchecked, text);
    // The row ".." names the sandbox itself, which may then be gone; an empty list stands for its
    // tree in that case. The tree has to differ from before, which proves that the row really
    // deletes something once the check is off.
    EXPECT_NE(QFileInfo::exists(sandbox) ? testsupport::treeOf(sandbox) : QStringList(), sandboxBefore);
    EXPECT_EQ(outsideTheSandbox(), before);
}

// Seen from the store's folder, "../victim" leads to the sibling folder, "." to the folder itself
// and ".." to the sandbox. "kept/../kept" ends inside the store, yet it is refused because it is a
// path and not a plain name.
const NamedText ForeignFolders[] = {
    {"an absolute path", "OUTSIDE/victim"},
    {"a path up", "../victim"},
    {"a nested path", "kept/../kept"},
    {"the folder itself", "."},
    {"its parent", ".."},
    {"an empty text", ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, ScriptedUpdatePoolForeignFolder, testing::ValuesIn(ForeignFolders),
                         testsupport::rowName<NamedText>);

// Removing a package must unlink a symbolic link and not follow it, or the contents of a folder
// outside the store would be lost.
TEST_F(ScriptedUpdatePool, APackageFolderThatIsALinkLosesOnlyTheLink)
{
    const QString target = folder.besidePath(QStringLiteral("target"));
    ASSERT_TRUE(QDir().mkdir(target));
    updatetest::writeFile(target + QStringLiteral("/file"), "x");
    ASSERT_TRUE(QFile::link(target, folder.filePath(QStringLiteral("f1"))));
    rows(QStringLiteral("engine.removePackage"), {QVariant(QVariantList{QStringLiteral("f1")})});

    store.removePackage(QStringLiteral("f1"));
    // isSymLink() looks at the link itself. exists() follows it, so it would report false for a
    // link whose target is gone and could not prove that the link was removed.
    EXPECT_FALSE(QFileInfo(folder.filePath(QStringLiteral("f1"))).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(target + QStringLiteral("/file")));
}

// Walks the changed flag through failures and odd answers. The steps build on one another: the
// flag is reset between them, since a flag left on would hide whether the next call set it.
TEST_F(ScriptedUpdatePool, TheChangedFlagFollowsEachAnswer)
{
    LogCapture log;
    fails(QStringLiteral("engine.setErrorPackage"));
    store.errorPackage(QStringLiteral("f1"));
    EXPECT_EQ(log.countId(1100), 1);
    // errorPackage() sets the flag even though its command failed, unlike the other failing
    // commands below.
    EXPECT_TRUE(store.getUpdateState());
    // The reset reports 1 when the flag was on and turns it off. The last line of this test shows
    // the 0 for a flag that was already off.
    EXPECT_EQ(store.resetUpdateState(), 1);

    // A toggle that answers 0, or no row at all, returns false but still turns the flag on. Only a
    // failed command leaves it off, as the next block shows.
    rows(QStringLiteral("engine.toggleEngineOff"), {QVariant(QVariantList{0})});
    EXPECT_FALSE(store.toggleEngineDisableById(QStringLiteral("x_1_linux"), PackageState::disabled));
    EXPECT_TRUE(store.getUpdateState());
    store.resetUpdateState();
    rows(QStringLiteral("engine.toggleEngineOn"), {});
    EXPECT_FALSE(store.toggleEngineEnableById(QStringLiteral("x_1_linux"), PackageState::downloaded));
    EXPECT_TRUE(store.getUpdateState());
    store.resetUpdateState();

    fails(QStringLiteral("engine.toggleEngineOff"));
    fails(QStringLiteral("engine.updateState"));
    EXPECT_FALSE(store.toggleEngineDisableById(QStringLiteral("x_1_linux"), PackageState::disabled));
    EXPECT_FALSE(store.updatePackageState(QStringLiteral("f1"), PackageState::staging));
    // The log has been captured since the start of the test, so a count of one also proves that
    // the earlier toggle, which was answered with 0, logged no such line.
    EXPECT_EQ(log.countId(1603), 1);
    EXPECT_EQ(log.countId(252), 1);
    EXPECT_FALSE(store.getUpdateState());

    // Pinning is stricter than the toggles: a row with an empty first column, or without columns,
    // gives false and leaves the flag off.
    rows(QStringLiteral("engine.pinEngine"), {QVariant(QVariantList{QString()})});
    EXPECT_FALSE(store.setEnginePinnedState(QStringLiteral("x_1_linux"), true));
    rows(QStringLiteral("engine.pinEngine"), {QVariant(QVariantList{})});
    EXPECT_FALSE(store.setEnginePinnedState(QStringLiteral("x_1_linux"), true));
    EXPECT_FALSE(store.getUpdateState());
    EXPECT_EQ(store.resetUpdateState(), 0);
}

// A failed lookup has to look like "nothing found": false, an empty text, an empty list or an
// empty record. For isBrandNewPackage() nothing found means true.
TEST_F(ScriptedUpdatePool, FailedLookupsAnswerNothingAndABrandNewEngine)
{
    for (const char* command : {"engine.isPinned", "engine.selectLatestFolderById", "engine.fetchDownloaded",
                                "engine.fetchPackageOfEngine", "engine.fetchPackageById", "engine.fetchManualUpdatable"})
        fails(QString::fromLatin1(command));
    LogCapture log;
    EXPECT_FALSE(store.isPinned(QStringLiteral("x_1_linux")));
    EXPECT_EQ(store.getLatestPackageFolderById(QStringLiteral("x_1_linux"), true), QString());
    EXPECT_TRUE(store.isBrandNewPackage(QStringLiteral("x_1_linux")));
    EXPECT_FALSE(store.wasPackageDownloaded(QStringLiteral("x_1_linux"), QStringLiteral("1")));
    EXPECT_TRUE(store.getPackage(QStringLiteral("x_1_linux"), PackageState::production, {}).engineId.isEmpty());
    EXPECT_FALSE(store.isDisabled(QStringLiteral("x_1_linux")));
    EXPECT_TRUE(store.getPackagesWithId(QStringLiteral("x_1_linux")).isEmpty());
    EXPECT_TRUE(store.getPackageStateById(QStringLiteral("x_1_linux")).isEmpty());
    const QList<QString> lines = log.sync();
    // Eight calls share six failing commands, so an id may be logged more than once; the test asks
    // for at least one line per id.
    for (const int id : {3414, 642, 428, 342, 3835, 641})
        EXPECT_FALSE(testsupport::linesOf(lines, id).isEmpty()) << id;
}

// State numbers from the rows become enum values, 1 for downloaded and 2 for staging, and the
// pairs stay in the order of the rows.
TEST_F(ScriptedUpdatePool, PairsOfStateAndFolderKeepTheRowOrder)
{
    rows(QStringLiteral("engine.fetchManualUpdatable"),
         {QVariant(QVariantList{1, QStringLiteral("A")}), QVariant(QVariantList{2, QStringLiteral("B")})});
    const QList<std::pair<PackageState, QString>> expected = {{PackageState::downloaded, QStringLiteral("A")},
                                                              {PackageState::staging, QStringLiteral("B")}};
    EXPECT_EQ(store.getPackageStateById(QStringLiteral("x_1_linux")), expected);
}

struct PackageRow
{
    const char* name;
    // The columns as the database would give them; their position alone decides which field they
    // fill.
    QVariantList row;
    // The expected fields joined by '|'. Their order differs from the columns: the version is the
    // second column but the fourth field.
    const char* record;
};

void PrintTo(const PackageRow& row, std::ostream* os)
{
    *os << row.name;
}

class PackageRowReading : public ScriptedUpdatePool, public testing::WithParamInterface<PackageRow>
{
};

TEST_P(PackageRowReading, GivesTheRecord)
{
    EXPECT_EQ(updatetest::recordLine(store._createUpdatePackage(GetParam().row)), QString::fromUtf8(GetParam().record));
}

// Engine id, version, two texts and the folder: the first five columns of a package row. Has to
// stay above PackageRows, because both are built at program start in the order written and
// withTail() reads this list for the table.
const QVariantList Base = {QStringLiteral("x_1_linux"), QStringLiteral("1.0"), QStringLiteral("X"),
                           QStringLiteral("av"),        QStringLiteral("x_1_linux_Ab12Cd")};

// Adds the columns after the folder: archive name, state, download time and, optionally, the flag.
QVariantList withTail(const QVariantList& tail)
{
    return Base + tail;
}

// The archive and descriptor paths are made of the folder, a slash and the file name, so a missing
// archive name leaves "x_1_linux_Ab12Cd/" and a row without a folder leaves "/". Missing number
// columns read as 0 and a missing flag as false. The flag texts "FALSE" and "0" also read as
// false. The time 1700000000123 needs 64 bits.
const PackageRow PackageRows[] = {
    {"an archive name and the stored flag off", withTail({QStringLiteral("avengine.zip"), 3, qlonglong(1700000000123), false}),
     "x_1_linux|X|av|1.0|x_1_linux_Ab12Cd/avengine.zip|x_1_linux_Ab12Cd/packagedescriptor.yml|3|1700000000123|"
     "x_1_linux_Ab12Cd|false"},
    {"an archive name without the flag column",
     withTail({QStringLiteral("avengine.zip"), 3, qlonglong(5)}),
     "x_1_linux|X|av|1.0|x_1_linux_Ab12Cd/avengine.zip|x_1_linux_Ab12Cd/packagedescriptor.yml|3|5|x_1_linux_Ab12Cd|"
     "false"},
    {"no archive name and the stored flag on", withTail({QString(), 1, qlonglong(5), true}),
     "x_1_linux|X|av|1.0|x_1_linux_Ab12Cd/|x_1_linux_Ab12Cd/packagedescriptor.yml|1|5|x_1_linux_Ab12Cd|true"},
    {"a stored flag text FALSE", withTail({QStringLiteral("a.zip"), 1, qlonglong(5), QStringLiteral("FALSE")}),
     "x_1_linux|X|av|1.0|x_1_linux_Ab12Cd/a.zip|x_1_linux_Ab12Cd/packagedescriptor.yml|1|5|x_1_linux_Ab12Cd|false"},
    {"a stored flag text 0", withTail({QStringLiteral("a.zip"), 1, qlonglong(5), QStringLiteral("0")}),
     "x_1_linux|X|av|1.0|x_1_linux_Ab12Cd/a.zip|x_1_linux_Ab12Cd/packagedescriptor.yml|1|5|x_1_linux_Ab12Cd|false"},
    {"a short row", {QStringLiteral("y_1_linux")}, "y_1_linux||||/|/packagedescriptor.yml|0|0||false"},
};

INSTANTIATE_TEST_SUITE_P(Rows, PackageRowReading, testing::ValuesIn(PackageRows), testsupport::rowName<PackageRow>);

// The remaining columns of a row are ignored, and a row without columns is skipped and leaves no
// empty entry: {x, 1}, {} and {y} give x, y.
TEST_F(ScriptedUpdatePool, TheFirstColumnsOfRowsWithColumns)
{
    EXPECT_EQ(store._getQueryResult({QVariant(QVariantList{QStringLiteral("x"), 1}), QVariant(QVariantList{}),
                                     QVariant(QVariantList{QStringLiteral("y")})}),
              (QList<QString>{QStringLiteral("x"), QStringLiteral("y")}));
}

TEST(PackageRecord, AMovedRecordKeepsItsNumbersAndFlagAndLosesItsTexts)
{
    Package source;
    source.engineId = QStringLiteral("x_1_linux");
    source.folder = QStringLiteral("f");
    source.state = PackageState::production;
    source.downloadTime = 42;
    source.generated = true;
    // Moving takes the texts over, while moving a number or a bool merely copies it. The source is
    // read afterwards on purpose: it keeps 3, 42 and true but has empty texts.
    const Package moved = std::move(source);
    EXPECT_EQ(updatetest::recordLine(moved), QStringLiteral("x_1_linux||||||3|42|f|true"));
    EXPECT_EQ(updatetest::recordLine(source), QStringLiteral("||||||3|42||true"));
}

// Most states in these commands are chosen by the store and not by the caller: getPackages() takes
// no argument yet sends 3 and 4. getOldFoldersFromDownloadTime() puts the configuration id
// "x_linux" before the instance, and the global names are asked for without an instance.
TEST_F(ScriptedUpdatePool, ListQueriesSendTheirFixedStatesAndTheConfigurationIdFirst)
{
    store.getPackagesByState(PackageState::staging);
    store.getPackages();
    store.getPackagesStatus();
    store.getPackagesForCleanup();
    store.getGlobalAVNames();
    store.getEngineIds(PackageState::production);
    store.getFolders(PackageState::downloading);
    store._getAvailableFolders();
    store.getOldFoldersFromDownloadTime(QStringLiteral("x_12_linux"), quint64(1700000000123));
    store.getStateByFolder(QStringLiteral("f1"));
    EXPECT_EQ(sent(), (QStringList{
                          QStringLiteral("engine.fetchPackagesByState [300,1,2]"),
                          QStringLiteral("engine.fetchPackages [300,1,3,4]"),
                          QStringLiteral("engine.fetchPackagesStatus [300,1,3,4,9]"),
                          QStringLiteral("engine.fetchPackagesForCleanUp [300,1,3,4]"),
                          QStringLiteral("engine.fetchGlobalAVNames [1,4]"),
                          QStringLiteral("engine.getEngineIdsByState [300,1,3]"),
                          QStringLiteral("engine.getFolderByState [300,1,0]"),
                          QStringLiteral("engine.isPackageExisted [300,1,4,8]"),
                          QStringLiteral("engine.getOldFolderFromDownloadTime [x_linux,300,1,1700000000123]"),
                          QStringLiteral("engine.fetchPackageStateByFolder [300,1,f1]"),
                      }));
}

TEST_F(ScriptedUpdatePool, TheDatabaseStoreAsksForEngineNamesOfItsTypeWithoutTheInstance)
{
    UpdatePoolPrivate databases{folder.path(), PackageTypeEnum::database};
    databases.init(&manager);
    // Drops the commands of the second store's init(); both stores send through the same manager.
    sent();
    // These rows carry the name first and the engine id second, the reverse of the record. B comes
    // before A to show that the store does not sort.
    rows(QStringLiteral("engine.fetchGlobalAVNames"),
         {QVariant(QVariantList{QStringLiteral("B AV"), QStringLiteral("b_1_linux")}),
          QVariant(QVariantList{QStringLiteral("A AV"), QStringLiteral("a_1_linux")})});
    QStringList names;
    for (const Package& p : databases.getGlobalAVNames())
        names.append(updatetest::recordLine(p));
    EXPECT_EQ(sent(), QStringList{QStringLiteral("engine.fetchGlobalAVNames [2,4]")});
    EXPECT_EQ(names, (QStringList{QStringLiteral("b_1_linux|B AV|||||0|0||false"),
                                  QStringLiteral("a_1_linux|A AV|||||0|0||false")}));
}

TEST_F(ScriptedUpdatePool, PackageListsAndTextListsKeepTheRowOrder)
{
    // The {} entries are null columns; they keep the folder in the fifth place. The rows stand in
    // reverse alphabetical order, so a store that sorted them would fail.
    const QVariantList packageRows = {QVariant(QVariantList{QStringLiteral("b_1_linux"), QStringLiteral("1"), {}, {},
                                                            QStringLiteral("B")}),
                                      QVariant(QVariantList{QStringLiteral("a_1_linux"), QStringLiteral("1"), {}, {},
                                                            QStringLiteral("A")})};
    rows(QStringLiteral("engine.fetchPackagesByState"), packageRows);
    QStringList folders;
    for (const Package& p : store.getPackagesByState(PackageState::downloaded))
        folders.append(p.folder);
    EXPECT_EQ(folders, (QStringList{QStringLiteral("B"), QStringLiteral("A")}));

    // A row without a column adds nothing, an empty first column the empty text.
    rows(QStringLiteral("engine.getFolderByState"),
         {QVariant(QVariantList{QStringLiteral("z")}), QVariant(QVariantList{}), QVariant(QVariantList{QString()}),
          QVariant(QVariantList{QStringLiteral("a")})});
    EXPECT_EQ(store.getFolders(PackageState::staging), (QList<QString>{QStringLiteral("z"), QString(), QStringLiteral("a")}));
}

// A case whose result fits in a plain text. The state, schema and dependency info suites share it,
// each with its own table.
struct Answer
{
    const char* name;
    QVariantList rows;
    // Compared as text, so a state stands here as its number, for example "-1".
    const char* result;
};

void PrintTo(const Answer& row, std::ostream* os)
{
    *os << row.name;
}

class ScriptedStateByFolder : public ScriptedUpdatePool, public testing::WithParamInterface<Answer>
{
};

// A state that cannot be read must come back as -1 and not as 0, because 0 is the number of the
// downloading state.
TEST_P(ScriptedStateByFolder, ReadsTheFirstColumnOfTheFirstRow)
{
    rows(QStringLiteral("engine.fetchPackageStateByFolder"), GetParam().rows);
    EXPECT_EQ(QString::number(int(store.getStateByFolder(QStringLiteral("f1")))), QString::fromLatin1(GetParam().result));
}

// With the rows 9 and 3 the first one wins. The text "2" converts to a number, while "two" and a
// null column do not and give -1.
const Answer StateAnswers[] = {
    {"no row", {}, "-1"},
    {"a row without columns", {QVariant(QVariantList{})}, "-1"},
    {"a first column that is no number", {QVariant(QVariantList{QStringLiteral("two")})}, "-1"},
    {"a null state", {QVariant(QVariantList{QVariant()})}, "-1"},
    {"several rows", {QVariant(QVariantList{9}), QVariant(QVariantList{3})}, "9"},
    {"a state as text", {QVariant(QVariantList{QStringLiteral("2")})}, "2"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ScriptedStateByFolder, testing::ValuesIn(StateAnswers), testsupport::rowName<Answer>);

// What "engine.getConfiguration" answers, what the store returns and the
// commands it sends after it.
struct ConfigurationAnswer
{
    const char* name;
    QVariantList rows;
    QString result;
    // The commands expected right after the read, empty when the stored value needs no mending.
    QStringList after;
};

void PrintTo(const ConfigurationAnswer& row, std::ostream* os)
{
    *os << row.name;
}

class ScriptedConfiguration : public ScriptedUpdatePool, public testing::WithParamInterface<ConfigurationAnswer>
{
};

// The read may be followed by one repairing command. A missing record is created blank, a null
// value is overwritten with an empty text, and a value that is present, even an empty one, is left
// alone.
TEST_P(ScriptedConfiguration, IsReadAndMendedOnce)
{
    const ConfigurationAnswer& answer = GetParam();
    rows(QStringLiteral("engine.getConfiguration"), answer.rows);
    const QString result = store.getEngineConfiguration(QStringLiteral("x_12_linux"));
    EXPECT_EQ(result, answer.result);
    // Needed beside the comparison above, because a null QString and an empty one compare equal.
    EXPECT_FALSE(result.isNull());
    EXPECT_EQ(sent(), QStringList{QStringLiteral("engine.getConfiguration [300,x_linux]")} + answer.after);
}

// QString("") is empty but not null, and that difference decides between the last two rows' lack
// of a follow-up and the update sent for a null column. In "[300,x_linux,]" the nothing after the
// last comma is the empty text being written.
const ConfigurationAnswer ConfigurationAnswers[] = {
    {"no record", {}, QString(""), {QStringLiteral("engine.addBlankConfiguration [300,x_linux]")}},
    {"a row without columns", {QVariant(QVariantList{})}, QString(""),
     {QStringLiteral("engine.addBlankConfiguration [300,x_linux]")}},
    {"a null configuration", {QVariant(QVariantList{QVariant()})}, QString(""),
     {QStringLiteral("engine.updateConfiguration [300,x_linux,]")}},
    {"an empty configuration", {QVariant(QVariantList{QString("")})}, QString(""), {}},
    {"a configuration", {QVariant(QVariantList{QStringLiteral("{\"a\":1}")})}, QStringLiteral("{\"a\":1}"), {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, ScriptedConfiguration, testing::ValuesIn(ConfigurationAnswers),
                         testsupport::rowName<ConfigurationAnswer>);

// The rendered command looks the same for a null and for an empty text, so this test reads the raw
// argument. Writing a null back would leave the record as it was, to be mended again on the next
// read.
TEST_F(ScriptedUpdatePool, ANullConfigurationIsWrittenBackAsANonNullEmptyText)
{
    rows(QStringLiteral("engine.getConfiguration"), {QVariant(QVariantList{QVariant()})});
    store.getEngineConfiguration(QStringLiteral("x_1_linux"));
    QVariantMap answer;
    manager.invoke({{QStringLiteral("module"), Dbpg}, {QStringLiteral("mid"), 9004}}, answer);
    const QVariantList messages = answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("messages")).toList();
    // The read and the write-back. Fatal, because at(1) below must not run on a shorter list.
    ASSERT_EQ(messages.size(), 2);
    // Index 2 is the configuration, after the instance and the configuration id.
    const QVariant written = messages.at(1).toMap().value(QStringLiteral("input")).toMap().value(QStringLiteral("arguments")).toList().value(2);
    EXPECT_EQ(written.typeId(), QMetaType::QString);
    EXPECT_FALSE(written.toString().isNull());
}

class ScriptedSchema : public ScriptedUpdatePool, public testing::WithParamInterface<Answer>
{
};

TEST_P(ScriptedSchema, IsInvalidWithoutAStoredText)
{
    // "FAIL" stands in the table in place of a row and asks for a failing command. A real row is a
    // list, which toString() turns into an empty text, so it cannot be mistaken for the marker.
    if (GetParam().rows.value(0).toString() == QLatin1String("FAIL"))
        fails(QStringLiteral("engine.getSchema"));
    else
        rows(QStringLiteral("engine.getSchema"), GetParam().rows);
    LogCapture log;
    EXPECT_EQ(store.getEngineSchema(QStringLiteral("x_1_linux")), QString::fromLatin1(GetParam().result));
    // A missing record and a null schema also give "invalid", but without a log line; only a
    // failed query is logged.
    EXPECT_EQ(log.countId(4100), GetParam().rows.value(0).toString() == QLatin1String("FAIL") ? 1 : 0);
    EXPECT_EQ(sent().value(0), QStringLiteral("engine.getSchema [300,x_linux]"));
}

// An empty stored schema is returned as it is and does not turn into "invalid".
const Answer SchemaAnswers[] = {
    {"a failure", {QStringLiteral("FAIL")}, "invalid"},
    {"no record", {}, "invalid"},
    {"a null schema", {QVariant(QVariantList{QVariant()})}, "invalid"},
    {"an empty schema", {QVariant(QVariantList{QString("")})}, ""},
    {"a schema", {QVariant(QVariantList{QStringLiteral("{}")})}, "{}"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ScriptedSchema, testing::ValuesIn(SchemaAnswers), testsupport::rowName<Answer>);

TEST_F(ScriptedUpdatePool, RecordCommandsSendTheirArgumentsUnchanged)
{
    // Contains "a_1_b", which has the look of an engine id, to show that the version is cut from
    // the id argument alone and never from the payload.
    const QString info = QStringLiteral("{\"messages\": [\"a_1_b\"]}");
    store.setEngineConfiguration(QStringLiteral("x_12_linux"), QStringLiteral("{\"c\":1}"));
    store.setEngineSchema(QStringLiteral("x_12_linux"), QStringLiteral("{\"s\":1}"));
    store.removeEngineConfigurations(QStringLiteral("x_12_linux"));
    store.saveResultTemplate(QStringLiteral("h"), QStringLiteral("t"));
    store.getResultTemplate(QStringLiteral("h"));
    // The dependency commands keep the whole id "x_12_linux" and pass the version beside it, with
    // instance and type at the end; the configuration and schema commands shorten the id to
    // "x_linux".
    store.getEngineDependencyInfoById(QStringLiteral("x_12_linux"), QStringLiteral("1.0"));
    store.updateEngineDependencyInfoById(QStringLiteral("x_12_linux"), QStringLiteral("1.0"), info);
    EXPECT_EQ(sent(), (QStringList{
                          QStringLiteral("engine.updateConfiguration [300,x_linux,{\"c\":1}]"),
                          QStringLiteral("engine.updateEngineSchema [300,x_linux,{\"s\":1}]"),
                          QStringLiteral("engine.removeConfiguration [300,x_linux]"),
                          QStringLiteral("engine.saveResultTemplate [h,t]"),
                          QStringLiteral("engine.getResultTemplate [h]"),
                          QStringLiteral("engine.getEngineDependencyInfoById [x_12_linux,1.0,300,1]"),
                          QStringLiteral("engine.updateEngineDependencyInfoById [x_12_linux,1.0,") + info
                              + QStringLiteral(",300,1]"),
                      }));
}

class ScriptedDependencyInfo : public ScriptedUpdatePool, public testing::WithParamInterface<Answer>
{
};

TEST_P(ScriptedDependencyInfo, IsTheFirstColumnOrTheEmptyText)
{
    rows(QStringLiteral("engine.getEngineDependencyInfoById"), GetParam().rows);
    const QString info = store.getEngineDependencyInfoById(QStringLiteral("x_1_linux"), QStringLiteral("1"));
    EXPECT_EQ(info, QString::fromLatin1(GetParam().result));
    // No row is a valid answer and gives an empty text that is not null. A null text is reserved
    // for a failed query.
    EXPECT_FALSE(info.isNull());
}

const Answer DependencyAnswers[] = {
    {"no row", {}, ""},
    {"a row without columns", {QVariant(QVariantList{})}, ""},
    {"the first of several rows", {QVariant(QVariantList{QStringLiteral("{\"a\":1}")}), QVariant(QVariantList{QStringLiteral("{}")})}, "{\"a\":1}"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ScriptedDependencyInfo, testing::ValuesIn(DependencyAnswers), testsupport::rowName<Answer>);

TEST_F(ScriptedUpdatePool, FailedRecordCommandsAnswerTheirNothingValues)
{
    for (const char* command : {"engine.getEngineDependencyInfoById", "engine.getResultTemplate",
                                "engine.saveResultTemplate", "engine.updateConfiguration"})
        fails(QString::fromLatin1(command));
    LogCapture log;
    // Null here, in contrast to the empty text given when the query succeeds without a row, so a
    // caller can tell the two apart with isNull().
    EXPECT_TRUE(store.getEngineDependencyInfoById(QStringLiteral("x_1_linux"), QStringLiteral("1")).isNull());
    EXPECT_TRUE(store.getResultTemplate(QStringLiteral("h")).isNull());
    EXPECT_FALSE(store.saveResultTemplate(QString(64, u'0'), QStringLiteral("t")));
    EXPECT_FALSE(store.setEngineConfiguration(QStringLiteral("x_1_linux"), QStringLiteral("{\"secretless\":1}")));
    const QList<QString> lines = log.sync();
    for (const int id : {5119, 5067, 5065, 1836})
        EXPECT_EQ(testsupport::linesOf(lines, id).size(), 1) << id;
    EXPECT_TRUE(testsupport::linesOf(lines, 5066).isEmpty());
    // The log line for a failed configuration update quotes the configuration in full, between
    // single quotes.
    EXPECT_TRUE(testsupport::linesOf(lines, 1836).value(0).contains(QStringLiteral("configuration='{\"secretless\":1}'")));
}

// init() over a scripted store: the schema check, then one query per step.
class ScriptedInit : public ScriptedUpdatePool
{
protected:
    void SetUp() override
    {
        ScriptedUpdatePool::SetUp();
        // The base SetUp() has already run init() once. The reset clears the script so that the
        // test's own init() starts fresh, which is why the schema version has to be scripted again
        // afterwards.
        testsupport::resetScriptedModule(manager, Dbpg);
        rows(QStringLiteral("utils.getSchemaVersion"), {QVariant(QVariantList{10})});
    }
};

// After the version check, init() asks for the folders in state 0, then for those in state 2, then
// for the records whose folders should exist. Empty answers must lead to no further command.
TEST_F(ScriptedInit, AnEmptyStoreSendsTheSchemaCheckAndOneQueryPerStep)
{
    store.init(&manager);
    const QStringList commands = sent();
    // Fatal, because at(0) below needs an entry. The message lists the commands that were really
    // sent.
    ASSERT_EQ(commands.size(), 4) << commands.join(u'\n').toStdString();
    EXPECT_TRUE(commands.at(0).startsWith(QStringLiteral("utils.getSchemaVersion "))) << commands.at(0).toStdString();
    EXPECT_EQ(commands.mid(1), (QStringList{QStringLiteral("engine.getFolderByState [300,1,0]"),
                                            QStringLiteral("engine.getFolderByState [300,1,2]"),
                                            QStringLiteral("engine.isPackageExisted [300,1,4,8]")}));
}

TEST_F(ScriptedInit, AFailedStepDoesNothingAndTheNextStepRuns)
{
    fails(QStringLiteral("engine.getFolderByState"));
    rows(QStringLiteral("engine.isPackageExisted"), {QVariant(QVariantList{QStringLiteral("gone")})});
    LogCapture log;
    store.init(&manager);
    EXPECT_EQ(sentNames(), (QStringList{QStringLiteral("utils.getSchemaVersion"), QStringLiteral("engine.getFolderByState"),
                                        QStringLiteral("engine.getFolderByState"), QStringLiteral("engine.isPackageExisted"),
                                        QStringLiteral("engine.removePackage")}));
    const QList<QString> lines = log.sync();
    EXPECT_EQ(testsupport::linesOf(lines, 4096).size(), 2);
    EXPECT_EQ(testsupport::linesOf(lines, 1800).size(), 1);
}

// Folder texts of the records are names inside the store's folder: a text
// that is none deletes nothing, and its record counts as one whose folder
// is gone.
TEST_F(ScriptedInit, FolderTextsThatLeaveTheStoresFolderDeleteNothing)
{
    const QString escape = QStringLiteral("../outside/victim");
    // The same folder that "../outside/victim" reaches from the store's folder, this time as an
    // absolute path. It is created below, so a deletion would show in the tree.
    const QString absolute = folder.besidePath(QStringLiteral("outside/victim"));
    ASSERT_TRUE(QDir().mkpath(absolute));
    // Both folder queries of init() get this pair of texts. Of the three removals expected at the
    // end, two carry the pair and the last comes from the row for "engine.isPackageExisted".
    rows(QStringLiteral("engine.getFolderByState"), {QVariant(QVariantList{escape}), QVariant(QVariantList{absolute})});
    rows(QStringLiteral("engine.isPackageExisted"), {QVariant(QVariantList{absolute})});
    const QStringList before = testsupport::treeOf(folder.sandboxPath());
    store.init(&manager);
    EXPECT_EQ(testsupport::treeOf(folder.sandboxPath()), before);
    EXPECT_EQ(sent().filter(QStringLiteral("engine.removePackage")),
              (QStringList{QStringLiteral("engine.removePackage [300,1,") + escape + u']',
                           QStringLiteral("engine.removePackage [300,1,") + absolute + u']',
                           QStringLiteral("engine.removePackage [300,1,") + absolute + u']'}));
}

TEST_F(ScriptedInit, AMismatchedSchemaVersionThrowsBeforeAnyStep)
{
    rows(QStringLiteral("utils.getSchemaVersion"), {QVariant(QVariantList{11})});
    // Gives the first step something to work on, so that a step running despite the mismatch would
    // have a folder text to act on.
    rows(QStringLiteral("engine.getFolderByState"), {QVariant(QVariantList{QStringLiteral("f1")})});
    EXPECT_THROW(store.init(&manager), tesk::Exception);
    EXPECT_EQ(sentNames(), QStringList{QStringLiteral("utils.getSchemaVersion")});
}

class TempDirTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(parent.isValid()); }
    // Deleted with all its contents at the end of the test, which also clears away a folder that a
    // TempDir was told to keep.
    QTemporaryDir parent;
};

TEST_F(TempDirTest, ATemplateWithoutTheMarkerNamesTheFolderItself)
{
    const QString path = parent.filePath(QStringLiteral("plain"));
    {
        // The inner block ends the life of dir, so the check behind it sees what the destructor
        // has done.
        TempDir dir(path);
        ASSERT_TRUE(dir.isValid());
        EXPECT_EQ(dir.path(), path);
        EXPECT_EQ(updatetest::permissionsOf(path), updatetest::OwnerOnly);
    }
    EXPECT_FALSE(QFileInfo::exists(path));
}

// With the umask at 0 the system takes no permission bits away, so an owner-only folder proves
// that the mode was set explicitly.
TEST_F(TempDirTest, EveryMarkerTakesTheSameSixCharactersAndTheModeIgnoresTheUmask)
{
    // The umask belongs to the whole process. It is put back right after the constructor and
    // before the first ASSERT, which could otherwise leave the test early with the umask still at
    // 0.
    const mode_t previous = ::umask(0);
    TempDir dir(parent.filePath(QStringLiteral("a_XXXXXX_XXXXXX")));
    ::umask(previous);
    ASSERT_TRUE(dir.isValid());
    const QString name = QFileInfo(dir.path()).fileName();
    // \1 repeats the first group, so "a_Ab12Cd_Ab12Cd" matches and "a_Ab12Cd_Ef34Gh" does not.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^a_([0-9A-Za-z]{6})_\\1$")).match(name).hasMatch()) << name.toStdString();
    EXPECT_EQ(updatetest::permissionsOf(dir.path()), updatetest::OwnerOnly);
}

TEST_F(TempDirTest, AFolderThatExistedIsNeverRemovedAndATakenOverOneStays)
{
    const QString existing = parent.filePath(QStringLiteral("existing"));
    ASSERT_TRUE(QDir().mkdir(existing));
    updatetest::writeFile(existing + QStringLiteral("/file"), "x");
    {
        // The name is already taken, so the object has to report itself invalid with an empty
        // path, and its destructor must leave the folder and its file alone.
        TempDir dir(existing);
        EXPECT_FALSE(dir.isValid());
        EXPECT_EQ(dir.path(), QString());
    }
    EXPECT_TRUE(QFileInfo::exists(existing + QStringLiteral("/file")));
    {
        // TempDir makes just the last level of the path; a missing parent makes it invalid.
        TempDir missingParent(parent.filePath(QStringLiteral("no/such")));
        EXPECT_FALSE(missingParent.isValid());
    }

    // Declared outside the block because the path is needed after the TempDir is gone.
    QString kept;
    {
        TempDir dir(parent.filePath(QStringLiteral("kept_XXXXXX")));
        kept = dir.path();
        updatetest::writeFile(kept + QStringLiteral("/file"), "x");
        // From here on the folder belongs to the caller: the destructor must leave it, even though
        // this object created it.
        dir.setAutoRemove(false);
    }
    EXPECT_TRUE(QFileInfo::exists(kept + QStringLiteral("/file")));
}

} // namespace updatepoolprivate_scripted
