// The core status reply and the health-check settings reply over the real
// status manager, fed engine statuses in the form our engine-kernel module
// reports them, the real core update pool with package records in the test
// database, and the real configuration store.

#include "core/status/corestatusblock.h"
#include "core/status/healthblocks.h"

#include "statustestsupport.h"

#include "../coreblockrun.h"
#include "../update/coreupdatepoolfixture.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/systeminfo.h"
#include "common/foundation/util/textutils.h"
#include "core/status/statusconstants.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/configdb.h"
#include "rest/configdbtestaccess.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace corestatusblock_it {

using tesk::update::PackageState;
using updatetest::Row;

const QVariantMap OUTPUT{{"output", "reply"}};
using coreupdatetest::MODULE_ENGINES;
// 2026-01-02T03:04:05.678Z
constexpr quint64 DEFINED_AT = 1767323045678ull;
// 2026-01-03T03:04:05.001Z, about a day after the definition time, so a reply that mixed up the
// two times would fail.
constexpr qint64 DOWNLOADED_AT = 1767409445001ll;

// An engine status as our module reports it, with a definition time.
QVariantMap reported(quint32 type, const QString& name, quint64 definitionTime)
{
    // Starts from the common engine status, whose version 2.5 and database version 100 turn up in
    // the expected replies, and sets the two fields under their wire names. A definition time of 0
    // stands for none and is reported as an empty text.
    QVariantMap status = statustest::engineStatus(type, QStringLiteral("2.5"));
    status.insert(tesk::ekm::status::engineName(), name);
    status.insert(tesk::ekm::status::definitionTime(), definitionTime);
    return status;
}

// Base of the block tests here. It joins the pool fixture's status manager and database with a
// configuration store of its own, and offers them to the block through services. SetUp does not
// start the pool: a test calls startWith() for that, before run().
class CoreStatusBlockIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        // A fatal failure in a called function only ends that function, so the macro is what stops
        // this one from going on with a half-built fixture.
        ASSERT_NO_FATAL_FAILURE(CoreUpdatePoolIT::SetUp());
        configDb.init(manager());
        // The store must be initialised before this write. 25 is the queue capacity expected later
        // as total_scan_queue.
        store(tesk::core::SCAN_CONFIGURATION_KEY, {{tesk::core::MAX_QUEUE_PER_AGENT, 25}});
        services.add(&statusManager);
        services.add<tesk::rest::ConfigDb>(&configDb);
        context.m_services = &services;
    }

    void TearDown() override
    {
        // gtest runs TearDown even when SetUp or the test gave up early, and then the pool may not
        // exist yet.
        if (pool)
            stopPool();
        CoreUpdatePoolIT::TearDown();
    }

    void store(const QString& path, const QVariantMap& value)
    {
        // A second write to the same path replaces the whole record, which the tests use to take
        // settings away; fields of the older record do not survive.
        ASSERT_TRUE(tesk::rest::ConfigDbTestAccess::baseConfig(configDb)->insert(path, tesk::mapToJson(value)));
    }

    // The records in the engine store, each with its folder, then the pool,
    // once our module has reported its own engines; unless kept, they are
    // dropped from the status manager then.
    void startWith(const QList<Row>& rows, bool keepModuleEngines = false)
    {
        // Rows and their folders go in first so that the pool finds both when it starts.
        insert(rows);
        QStringList names;
        for (const Row& row : rows)
            names.append(QString::fromLatin1(row.folder));
        ASSERT_NO_FATAL_FAILURE(folders(QStringLiteral("av"), names));
        ASSERT_NO_FATAL_FAILURE(startPool());
        tesk::core::CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        services.add<tesk::core::UpdatePool>(pool.get());
        // The module reports its engines at a time of its own. Dropping them before that report
        // has arrived would let them come back during the test, so the check for it comes first.
        ASSERT_TRUE(coreupdatetest::moduleEnginesReported(statusManager));
        if (!keepModuleEngines)
            statusManager.setEngineStatus(QString(), {});
    }

    bool run(const QVariantMap& options = OUTPUT) { return coretest::startBlock("GetCoreStatus", options, context); }
    QVariantMap reply() const { return context.m_variables.value("reply").toMap(); }
    // value(0) and toMap() give empty results for a missing entry, so a failed run shows up as
    // failed comparisons and not as a crash.
    QVariantMap status() const { return reply().value("statuses").toList().value(0).toMap(); }
    QVariantList engines() const { return status().value("engines").toList(); }

    tesk::rest::ConfigDb configDb;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

QVariantMap issue(const char* description)
{
    return {{"severity", "warning"}, {"description", description}};
}

// Checks the complete set of fields once, on a status with no engines. Host figures depend on the
// machine, so they are held to lower bounds, types or mere presence.
TEST_F(CoreStatusBlockIT, WithoutEnginesOrPackagesTheOneStatusWarnsThatNoEngineIsLicensed)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    statustest::setQueued(statusManager, 3);
    ASSERT_TRUE(run());
    EXPECT_EQ(reply().value("external_nodes_allowed"), QVariant(false));
    ASSERT_EQ(reply().value("statuses").toList().size(), 1);
    const QVariantMap record = status();
    EXPECT_EQ(record.value("engines"), QVariant(QVariantList()));
    EXPECT_EQ(record.value("issues"), QVariant(QVariantList{issue("No active licensed engines found")}));
    EXPECT_EQ(record.value("scan_queue"), QVariant(3u));
    EXPECT_EQ(record.value("total_scan_queue"), QVariant(25));
    EXPECT_EQ(record.value("address"), QVariant(QString()));
    EXPECT_EQ(record.value("id"), QVariant(QString()));
    EXPECT_EQ(record.value("version"), QVariant(QStringLiteral("5.4.1")));
    EXPECT_GE(record.value("uptime").toLongLong(), 0);
    EXPECT_EQ(record.value("uptime").typeId(), QMetaType::LongLong);
    EXPECT_GE(record.value("cpu_cores").toInt(), 1);
    EXPECT_GT(record.value("total_disk_space").toULongLong(), 0u);
    EXPECT_EQ(record.value("total_disk_space").typeId(), QMetaType::ULongLong);
    EXPECT_EQ(record.value("free_disk_space").typeId(), QMetaType::LongLong);
    // QMap returns its keys sorted, so this alphabetical list holds whatever order the block
    // inserts in; it also rules out extra fields.
    EXPECT_EQ(QStringList(record.keys()),
              (QStringList{"address", "available_mem", "cpu_cores", "engines", "free_disk_space", "id", "issues",
                           "load", "os", "scan_queue", "total_disk_space", "total_mem", "total_scan_queue", "uptime",
                           "version"}));
}

TEST_F(CoreStatusBlockIT, OnlineEnginesComeFirstByIdThenEveryPackageWhoseEngineIsNotOnline)
{
    // Each row gives, among others, the engine id, version, folder, state, download time, name and
    // type. Of the nine, alpha belongs to an online engine, gamma and delta are missing engines,
    // and the last five are left out for their state or, for tool, its type util.
    const QList<Row> rows{
        // The online engine's package gives its download time.
        {1, "alpha_1_linux", "2.5", "alpha", PackageState::production, DOWNLOADED_AT, "", "Alpha", "av"},
        {1, "gamma_1_linux", "3.0", "gamma", PackageState::production, 1, "", "Gamma", "av"},
        // Two packages of one engine: one entry.
        {1, "delta_1_linux", "4.0", "delta", PackageState::production, 1, "", "Delta", "dlp"},
        {1, "delta_1_linux", "4.1", "delta2", PackageState::downloaded, 1, "", "Delta", "dlp"},
        // Neither listed nor counted.
        {1, "fetching_1_linux", "1.0", "fetching", PackageState::downloading, 1, "", "Fetching", "av"},
        {1, "off_1_linux", "1.0", "off", PackageState::disabled, 1, "", "Off", "av"},
        {1, "lost_1_linux", "1.0", "lost", PackageState::download_failed, 1, "", "Lost", "av"},
        {1, "broken_1_linux", "1.0", "broken", PackageState::content_invalid, 1, "", "Broken", "av"},
        {1, "tool_1_linux", "1.0", "tool", PackageState::production, 1, "", "Tool", "util"},
    };
    ASSERT_NO_FATAL_FAILURE(startWith(rows));
    // Reported out of order: the reply lists them by id.
    statusManager.setEngineStatus(QString(), {{"beta_1_linux", reported(tesk::core::COMPRESSION_ENGINE, "Beta", 0)},
                                              {"alpha_1_linux", reported(tesk::core::AV_ENGINE, "Alpha", DEFINED_AT)}});
    ASSERT_TRUE(run());

    QVariantList listed = engines();
    ASSERT_EQ(listed.size(), 4) << QJsonDocument::fromVariant(listed).toJson().toStdString();
    EXPECT_EQ(listed.takeFirst(), QVariant(QVariantMap{{"id", "alpha_1_linux"},
                                                       {"eng_name", "Alpha"},
                                                       {"eng_ver", "2.5"},
                                                       {"active", true},
                                                       {"engine_type", "av"},
                                                       {"db_ver", "100"},
                                                       {"def_time", "2026-01-02T03:04:05.678Z"},
                                                       {"download_time", tesk::convertTimestampFromMsecToString(DOWNLOADED_AT)},
                                                       {"issues", QVariantList()}}));
    // No package: no download time; no definition time; type 11 has no name here.
    EXPECT_EQ(listed.takeFirst(), QVariant(QVariantMap{{"id", "beta_1_linux"},
                                                       {"eng_name", "Beta"},
                                                       {"eng_ver", "2.5"},
                                                       {"active", true},
                                                       {"engine_type", ""},
                                                       {"db_ver", "100"},
                                                       {"def_time", ""},
                                                       {"download_time", ""},
                                                       {"issues", QVariantList()}}));
    // The two online engines were taken off in order above. The test fixes no order among the
    // offline ones, so they are sorted before comparing.
    std::sort(listed.begin(), listed.end(),
              [](const QVariant& a, const QVariant& b) { return a.toMap().value("id").toString() < b.toMap().value("id").toString(); });
    const QVariantMap delta = listed.value(0).toMap();
    EXPECT_EQ(delta.value("id"), QVariant("delta_1_linux"));
    // Either package may supply the version of the single delta entry; the test sets no rule
    // between the production and the downloaded one.
    EXPECT_TRUE(delta.value("eng_ver") == QVariant("4.0") || delta.value("eng_ver") == QVariant("4.1"));
    // An offline engine's entry has no download_time key at all, whereas beta, online without a
    // package, has an empty one.
    EXPECT_EQ(listed.value(1), QVariant(QVariantMap{{"id", "gamma_1_linux"},
                                                    {"eng_name", "Gamma"},
                                                    {"eng_ver", "3.0"},
                                                    {"active", false},
                                                    {"engine_type", "av"},
                                                    {"db_ver", ""},
                                                    {"def_time", ""},
                                                    {"issues", QVariantList()}}));
    // The gamma package and the two delta packages lack an online engine, yet the message says 2,
    // for it counts engines and not packages.
    EXPECT_EQ(status().value("issues"), QVariant(QVariantList{issue("2 engines are not deployed")}));
}

TEST_F(CoreStatusBlockIT, TheEnginesOurModuleReportsAreListedWithTheirTypes)
{
    // Uses what the module really reports instead of made-up statuses, hence the true that stops
    // startWith() from dropping them.
    ASSERT_NO_FATAL_FAILURE(startWith({}, true));
    ASSERT_TRUE(run());
    QStringList ids;
    QStringList types;
    for (const QVariant& entry : engines()) {
        const QVariantMap engine = entry.toMap();
        ids.append(engine.value("id").toString());
        types.append(engine.value("engine_type").toString());
        EXPECT_EQ(engine.value("active"), QVariant(true)) << ids.last().toStdString();
        EXPECT_FALSE(engine.value("eng_ver").toString().isEmpty()) << ids.last().toStdString();
    }
    EXPECT_EQ(ids, MODULE_ENGINES);
    // The compression engine's type has no name in the reply.
    EXPECT_EQ(types, (QStringList{"archive", "", "filetype", "av", "yara"}));
    // Index 3 is the av engine in the list just checked. The test knows no fixed time for it, so
    // only the form is tested, with three digits of milliseconds and a final Z.
    const QString defined = engines().value(3).toMap().value("def_time").toString();
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$").match(defined).hasMatch())
        << defined.toStdString();
    EXPECT_EQ(status().value("issues"), QVariant(QVariantList()));
}

TEST_F(CoreStatusBlockIT, PackagesThatNeverRanAreNotMissingEngines)
{
    const QList<Row> rows{
        {1, "fetching_1_linux", "1.0", "fetching", PackageState::downloading, 1, "", "Fetching", "av"},
        {1, "off_1_linux", "1.0", "off", PackageState::disabled, 1, "", "Off", "av"},
        {1, "lost_1_linux", "1.0", "lost", PackageState::download_failed, 1, "", "Lost", "av"},
        {1, "broken_1_linux", "1.0", "broken", PackageState::content_invalid, 1, "", "Broken", "av"},
        {1, "tool_1_linux", "1.0", "tool", PackageState::production, 1, "", "Tool", "util"},
    };
    ASSERT_NO_FATAL_FAILURE(startWith(rows));
    // One online engine is needed for an empty issue list, since with none the status warns that
    // no licensed engine was found.
    statusManager.setEngineStatus(QString(), {{"alpha_1_linux", reported(tesk::core::AV_ENGINE, "Alpha", 0)}});
    ASSERT_TRUE(run());
    ASSERT_EQ(engines().size(), 1);
    EXPECT_EQ(engines().value(0).toMap().value("id"), QVariant("alpha_1_linux"));
    EXPECT_EQ(status().value("issues"), QVariant(QVariantList()));
}

TEST_F(CoreStatusBlockIT, TheCapacityIsZeroWithoutItsSettingAndTheOutputNameIsTakenAsWritten)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    // Replaces the record from SetUp, so the capacity of 25 is gone and 0 is reported in its
    // place.
    store(tesk::core::SCAN_CONFIGURATION_KEY, {{"other", 1}});
    ASSERT_TRUE(run({{"output", "&name"}}));
    // The output name is not resolved as a reference to a variable, so the result lands under the
    // literal &name and nothing is written to name.
    EXPECT_FALSE(context.m_variables.contains("name"));
    EXPECT_EQ(context.m_variables.value("&name").toMap().value("statuses").toList().value(0).toMap().value(
                  "total_scan_queue"),
              QVariant(0));
}

TEST_F(CoreStatusBlockIT, ASecondRunReplacesTheFirstReport)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    // Planted so that a merge with the old value would show. The second run also has to lose the
    // first one's warning about missing engines.
    context.m_variables.insert("reply", QVariantMap{{"left", "over"}});
    ASSERT_TRUE(run());
    statusManager.setEngineStatus(QString(), {{"alpha_1_linux", reported(tesk::core::AV_ENGINE, "Alpha", 0)}});
    ASSERT_TRUE(run());
    EXPECT_FALSE(reply().contains("left"));
    ASSERT_EQ(engines().size(), 1);
    EXPECT_EQ(status().value("issues"), QVariant(QVariantList()));
}

// Host figures from fixture "/proc" and "/etc" files.
class CoreStatusHostIT : public CoreStatusBlockIT
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CoreStatusBlockIT::SetUp());
        ASSERT_TRUE(root.isValid());
        // Four processor lines give cpu_cores 4, and the load is the first average spread over
        // them: 2.00 / 4 = 50 percent. Memory is left to the tests, which write /proc/meminfo
        // themselves before running the block.
        write("/proc/cpuinfo", "processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\nprocessor\t: 3\n");
        write("/proc/loadavg", "2.00 1.00 0.50 1/100 42\n");
        write("/etc/os-release", "PRETTY_NAME=\"Fixture Linux 1\"\n");
        tesk::SystemInfo::setSystemRootForTesting(root.path());
    }

    void TearDown() override
    {
        // The root is set through a static call and outlasts the fixture, so it is put back here;
        // otherwise later tests would look in a directory that is removed together with root.
        tesk::SystemInfo::setSystemRootForTesting(QString());
        CoreStatusBlockIT::TearDown();
    }

    void write(const char* path, const QByteArray& content)
    {
        const QString full = root.path() + QLatin1String(path);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(full).path()));
        QFile file(full);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    QTemporaryDir root;
};

TEST_F(CoreStatusHostIT, TheHostFiguresAreThoseOfTheSystemFiles)
{
    // 8388608 kB / 1024 = 8192 MB in total. Available is free plus buffers plus cached, 2048 +
    // 1024 + 1024 = 4096 kB, so 4 MB.
    write("/proc/meminfo", "MemTotal: 8388608 kB\nMemFree: 2048 kB\nBuffers: 1024 kB\nCached: 1024 kB\n");
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    ASSERT_TRUE(run());
    const QVariantMap record = status();
    EXPECT_EQ(record.value("cpu_cores"), QVariant(4));
    EXPECT_EQ(record.value("load"), QVariant(50));
    EXPECT_EQ(record.value("total_mem"), QVariant(8192));
    EXPECT_EQ(record.value("available_mem"), QVariant(4));
    EXPECT_EQ(record.value("os"), QVariant("Fixture Linux 1"));
}

TEST_F(CoreStatusHostIT, ABrokenMemoryFigureFailsTheRunAndWritesNothing)
{
    write("/proc/meminfo", "MemTotal: lots kB\n");
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    // Run directly, the block lets its exception through and the text can be compared; started by
    // startBlock, as below, the same failure is just a false return. Neither way may leave a
    // partial reply.
    EXPECT_EQ(testsupport::thrownMessage(
                  [&] { coretest::runBlockDirectly<tesk::core::GetCoreStatusBlock>(context, OUTPUT); }),
              QStringLiteral("Invalid RAM amount in /proc/meminfo"));
    EXPECT_FALSE(context.m_variables.contains("reply"));
    EXPECT_FALSE(run());
    EXPECT_FALSE(context.m_variables.contains("reply"));
}

// The settings page's reply; the catalogue comes from the pool's packages
// and the engines on line.
class HealthCheckConfigBlockIT : public CoreStatusBlockIT
{
protected:
    // Each call replaces the stored record, so cases in a loop do not see one another's settings.
    // The pool has to be running already.
    QVariantMap settings(const QVariantMap& stored)
    {
        store(tesk::core::HEALTHCHECK_CONFIGURATION_KEY, stored);
        EXPECT_TRUE(coretest::startBlock("GetHealthCheckConfig", OUTPUT, context));
        return reply();
    }

    // "id" of each entry, a "*" after a selected one.
    static QStringList selection(const QVariantMap& reply)
    {
        QStringList ids;
        for (const QVariant& entry : reply.value("engines").toList()) {
            const QVariantMap engine = entry.toMap();
            ids.append(engine.value("id").toString() + (engine.value("is_selected").toBool() ? "*" : ""));
        }
        return ids;
    }
};

// The name is left empty and the type is av throughout, so for these packages the display name and
// the place in the catalogue must come from the engine id.
Row package(const char* engineId, const char* folder, PackageState state = PackageState::production)
{
    return {1, engineId, "1.0", folder, state, 1, "", "", "av"};
}

TEST_F(HealthCheckConfigBlockIT, DefaultsFillWhatTheStoreLacksAndOtherFieldsPassThrough)
{
    ASSERT_NO_FATAL_FAILURE(startWith({package("avira_1_linux", "avira")}));
    struct Case
    {
        const char* name;
        QVariantMap stored;
        QVariantMap expected;
    };
    const QVariantList avira{QVariantMap{{"id", "avira"}, {"display_name", "Avira"}, {"is_selected", false}}};
    // The defaults are true, 100, 0 and true. enable_feature falls back when the stored value is
    // no boolean, while scan_queue and number_active_av_engines keep what is stored, even a text.
    // database is reported as true even over a stored false, and engines is replaced by the
    // catalogue.
    const Case cases[] = {
        {"feature off",
         {{"enable_feature", false}},
         {{"enable_feature", false}, {"scan_queue", 100}, {"number_active_av_engines", 0}, {"database", true},
          {"engines", avira}}},
        {"nothing stored",
         {},
         {{"enable_feature", true}, {"scan_queue", 100}, {"number_active_av_engines", 0}, {"database", true},
          {"engines", avira}}},
        {"a map is no boolean, other values stay as stored",
         {{"enable_feature", QVariantMap{{"on", true}}}, {"scan_queue", 40}, {"number_active_av_engines", "2"}},
         {{"enable_feature", true}, {"scan_queue", 40}, {"number_active_av_engines", "2"}, {"database", true},
          {"engines", avira}}},
        {"other fields pass, a list that is none stays",
         {{"note", "kept"}, {"database", false}, {"engines", "stale"}, {"required_engines", 5}},
         {{"enable_feature", true}, {"scan_queue", 100}, {"number_active_av_engines", 0}, {"database", true},
          {"note", "kept"}, {"required_engines", 5}, {"engines", avira}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settings(c.stored), c.expected);
    }
}

TEST_F(HealthCheckConfigBlockIT, RequiredEntriesSelectTheEngineWhoseShortIdTheyAreInLowerCase)
{
    // The ids share beginnings, k7 with kaspersky and trendmicro with trendmicrohousecall, so a
    // prefix match would select too much. The folder housecall differs from its engine's short id,
    // so taking ids from folders would show as well.
    ASSERT_NO_FATAL_FAILURE(startWith({package("k7_1_linux", "k7"), package("kaspersky_1_linux", "kaspersky"),
                                       package("trendmicro_1_linux", "trendmicro"),
                                       package("trendmicrohousecall_1_linux", "housecall"),
                                       package("avira_1_linux", "avira")}));
    const auto required = [](const QStringList& engines) { return QVariantMap{{"required_engines", engines}}; };
    struct Case
    {
        const char* name;
        QStringList required;
        QStringList selection;
    };
    // An entry is compared in lower case with the whole short id: TrendMicro becomes trendmicro
    // and selects that engine but not trendmicrohousecall, while avira_1_linux is longer than
    // avira and matches nothing.
    const Case cases[] = {
        {"an empty entry is ignored, letter case is not", {"Avira", ""},
         {"avira*", "k7", "kaspersky", "trendmicro", "trendmicrohousecall"}},
        {"a prefix selects nothing", {"k", "trend"}, {"avira", "k7", "kaspersky", "trendmicro", "trendmicrohousecall"}},
        {"a capital name selects its engine only", {"K7", "TrendMicro"},
         {"avira", "k7*", "kaspersky", "trendmicro*", "trendmicrohousecall"}},
        {"a whole engine id selects nothing", {"avira_1_linux"},
         {"avira", "k7", "kaspersky", "trendmicro", "trendmicrohousecall"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap reply = settings(required(c.required));
        // A list is turned into the is_selected flags and dropped from the reply, whereas the
        // value 5 in the test above, not being a list, passed through.
        EXPECT_FALSE(reply.contains("required_engines"));
        EXPECT_EQ(selection(reply), c.selection);
    }
}

TEST_F(HealthCheckConfigBlockIT, TheCatalogueIsEveryEngineOfThePoolOrOnLineOnceAntiMalwareFirst)
{
    // These twelve packages have eleven short ids, because clamav occurs for two platforms. avira
    // is only on line and adds the twelfth; clamav is on line too and still is listed once. A
    // disabled package such as newengine counts as well.
    ASSERT_NO_FATAL_FAILURE(startWith({
        package("yara_1_linux", "yara"), package("quenta_1_linux", "quenta"), package("frep_1_linux", "frep"),
        package("filetype_1_linux", "filetype"), package("ds_1_linux", "ds"), package("dlp_1_linux", "dlp"),
        package("cirrana_1_linux", "cirrana"), package("7z_1_linux", "7z"), package("frep-pro_1_linux", "freppro"),
        package("clamav_1_linux", "clamav"), package("clamav_2_windows", "clamavwin", PackageState::downloaded),
        package("newengine_1_linux", "newengine", PackageState::disabled),
    }));
    statusManager.setEngineStatus(QString(), {{"avira_1_linux", reported(tesk::core::AV_ENGINE, "Avira", 0)},
                                              {"clamav_1_linux", reported(tesk::core::AV_ENGINE, "ClamAV", 0)}});
    const QVariantList engines = settings({}).value("engines").toList();
    QStringList ids;
    QStringList names;
    for (const QVariant& entry : engines) {
        ids.append(entry.toMap().value("id").toString());
        names.append(entry.toMap().value("display_name").toString());
    }
    // Two sorted runs: four engines first, then eight from 7z to yara. As the packages all have
    // type av, the id decides the group, and newengine, an id outside the name table, falls in the
    // first.
    EXPECT_EQ(ids, (QStringList{"avira", "clamav", "frep-pro", "newengine", "7z", "cirrana", "dlp", "ds", "filetype",
                                "frep", "quenta", "yara"}));
    // frep and frep-pro share a display name, so the names are compared by position with the ids
    // above.
    EXPECT_EQ(names, (QStringList{"Avira", "ClamAV", "File Reputation Engine", "Newengine", "Archive Extraction",
                                  "Threat Intelligence", "Wardex DLP", "Quarl CDR", "FileType",
                                  "File Reputation Engine", "Vulnerability Scanning", "Yara"}));
}

TEST_F(HealthCheckConfigBlockIT, AnEngineNameOutsideTheTableGetsACapitalFirstLetter)
{
    using tesk::core::GetHealthCheckConfigBlock;
    EXPECT_EQ(GetHealthCheckConfigBlock::getEngineName("newengine"), QStringLiteral("Newengine"));
    EXPECT_EQ(GetHealthCheckConfigBlock::getEngineName("k7"), QStringLiteral("K7"));
    EXPECT_EQ(GetHealthCheckConfigBlock::getEngineName("K7"), QStringLiteral("K7"));
    // A table entry wins over the capital letter rule, which would give Nprotect.
    EXPECT_EQ(GetHealthCheckConfigBlock::getEngineName("nprotect"), QStringLiteral("TACHYON"));
    // An empty name has no first letter to raise and stays empty.
    EXPECT_EQ(GetHealthCheckConfigBlock::getEngineName(""), QString());
}

// Both replies read their catalogue and settings from three services.
TEST_F(CoreStatusBlockIT, WithoutAServiceEitherReplyFailsAndWritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    // Each case leaves out exactly one service, so a failure can be put down to that one.
    const struct
    {
        const char* without;
        bool status;
        bool pool;
        bool configuration;
    } cases[] = {
        {"status manager", false, true, true},
        {"update pool", true, false, true},
        {"configuration store", true, true, false},
    };
    for (const char* type : {"GetCoreStatus", "GetHealthCheckConfig"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(type) + " without the " + c.without);
            // A new registry for each case holds just the services allowed; the fixture's full one
            // stays as it is.
            tesk::ServiceRegistry some;
            if (c.status)
                some.add(&statusManager);
            if (c.pool)
                some.add<tesk::core::UpdatePool>(pool.get());
            if (c.configuration)
                some.add<tesk::rest::ConfigDb>(&configDb);
            context.m_services = &some;
            EXPECT_FALSE(coretest::startBlock(type, OUTPUT, context));
            EXPECT_FALSE(context.m_variables.contains("reply"));
        }
    }
}

} // namespace corestatusblock_it
