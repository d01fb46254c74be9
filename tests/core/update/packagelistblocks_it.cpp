// The package list as the REST route builds it: the generic block and the
// core's, over the real core update pool on PostgreSQL with records,
// folders, archives and signed descriptors the test writes, the engines our
// engine-kernel module reports to the real status manager, and an update
// downloader that runs no download (so a file's size on disk counts).

#include "../coreblockrun.h"
#include "../status/statustestsupport.h"
#include "coreupdatepoolfixture.h"

#include "common/foundation/network/httpdownloader.h"
#include "core/status/coreenginestatus.h"
#include "core/update/storeexistingpackagesblock.h"
#include "update/updatedownloader.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

namespace packagelistblocks_it {

using tesk::update::PackageState;
using updatetest::Row;

// The id that descriptorDocument writes into every descriptor, whichever engine the record names.
// SIGNATURE is the id under which the status of the module's own engine is read back.
const QString X = QStringLiteral("x_1_linux");
const QString SIGNATURE = QStringLiteral("sigav_1_linux");
// 2026-01-02T03:04:05.678Z
constexpr qint64 AT = 1767323045678ll;
// The same instant as AT in the form the entries show: the records take milliseconds since the
// epoch, while the list gives UTC text with the milliseconds kept.
const QString AT_TEXT = QStringLiteral("2026-01-02T03:04:05.678Z");

// What a descriptor of the tests says about the package's delivery.
struct Delivery
{
    // A default Delivery is an archive of 1000 bytes without files, so 500 bytes on disk make 50
    // percent.
    tesk::update::UpdateMethod method = tesk::update::UpdateMethod::Archive;
    qint64 archiveSize = 1000;
    // File method: the files' hashes and sizes.
    QList<std::pair<QString, qint64>> files;
    // Goes unchanged into the top level of the YAML, just before "files:", so each line in it has
    // to end with a line break.
    QByteArray extraLines;
};

// Sets only the size the descriptor states. The archive on disk is written by the test itself, so
// the two can differ, as with a stated size of 0 beside 10 real bytes.
Delivery archiveOf(qint64 size)
{
    Delivery delivery;
    delivery.archiveSize = size;
    return delivery;
}

// The archive size stays at the default 1000, so a package of the file method still describes an
// archive as well as its files, and its progress can depend on both.
Delivery filesOf(const QList<std::pair<QString, qint64>>& files)
{
    Delivery delivery;
    delivery.method = tesk::update::UpdateMethod::File;
    delivery.files = files;
    return delivery;
}

// Builds the YAML text before it is signed. The package version is '1' in every document while the
// records use others such as "7", so a version shown in the list can be told to come from the
// record.
QByteArray descriptorDocument(const char* contentType, const Delivery& delivery)
{
    const bool fileMethod = delivery.method == tesk::update::UpdateMethod::File;
    // The archive hash is that of the word "archive", not of the bytes the tests put into
    // package.zip. The list is expected to go by sizes alone, so the mismatch doesn't matter here.
    QByteArray document = "---\narchive:\n  hash: '" + updatetest::sha256Hex("archive").toLatin1()
                          + "'\n  name: package.zip\n  size: " + QByteArray::number(delivery.archiveSize)
                          + "\n  url: package.zip\ncontent_type: " + contentType
                          + "\nupdate_method: " + (fileMethod ? "file" : "archive")
                          + "\ndb_api: 1\npackage_version: '1'\nengine:\n  name: X\n  id: x_1_linux\n  type: av\n"
                          + delivery.extraLines + "files:\n";
    // The name holds the first eight characters of the hash, but a test that puts the file on disk
    // names it by the whole hash, directly in the package folder.
    for (const auto& [hash, size] : delivery.files) {
        document += "  - name: 'f" + hash.left(8).toLatin1() + "'\n    hash: '" + hash.toLatin1()
                    + "'\n    size: " + QByteArray::number(size) + "\n    url: files/" + hash.toLatin1() + "\n";
    }
    // Without files of its own the document still lists one, so that "files:" is never left
    // without an entry. Its size of 1 byte plays no part in the progress expected for the archive
    // method.
    if (delivery.files.isEmpty())
        document += "  - name: engine.bin\n    hash: '" + updatetest::sha256Hex("x").toLatin1() + "'\n    size: 1\n";
    return document + "...\n";
}

// Adds to the pool fixture what a block needs to run: a service registry, a workflow context and a
// downloader that is never started. A test calls startWith first, then describe for the folders
// that need a descriptor, and then listed.
class PackageListBlocksIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        // A fatal failure in the base returns only from the base's own function, so the macro is
        // needed to end this one too. The downloader gets neither a pool nor a configuration
        // store, as it has nothing to fetch.
        ASSERT_NO_FATAL_FAILURE(CoreUpdatePoolIT::SetUp());
        downloader = std::make_unique<tesk::update::UpdateDownloader>(&http, nullptr, nullptr,
                                                                      new tesk::update::UpdateInfo);
    }

    void TearDown() override
    {
        // The pool is stopped before the base clears up beneath it. It can be null here when the
        // set-up failed early.
        if (pool && pool->isRunning())
            stopPool();
        CoreUpdatePoolIT::TearDown();
    }

    // A pool over the records, and the services the blocks take.
    void startWith(const QList<Row>& rows)
    {
        // The registry's pool entry is emptied before the restart and filled from the member
        // afterwards, so it never holds a pointer from before the restart. This matters when one
        // test calls startWith several times.
        services.add<tesk::core::UpdatePool>(nullptr);
        ASSERT_NO_FATAL_FAILURE(restartWith(rows));
        services.add<tesk::core::UpdatePool>(pool.get());
        services.add<tesk::update::UpdateDownloader>(downloader.get());
        services.add<tesk::core::CoreStatusManager>(&statusManager);
        // Drops the list of an earlier round, which could otherwise pass for a new result. A test
        // that needs a variable such as "kind" therefore has to insert it after this call.
        context.m_variables.clear();
        context.m_services = &services;
    }

    // The signed descriptor in the package folder of the store (1 engines,
    // 2 databases).
    void describe(int store, const char* folder, const Delivery& delivery = {})
    {
        // The path is the same for every call on one folder, so a second call replaces the
        // descriptor. The signature is made with the certificate that the signer member keeps in
        // place for the whole test.
        updatetest::writeFile(folderOf(store, folder) + QStringLiteral("/packagedescriptor.yml"),
                              updatetest::signedDescriptor(descriptorDocument(store == 1 ? "engine" : "database",
                                                                              delivery)));
    }

    QString folderOf(int store, const char* folder) const
    {
        // Any store other than 1 leads to the database folder.
        return (store == 1 ? av() : db()) + u'/' + QString::fromLatin1(folder);
    }

    // The generic block's list, or the core's.
    QVariantList listed(const QVariantMap& options = {{"output", "packages"}}, bool generic = false)
    {
        // The generic block is run as a class, the core's by its registered name, which also shows
        // that the core's start finds its own block under that name. Both write to the variable
        // named by the "output" option, but the list is read from "packages", so the options have
        // to name that one.
        const bool result = generic
                                ? coretest::runBlockDirectly<tesk::workflow::StoreExistingPackagesBlock>(context,
                                                                                                          options)
                                : coretest::startBlock(QStringLiteral("StoreExistingPackages"), options, context);
        // A failed block is recorded but does not end the test; the caller then gets whatever the
        // variable holds, which is an empty list if nothing was written.
        EXPECT_TRUE(result);
        return context.m_variables.value(QStringLiteral("packages")).toList();
    }

    // One entry by its id, kind and version; empty for none.
    static QVariantMap entryOf(const QVariantList& list, const QString& type, const QString& version)
    {
        for (const QVariant& item : list) {
            const QVariantMap entry = item.toMap();
            const QString shown = entry.value(type == u"engine" ? QStringLiteral("eng_ver") : QStringLiteral("db_ver"))
                                      .toString();
            if (entry.value(QStringLiteral("type")) == type && shown == version)
                return entry;
        }
        return {};
    }

    // Made before SetUp and destroyed after TearDown, so the certificate is in place whenever a
    // descriptor is signed or read.
    updatetest::ScopedSignerCertificate signer;
    // Never started, so nothing is sent to this address. It is declared before the downloader
    // because members are destroyed in reverse order and the downloader holds a pointer to it.
    tesk::HttpDownloader http{QStringLiteral("http://127.0.0.1:9")};
    std::unique_ptr<tesk::update::UpdateDownloader> downloader;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

// Compares whole lists of the generic block, so the order of the entries and any key too many or
// too few count as well as the values.
TEST_F(PackageListBlocksIT, EnginesComeFirstWithTheirOwnKeysAndTheTypeKeepsOneKindInAnyLetterCase)
{
    ASSERT_NO_FATAL_FAILURE(startWith({{1, "x_1_linux", "1", "e1", PackageState::production, AT, "package.zip", "X",
                                        "av"},
                                       {2, "x_1_linux", "7", "d7", PackageState::production, AT, "package.zip", "X",
                                        "av"}}));
    describe(1, "e1");
    describe(2, "d7");
    // Pins only the database of the engine. The expected entries then differ in "pinned", which
    // shows that a pin holds for one kind of package and not for the engine id as a whole.
    ASSERT_TRUE(pool->setPackagePinned(X, tesk::update::ContentType::Database, true));
    // The version stands under "eng_ver" here and under "db_ver" in the database entry, and only
    // the engine entry has "eng_type". Progress is 100 although no archive is on disk, because the
    // package is in production.
    const QVariantMap engine{{"eng_name", "X"},         {"eng_ver", "1"},          {"eng_type", "Bundled engine"},
                             {"type", "engine"},        {"engine_type", "av"},     {"eng_id", X},
                             {"state", "production"},   {"download_time", AT_TEXT}, {"pinned", false},
                             {"download_progress", 100}};
    const QVariantMap database{{"eng_name", "X"},       {"db_ver", "7"},           {"type", "database"},
                               {"engine_type", "av"},   {"eng_id", X},             {"state", "production"},
                               {"download_time", AT_TEXT}, {"pinned", true},      {"download_progress", 100}};
    // The letter case of the type is ignored, but the word has to match in full: "engines" is no
    // known type and gives the same list as no type at all.
    const struct
    {
        const char* type; // nullptr: no type
        QVariantList expected;
    } cases[] = {
        {nullptr, {engine, database}},
        {"DataBase", {database}},
        {"Engine", {engine}},
        {"engines", {engine, database}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "(none)");
        QVariantMap options{{"output", "packages"}};
        if (c.type) {
            // The block takes the type by reference: "&kind" stands for the value of the context
            // variable "kind". The first case leaves out the option altogether, not just its
            // value.
            context.insert(QStringLiteral("kind"), QString::fromLatin1(c.type));
            options.insert(QStringLiteral("type"), QStringLiteral("&kind"));
        }
        EXPECT_EQ(listed(options, true), c.expected);
    }
}

// Runs the core's block over one engine package at a time and checks the percentage together with
// the state shown, which for a package in download is derived from what lies on disk and not taken
// from the record.
TEST_F(PackageListBlocksIT, APackageBeingDownloadedShowsItsProgressAndWhatItWaitsFor)
{
    const QString hashA = updatetest::sha256Hex("a");
    const QString hashB = updatetest::sha256Hex("b");
    // With an archive only, 500 of 1000 bytes give 50. In the file method the archive makes up 90
    // percent and the files 10: half the archive gives 45, with the files not yet counted, and the
    // whole archive with 100 of 200 file bytes gives 90 + 5 = 95. Without an archive the files
    // count alone: 150 of 400 bytes are 37.5, shown as 37.
    const struct
    {
        const char* name;
        PackageState state;
        bool described;
        Delivery delivery;
        // A value of 0 would write an empty archive, which is not the same as none.
        qint64 archiveBytes; // -1: no archive file
        QList<std::pair<QString, qint64>> filesOnDisk;
        // In whole percent, with the fraction cut off.
        qint64 progress;
        const char* shown;
    } cases[] = {
        {"in production", PackageState::production, true, {}, -1, {}, 100, "production"},
        {"no archive yet", PackageState::downloading, true, {}, -1, {}, 0, "waiting for download"},
        {"no descriptor yet", PackageState::downloading, false, {}, 500, {}, 0, "waiting for download"},
        {"half the archive", PackageState::downloading, true, {}, 500, {}, 50, "downloading"},
        {"the whole archive", PackageState::downloading, true, {}, 1000, {}, 100, "validating"},
        {"an archive of no size", PackageState::downloading, true, archiveOf(0), 10, {}, 0, "waiting for download"},
        {"files half there beside the whole archive", PackageState::downloading, true,
         filesOf({{hashA, 100}, {hashB, 100}}), 1000, {{hashA, 100}}, 95, "extracting"},
        {"a part of the archive of the file method", PackageState::downloading, true,
         filesOf({{hashA, 100}}), 500, {{hashA, 100}}, 45, "downloading"},
        {"every file and no archive", PackageState::downloading, true, filesOf({{hashA, 100}, {hashB, 300}}),
         -1, {{hashA, 100}, {hashB, 300}}, 100, "validating"},
        {"files partly there and no archive", PackageState::downloading, true,
         filesOf({{hashA, 100}, {hashB, 300}}), -1, {{hashB, 150}}, 37, "downloading"},
    };
    int row = 0;
    // Each round replaces the records with a single one, so the list holds exactly the package of
    // the case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own each, since descriptors are cached by path.
        const QByteArray folder = "e" + QByteArray::number(++row);
        ASSERT_NO_FATAL_FAILURE(
            startWith({{1, "x_1_linux", "1", folder.constData(), c.state, AT, "package.zip", "X", "av"}}));
        // Without a descriptor the full size is unknown, so the case with 500 bytes on disk still
        // expects 0 and a package that waits.
        if (c.described)
            describe(1, folder.constData(), c.delivery);
        const QString path = folderOf(1, folder.constData());
        if (c.archiveBytes >= 0)
            updatetest::writeFile(path + QStringLiteral("/package.zip"), QByteArray(c.archiveBytes, 'z'));
        // The name on disk is the plain hash, which is how a listed file is matched to its entry
        // in the descriptor. The byte count may be smaller than the size described, as for a file
        // half fetched.
        for (const auto& [hash, bytes] : c.filesOnDisk)
            updatetest::writeFile(path + u'/' + hash, QByteArray(bytes, 'f'));
        const QVariantList list = listed();
        // Has to be fatal, since first() must not be called on an empty list.
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(list.first().toMap().value(QStringLiteral("download_progress")), QVariant(c.progress));
        EXPECT_EQ(list.first().toMap().value(QStringLiteral("state")), QVariant(QString::fromLatin1(c.shown)));
    }
}

// The record says downloaded and no archive is on disk, yet the entry is expected in production at
// 100 percent: for such an engine the descriptor's flag outweighs both the record and the files.
TEST_F(PackageListBlocksIT, ADatabaseOfACloudLookUpOnlyEngineIsAlwaysInProductionWithTheEnginesOwnVersion)
{
    ASSERT_NO_FATAL_FAILURE(startWith({{2, "x_1_linux", "7", "d7", PackageState::downloaded, AT, "package.zip", "X",
                                        "av"}}));
    Delivery cloudOnly;
    // The line break at the end keeps the "files:" key that follows on a line of its own.
    cloudOnly.extraLines = "nimbra-only-engine: 'yes'\n";
    describe(2, "d7", cloudOnly);
    // This entry has no "pinned" key, unlike that of an ordinary database, and the recorded
    // version 7 gives way to a fixed text. The core's block is compared with the same map, so it
    // must not add its "active" key here either.
    QVariantMap expected{{"eng_name", "X"},       {"db_ver", "Handled by the engine"}, {"type", "database"},
                         {"engine_type", "av"},   {"eng_id", X},                       {"state", "production"},
                         {"download_time", AT_TEXT}, {"download_progress", 100}};
    EXPECT_EQ(listed({{"output", "packages"}}, true), QVariantList{expected});
    // The core's block without a native version reported, then with one.
    EXPECT_EQ(listed(), QVariantList{expected});
    // Only the version text is expected to change once the engine reports a native version; every
    // other key stays as it was, so the same map is used again.
    QVariantMap status = statustest::engineStatus(10, QStringLiteral("1"));
    status.insert(tesk::ekm::status::databaseNativeVersion(), QStringLiteral("2026.12.01"));
    statusManager.setEngineStatus(X, statustest::table(X, status));
    expected.insert(QStringLiteral("db_ver"), QStringLiteral("2026.12.01"));
    EXPECT_EQ(listed(), QVariantList{expected});
}

// An entry is active only when its version is the one the engine reports and its package is in
// production. The rows cover both ways to miss that, for the engine and for the database.
TEST_F(PackageListBlocksIT, TheCoresEntriesTellWhetherTheReportedEngineRunsThePackage)
{
    // The versions are not known until the module has reported its engines, so the first start has
    // no records; the second one, below, gets rows made from the reported versions.
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    ASSERT_TRUE(coreupdatetest::moduleEnginesReported(statusManager));
    const tesk::core::CoreEngineStatus running = statusManager.getEngineStatus(SIGNATURE);
    // Both checks are fatal because the rows rest on them: an inactive engine or an empty version
    // would make the expected values meaningless.
    ASSERT_TRUE(running.active);
    ASSERT_FALSE(running.engineVersion.isEmpty());
    // The rows take plain char pointers into these byte arrays, so the arrays have to be named
    // variables that outlive the rows and not temporaries.
    const QByteArray engineVersion = running.engineVersion.toUtf8();
    const QByteArray databaseVersion = running.databaseVersion.toUtf8();
    // The suffix makes a version that surely differs from the reported engine version, whatever
    // the module reports.
    const QByteArray otherVersion = engineVersion + ".9";
    // Within each kind the first two rows share the reported version and differ in state, while
    // the third is in production with another version. The row order is also the order expected in
    // the list, engines before databases.
    const Row rows[] = {
        {1, "sigav_1_linux", engineVersion.constData(), "s1", PackageState::production, AT, "package.zip", "S", "av"},
        {1, "sigav_1_linux", engineVersion.constData(), "s2", PackageState::staging, AT + 1, "package.zip", "S",
         "av"},
        {1, "sigav_1_linux", otherVersion.constData(), "s3", PackageState::production, AT + 2, "package.zip", "S",
         "av"},
        {2, "sigav_1_linux", databaseVersion.constData(), "d1", PackageState::production, AT, "package.zip", "S",
         "av"},
        {2, "sigav_1_linux", databaseVersion.constData(), "d2", PackageState::downloaded, AT + 1, "package.zip", "S",
         "av"},
        {2, "sigav_1_linux", otherVersion.constData(), "d3", PackageState::production, AT + 2, "package.zip", "S",
         "av"},
    };
    ASSERT_NO_FATAL_FAILURE(startWith(QList<Row>(std::begin(rows), std::end(rows))));
    // Only the databases get a descriptor; what is checked of the engine entries is expected
    // without one.
    for (const char* folder : {"d1", "d2", "d3"})
        describe(2, folder);
    const QVariantList list = listed();
    const struct
    {
        const char* type;
        QByteArray version;
        PackageState state;
        bool active;
    } cases[] = {
        {"engine", engineVersion, PackageState::production, true},
        {"engine", engineVersion, PackageState::staging, false},
        {"engine", otherVersion, PackageState::production, false},
        {"database", databaseVersion, PackageState::production, true},
        {"database", databaseVersion, PackageState::downloaded, false},
        {"database", otherVersion, PackageState::production, false},
    };
    // Also guards the loop, which uses the position in the list as an index into the six cases.
    ASSERT_EQ(list.size(), 6);
    for (qsizetype i = 0; i < list.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        const QVariantMap entry = list[i].toMap();
        EXPECT_EQ(entry.value(QStringLiteral("type")), QVariant(QString::fromLatin1(c.type)));
        // Wrapping one side in QByteArray compares the text; two plain char pointers would be
        // compared by address.
        EXPECT_EQ(entry.value(c.type == QByteArray("engine") ? QStringLiteral("eng_ver") : QStringLiteral("db_ver")),
                  QVariant(QString::fromUtf8(c.version)));
        // No package here is in the downloading state, so the shown state is simply the text of
        // the recorded one.
        EXPECT_EQ(entry.value(QStringLiteral("state")),
                  QVariant(tesk::update::stateValueToString(c.state)));
        EXPECT_EQ(entry.value(QStringLiteral("active")), QVariant(c.active));
        // Only engine entries carry the engine's definition time and findings.
        EXPECT_EQ(entry.contains(QStringLiteral("def_time")), c.type == QByteArray("engine"));
        EXPECT_EQ(entry.contains(QStringLiteral("notified_messages")), c.type == QByteArray("engine"));
    }
}

// Sets apart what belongs to the engine from what belongs to one version of it: the definition
// time shows on both packages of the reporting engine, the findings only on the version they were
// recorded for. An engine without a report gets an empty time and an empty list.
TEST_F(PackageListBlocksIT, DefinitionTimeAndDependencyFindingsBelongToTheReportedEngineAndTheRecordedVersion)
{
    const QString y = QStringLiteral("y_1_linux");
    ASSERT_NO_FATAL_FAILURE(startWith({{1, "x_1_linux", "1", "x1", PackageState::production, AT, "package.zip", "X",
                                        "av"},
                                       {1, "y_1_linux", "3", "y3", PackageState::production, AT + 1, "package.zip",
                                        "Y", "av"},
                                       {1, "y_1_linux", "4", "y4", PackageState::downloaded, AT + 2, "package.zip",
                                        "Y", "av"},
                                       {2, "y_1_linux", "9", "yd", PackageState::production, AT, "package.zip", "Y",
                                        "av"}}));
    describe(2, "yd");
    // Engine y reports version 3 as running, so its recorded version 4 is not active. Nothing is
    // reported for the engine of the first row.
    QVariantMap status = statustest::engineStatus(1, QStringLiteral("3"));
    status.insert(tesk::ekm::status::definitionTime(), quint64(AT));
    statusManager.setEngineStatus(y, statustest::table(y, status));
    const QVariantList messages{QVariantMap{{"message", "needs libfoo 2"}, {"level", "warning"}}};
    // The findings name version 3, so the entry of version 4 has to stay without them although it
    // has the same engine id.
    statusManager.addEngineDependencyIssue(y, tesk::core::EngineIssues(QStringLiteral("Y"), QStringLiteral("3"),
                                                                       messages));
    const struct
    {
        const char* version;
        QVariant active;
        QVariant definitionTime;
        QVariant findings;
    } cases[] = {
        {"1", false, QString(), QVariantList()},
        {"3", true, AT_TEXT, messages},
        {"4", false, AT_TEXT, QVariantList()},
    };
    // The upper-case type leaves out the one database record, so three of the four rows remain. It
    // also shows that the core's block ignores letter case as the generic one does.
    context.insert(QStringLiteral("kind"), QStringLiteral("ENGINE"));
    const QVariantList list = listed({{"output", "packages"}, {"type", "&kind"}});
    ASSERT_EQ(list.size(), 3);
    for (qsizetype i = 0; i < list.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.version);
        const QVariantMap entry = list[i].toMap();
        EXPECT_EQ(entry.value(QStringLiteral("eng_ver")), QVariant(QString::fromLatin1(c.version)));
        EXPECT_EQ(entry.value(QStringLiteral("active")), c.active);
        EXPECT_EQ(entry.value(QStringLiteral("def_time")), c.definitionTime);
        EXPECT_EQ(entry.value(QStringLiteral("notified_messages")), c.findings);
    }
}

// Leaves out one service at a time and expects the core's block to fail, log once and set no
// output variable, whichever one is absent.
TEST_F(PackageListBlocksIT, WithoutAServiceTheListFailsAndNothingIsWritten)
{
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    const struct
    {
        const char* name;
        bool pool;
        bool downloader;
        bool status;
    } cases[] = {
        {"no pool", false, true, true},
        {"no downloader", true, false, true},
        {"no status manager", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh registry for each case, in which the service is absent altogether and not
        // registered as a null pointer.
        tesk::ServiceRegistry partial;
        if (c.pool)
            partial.add<tesk::core::UpdatePool>(pool.get());
        if (c.downloader)
            partial.add<tesk::update::UpdateDownloader>(downloader.get());
        if (c.status)
            partial.add<tesk::core::CoreStatusManager>(&statusManager);
        context.m_services = &partial;
        // Starts before the block runs, so that the one expected line falls into the capture.
        testsupport::LogCapture log;
        EXPECT_FALSE(coretest::startBlock(QStringLiteral("StoreExistingPackages"), {{"output", "packages"}}, context));
        EXPECT_EQ(testsupport::linesOf(log.sync(), 4756).size(), 1);
        // The variables were cleared by startWith and no block succeeds in this test, so a list
        // found here could only come from the failed run.
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("packages")));
    }
}

} // namespace packagelistblocks_it
