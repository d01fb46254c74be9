#include "update/updatepoolprivate.h"

#include "update/packagedescriptor.h"
#include "updatepooltestsupport.h"
#include "support/updatetestsupport.h"

#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace updatepoolprivate_it {

using tesk::update::Package;
using tesk::update::PackageDescriptor;
using tesk::update::PackageState;
using tesk::update::PackageTypeEnum;
using tesk::update::UpdatePoolPrivate;
using tesk::update::UpdatePoolPrivateTestAccess;

namespace {

// A package record of the fixture: store type, engine id, version, folder,
// state, download time, then archive name, engine name and type, and the
// generated flag.
struct Row
{
    int store;
    const char* engineId;
    const char* version;
    const char* folder;
    PackageState state;
    qint64 time;
    const char* archive = "";
    const char* name = "";
    const char* type = "";
    bool generated = false;
};

const Row FixtureRows[] = {
    {1, "x_1_linux", "1.0", "x_1_linux_Ab12Cd", PackageState::production, 100, "avengine.zip", "X AV", "av"},
    {2, "x_1_linux", "db1", "x_1_linux_Db0000", PackageState::downloaded, 150, "db.zip", "X AV", "av", true},
    {1, "av_1_linux", "1", "av1", PackageState::downloaded, 100},
    {1, "av_2_linux", "2", "av2", PackageState::downloaded, 200},
    {1, "avx_2_linux", "2", "avx2", PackageState::downloaded, 300},
    {1, "av_2_linux64", "2", "av64", PackageState::downloaded, 400},
    {1, "a_b", "1", "ab-exact", PackageState::downloaded, 100},
    {1, "aXb", "1", "axb", PackageState::downloaded, 500},
    {1, "new_1_linux", "1", "nw0", PackageState::downloading, 100},
    {1, "new_1_linux", "2", "nw4", PackageState::removed, 110},
    {1, "new_1_linux", "7", "nw7", PackageState::content_invalid, 120},
    {1, "new_1_linux", "8", "nw8", PackageState::download_failed, 130},
    {1, "dis_1_linux", "1", "dis1", PackageState::disabled, 100},
    {1, "dis_2_linux", "2", "dis2", PackageState::production, 200},
    {1, "stg_1_linux", "1", "stg1", PackageState::staging, 100},
    {1, "man_1_linux", "1", "manA", PackageState::downloaded, 100},
    {1, "man_1_linux", "2", "manB", PackageState::staging, 200},
    {1, "man_1_linux", "3", "manC", PackageState::production, 300},
};

using Operation = std::function<QString(UpdatePoolPrivate&)>;

QString yes(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// One operation on a store with the fixture's records, its answer as text,
// then optionally the answer of one SQL query on the records afterwards,
// and whether the changed flag is set afterwards.
struct Case
{
    const char* name;
    int store;
    Operation operation;
    QString answer;
    QString afterSql = {};
    QString after = {};
    bool changed = false;
};

QString statesOf(const char* folders)
{
    return QStringLiteral("SELECT string_agg(folder || '=' || state, ',' ORDER BY folder) FROM engine.package "
                          "WHERE package_type = 1 AND folder IN (%1)")
        .arg(QString::fromLatin1(folders));
}

const Case Cases[] = {
    {"a row gives its paths, numbers and the stored generated flag", 1,
     [](UpdatePoolPrivate& s) -> QString { return updatetest::recordLine(s.getPackagesWithId(QStringLiteral("x_1_linux")).value(0)); },
     QStringLiteral("x_1_linux|X AV|av|1.0|x_1_linux_Ab12Cd/avengine.zip|x_1_linux_Ab12Cd/packagedescriptor.yml|3|100|"
                    "x_1_linux_Ab12Cd|false")},
    {"the database store answers its own record of the same engine id", 2,
     [](UpdatePoolPrivate& s) -> QString {
         QStringList lines;
         for (const Package& p : s.getPackagesWithId(QStringLiteral("x_1_linux")))
             lines.append(updatetest::recordLine(p));
         return lines.join(u'\n');
     },
     QStringLiteral("x_1_linux|X AV|av|db1|x_1_linux_Db0000/db.zip|x_1_linux_Db0000/packagedescriptor.yml|1|150|"
                    "x_1_linux_Db0000|true")},
    {"packages of an exact id with an underscore are only its own", 1,
     [](UpdatePoolPrivate& s) -> QString { return QString::number(s.getPackagesWithId(QStringLiteral("a_b")).size()); },
     QStringLiteral("1")},
    {"packages of any interface number by the wildcard form", 1,
     [](UpdatePoolPrivate& s) -> QString {
         QStringList folders;
         for (const Package& p : s.getPackagesWithId(QStringLiteral("av_*_linux")))
             folders.append(p.folder);
         return folders.join(u',');
     },
     QStringLiteral("av1,av2")},
    {"latest folder of any interface number skips other engines", 1,
     [](UpdatePoolPrivate& s) -> QString { return s.getLatestPackageFolderById(QStringLiteral("av_1_linux"), false); },
     QStringLiteral("av2")},
    {"latest folder of the exact id", 1,
     [](UpdatePoolPrivate& s) -> QString { return s.getLatestPackageFolderById(QStringLiteral("av_1_linux"), true); },
     QStringLiteral("av1")},
    {"an exact id with an underscore finds only itself", 1,
     [](UpdatePoolPrivate& s) -> QString { return s.getLatestPackageFolderById(QStringLiteral("a_b"), true); },
     QStringLiteral("ab-exact")},
    {"an exact id of a percent sign finds nothing", 1,
     [](UpdatePoolPrivate& s) -> QString { return s.getLatestPackageFolderById(QStringLiteral("%"), true); }, QString()},
    {"an engine whose packages never got installable is brand new", 1,
     [](UpdatePoolPrivate& s) -> QString {
         return yes(s.isBrandNewPackage(QStringLiteral("new_3_linux"))) + u','
                + yes(s.isBrandNewPackage(QStringLiteral("av_7_linux")));
     },
     QStringLiteral("true,false")},
    {"a version counts as downloaded unless downloading, invalid or failed", 1,
     [](UpdatePoolPrivate& s) -> QString {
         QStringList answers;
         for (const char* version : {"1", "2", "7", "8"})
             answers.append(yes(s.wasPackageDownloaded(QStringLiteral("new_1_linux"), QString::fromLatin1(version))));
         return answers.join(u',');
     },
     QStringLiteral("false,true,false,false")},
    {"updatable: a new or failed version, not a held one nor while the engine is tested", 1,
     [](UpdatePoolPrivate& s) -> QString {
         return QStringList{yes(s.isUpdatable(QStringLiteral("x_1_linux"), QStringLiteral("2.0"))),
                            yes(s.isUpdatable(QStringLiteral("new_1_linux"), QStringLiteral("8"))),
                            yes(s.isUpdatable(QStringLiteral("new_1_linux"), QStringLiteral("2"))),
                            yes(s.isUpdatable(QStringLiteral("x_1_linux"), QStringLiteral("1.0"))),
                            yes(s.isUpdatable(QStringLiteral("stg_2_linux"), QStringLiteral("9")))}
             .join(u',');
     },
     QStringLiteral("true,true,false,false,false")},
    {"the package of a state of any interface number and any version", 1,
     [](UpdatePoolPrivate& s) -> QString { return s.getPackage(QStringLiteral("dis_2_linux"), PackageState::disabled, {}).folder; },
     QStringLiteral("dis1")},
    {"the package of a version by the any-version form", 1,
     [](UpdatePoolPrivate& s) -> QString {
         return s.getPackage(QStringLiteral("x_%_linux"), PackageState::production, QStringLiteral("1.0")).folder + u','
                + s.getPackage(QStringLiteral("x_1_linux"), PackageState::production, QStringLiteral("2.0")).engineId;
     },
     QStringLiteral("x_1_linux_Ab12Cd,")},
    {"disabled when any version is disabled", 1,
     [](UpdatePoolPrivate& s) -> QString {
         return yes(s.isDisabled(QStringLiteral("dis_2_linux"))) + u',' + yes(s.isDisabled(QStringLiteral("x_1_linux")));
     },
     QStringLiteral("true,false")},
    {"state and folder pairs of the manual-update states in row order", 1,
     [](UpdatePoolPrivate& s) -> QString {
         QStringList pairs;
         for (const auto& [state, folder] : s.getPackageStateById(QStringLiteral("man_1_linux")))
             pairs.append(QString::number(int(state)) + u':' + folder);
         return pairs.join(u',');
     },
     QStringLiteral("1:manA,2:manB")},
    {"pinning is kept per engine and store", 1,
     [](UpdatePoolPrivate& s) -> QString {
         return QStringList{yes(s.isPinned(QStringLiteral("x_1_linux"))),
                            yes(s.setEnginePinnedState(QStringLiteral("x_3_linux"), true)),
                            yes(s.isPinned(QStringLiteral("x_1_linux"))),
                            yes(s.setEnginePinnedState(QStringLiteral("x_1_linux"), false)),
                            yes(s.isPinned(QStringLiteral("x_1_linux")))}
             .join(u',');
     },
     QStringLiteral("false,true,true,true,false")},
    {"disabling an engine changes its live packages of every interface number", 1,
     [](UpdatePoolPrivate& s) -> QString { return yes(s.toggleEngineDisableById(QStringLiteral("av_1_linux"), PackageState::disabled)); },
     QStringLiteral("true"), statesOf("'av1','av2','avx2','av64'"), QStringLiteral("av1=9,av2=9,av64=1,avx2=1"), true},
    {"enabling an engine changes only its disabled packages", 1,
     [](UpdatePoolPrivate& s) -> QString {
         return yes(s.toggleEngineEnableById(QStringLiteral("dis_1_linux"), PackageState::downloaded));
     },
     QStringLiteral("true"), statesOf("'dis1','dis2'"), QStringLiteral("dis1=1,dis2=3"), true},
    {"disabling an engine without packages changes nothing", 1,
     [](UpdatePoolPrivate& s) -> QString { return yes(s.toggleEngineDisableById(QStringLiteral("none_1_linux"), PackageState::disabled)); },
     QStringLiteral("false"), {}, {}, true},
    {"a state change by folder", 1,
     [](UpdatePoolPrivate& s) -> QString { return yes(s.updatePackageState(QStringLiteral("av1"), PackageState::staging)); },
     QStringLiteral("true"), statesOf("'av1','av2'"), QStringLiteral("av1=2,av2=1"), true},
    {"a state change of the latest live folder of the exact id", 1,
     [](UpdatePoolPrivate& s) -> QString {
         return yes(s.modifyStateById(QStringLiteral("av_2_linux"), PackageState::production, true));
     },
     QStringLiteral("true"), statesOf("'av1','av2'"), QStringLiteral("av1=1,av2=3"), true},
    {"no state change for an engine without live packages", 1,
     [](UpdatePoolPrivate& s) -> QString {
         return yes(s.modifyStateById(QStringLiteral("new_1_linux"), PackageState::production, false));
     },
     QStringLiteral("false"), statesOf("'nw0','nw4'"), QStringLiteral("nw0=0,nw4=4")},
    {"failing a package", 1,
     [](UpdatePoolPrivate& s) -> QString {
         s.errorPackage(QStringLiteral("av2"));
         return QString();
     },
     QString(), statesOf("'av2'"), QStringLiteral("av2=8"), true},
    {"a failed package of the other store is not touched", 2,
     [](UpdatePoolPrivate& s) -> QString {
         s.errorPackage(QStringLiteral("av2"));
         return QString();
     },
     QString(), statesOf("'av2'"), QStringLiteral("av2=1"), true},
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

// The real database module with the fixture's records in both stores; each
// store's folder is a folder of the test's own.
class UpdatePoolPrivateIT : public testsupport::DbpgSuite<UpdatePoolPrivateIT>
{
public:
    static constexpr const char* database = "updatepool_it";
    static constexpr const char* instance = "updatepool-core";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_TRUE(folders.isValid());
        sql(QStringLiteral("DELETE FROM engine.package; DELETE FROM engine.pin; DELETE FROM engine.configuration"));
        engines.init(manager);
        databases.init(manager);
        insert(FixtureRows);
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    // One statement for all rows: each statement is a session of its own.
    template <typename Rows>
    void insert(const Rows& rows)
    {
        QStringList values;
        for (const Row& row : rows) {
            values.append(QStringLiteral("(%1, %2, '%3', '%4', '%5', '%6', '%7', '%8', '%9', %10, %11, %12)")
                              .arg(QString::number(engines.getInstanceId()), QString::number(row.store),
                                   QString::fromLatin1(row.folder), QString::fromLatin1(row.engineId),
                                   tesk::update::engineIdToConfigId(QString::fromLatin1(row.engineId)),
                                   QString::fromLatin1(row.version), QString::fromLatin1(row.name),
                                   QString::fromLatin1(row.type), QString::fromLatin1(row.archive))
                              .arg(int(row.state))
                              .arg(row.time)
                              .arg(row.generated ? QStringLiteral("true") : QStringLiteral("false")));
        }
        sql(QStringLiteral("INSERT INTO engine.package (instance_id, package_type, folder, engine_id, config_id, "
                           "version, name, type, archive, state, download_time, generated) VALUES ")
            + values.join(QStringLiteral(", ")));
    }

    UpdatePoolPrivate& store(int type) { return type == 1 ? engines : databases; }

    QTemporaryDir folders;
    UpdatePoolPrivate engines{folders.filePath(QStringLiteral("av")), PackageTypeEnum::engine};
    UpdatePoolPrivate databases{folders.filePath(QStringLiteral("db")), PackageTypeEnum::database};
};

class UpdatePoolPrivateOperationIT : public UpdatePoolPrivateIT, public testing::WithParamInterface<Case>
{
};

TEST_P(UpdatePoolPrivateOperationIT, AnswersAsTheStoreReadsItAndSetsTheChangedFlagAsTold)
{
    const Case& c = GetParam();
    UpdatePoolPrivate& s = store(c.store);
    EXPECT_EQ(c.operation(s), c.answer);
    if (!c.afterSql.isEmpty())
        EXPECT_EQ(sql(c.afterSql), c.after);
    EXPECT_EQ(s.getUpdateState(), c.changed);
    EXPECT_FALSE(store(3 - c.store).getUpdateState());
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdatePoolPrivateOperationIT, testing::ValuesIn(Cases), testsupport::rowName<Case>);

TEST_F(UpdatePoolPrivateIT, APackageIsCreatedInAnOwnerOnlyFolderWithItsRecordAndOneBlankConfiguration)
{
    ASSERT_TRUE(QDir().mkpath(folders.filePath(QStringLiteral("av"))));
    const QDir parent(folders.filePath(QStringLiteral("av")));

    const QString path = engines.createPackage(parent, QStringLiteral("x_1_linux"), QStringLiteral("2.0"), false);
    const QString name = QFileInfo(path).fileName();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^x_1_linux_[0-9A-Za-z]{6}$")).match(name).hasMatch()) << name.toStdString();
    EXPECT_EQ(path, parent.absoluteFilePath(name));
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_EQ(updatetest::permissionsOf(path), updatetest::OwnerOnly);
    EXPECT_EQ(sql(QStringLiteral("SELECT engine_id || '|' || config_id || '|' || version || '|' || state || '|' "
                                 "|| generated || '|' || package_type FROM engine.package WHERE folder = '%1'")
                      .arg(name)),
              QStringLiteral("x_1_linux|x_linux|2.0|0|false|1"));
    const qint64 stored = sql(QStringLiteral("SELECT download_time FROM engine.package WHERE folder = '%1'").arg(name))
                              .toLongLong();
    EXPECT_LE(QDateTime::currentMSecsSinceEpoch() - stored, 60000);
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM engine.configuration WHERE config_id = 'x_linux'")),
              QStringLiteral("1"));
    EXPECT_TRUE(engines.getUpdateState());
    EXPECT_EQ(engines.resetUpdateState(), 1);
    EXPECT_FALSE(engines.getUpdateState());

    // The engine has its configuration record now; a generated package of
    // another interface number keeps its flag.
    const QString second = engines.createPackage(parent, QStringLiteral("x_2_linux"), QStringLiteral("3.0"), true);
    ASSERT_FALSE(second.isEmpty());
    EXPECT_EQ(sql(QStringLiteral("SELECT generated FROM engine.package WHERE folder = '%1'")
                      .arg(QFileInfo(second).fileName())),
              QStringLiteral("true"));
    EXPECT_EQ(updatetest::recordLine(engines.getPackage(QStringLiteral("x_2_linux"), PackageState::downloading, {}))
                  .section(u'|', 9),
              QStringLiteral("true"));
}

TEST_F(UpdatePoolPrivateIT, NamesAlreadyRecordedAreDrawnAnewAndTheirFoldersRemoved)
{
    ASSERT_TRUE(QDir().mkpath(folders.filePath(QStringLiteral("av"))));
    const QDir parent(folders.filePath(QStringLiteral("av")));
    // A name recorded only in the other store is free in this one.
    insert(QList<Row>{{1, "e_1_linux", "1", "e_1_linux_AAAAAA", PackageState::removed, 10},
            {1, "e_1_linux", "1", "e_1_linux_BBBBBB", PackageState::download_failed, 20},
            {2, "e_1_linux", "1", "e_1_linux_CCCCCC", PackageState::downloaded, 30}});
    UpdatePoolPrivateTestAccess::presetSuffixes(
        engines, {QStringLiteral("AAAAAA"), QStringLiteral("BBBBBB"), QStringLiteral("CCCCCC")});

    const QString path = engines.createPackage(parent, QStringLiteral("e_1_linux"), QStringLiteral("2"), false);
    EXPECT_EQ(path, parent.absoluteFilePath(QStringLiteral("e_1_linux_CCCCCC")));
    EXPECT_EQ(updatetest::folderEntries(parent.path()), QStringList{QStringLiteral("e_1_linux_CCCCCC")});
    EXPECT_EQ(sql(QStringLiteral("SELECT version FROM engine.package WHERE package_type = 1 AND folder = "
                                 "'e_1_linux_CCCCCC'")),
              QStringLiteral("2"));
}

TEST_F(UpdatePoolPrivateIT, RemovingAPackageDeletesItsRecordAndFolderAndAGoneFolderIsNoFault)
{
    const QString base = folders.filePath(QStringLiteral("av"));
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/av1/sub")));
    updatetest::writeFile(base + QStringLiteral("/av1/sub/file"), "x");
    testsupport::LogCapture log;

    engines.removePackage(QStringLiteral("av1"));
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/av1")));
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM engine.package WHERE folder = 'av1'")), QStringLiteral("0"));
    EXPECT_TRUE(engines.getUpdateState());

    engines.resetUpdateState();
    engines.removePackage(QStringLiteral("av2"));
    EXPECT_TRUE(engines.getUpdateState());
    EXPECT_EQ(log.countId(4344), 0);

    // The record is gone already: nothing answered, nothing changed.
    engines.resetUpdateState();
    engines.removePackage(QStringLiteral("av2"));
    EXPECT_FALSE(engines.getUpdateState());
    EXPECT_EQ(log.countId(4343), 1);
}

TEST_F(UpdatePoolPrivateIT, RemovingOnlyTheFolderKeepsTheRecord)
{
    const QString base = folders.filePath(QStringLiteral("av"));
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/av2")));
    engines.removeFolderPackage(QStringLiteral("av2"));
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/av2")));
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM engine.package WHERE folder = 'av2'")), QStringLiteral("1"));
    EXPECT_FALSE(engines.getUpdateState());
}

TEST_F(UpdatePoolPrivateIT, TheDescriptorsArchiveNameAndEngineComeBackInThePackageRow)
{
    const QString path = folders.filePath(QStringLiteral("packagedescriptor.yml"));
    updatetest::writeFile(path, "---\narchive: {}\n...\n");
    PackageDescriptor descriptor(path, true);
    descriptor.archive.name = QStringLiteral("avengine.zip");
    descriptor.engine.name = QStringLiteral("Av Engine");
    descriptor.engine.type = QStringLiteral("av");

    engines.updatePackageInfo(QStringLiteral("av1"), descriptor);
    EXPECT_EQ(updatetest::recordLine(engines.getPackage(QStringLiteral("av_1_linux"), PackageState::downloaded,
                                                        QStringLiteral("1"))),
              QStringLiteral("av_1_linux|Av Engine|av|1|av1/avengine.zip|av1/packagedescriptor.yml|1|100|av1|false"));
    EXPECT_FALSE(engines.getUpdateState());
}

TEST_F(UpdatePoolPrivateIT, AStateListWrittenWithBlanksIsRefusedBeforeAnythingIsSent)
{
    QVariant result;
    QString error;
    int code = 0;
    EXPECT_FALSE(engines.invoke(QStringLiteral("engine.toggleEngineOff"),
                                QVariantList{engines.getInstanceId(), 1, QStringLiteral("1, 2, 3, 5, 6"),
                                             QStringLiteral("av_linux"), 9},
                                result, error, &code));
    EXPECT_EQ(code, -303) << error.toStdString();
    EXPECT_EQ(sql(statesOf("'av1','av2'")), QStringLiteral("av1=1,av2=1"));
}

} // namespace updatepoolprivate_it
