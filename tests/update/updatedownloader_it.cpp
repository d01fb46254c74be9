// The online update downloader against an update server on loopback, the
// real pool with its stores on the test cluster, and its intake.

#include "update/updatedownloader.h"

#include "common/extension/auditlog.h"
#include "common/foundation/network/httpdownloader.h"
#include "common/foundation/version.h"
#include "update/updatemode.h"
#include "update/updatepool.h"
#include "update/updatesettings.h"
#include "updatedownloadertestsupport.h"
#include "updatepooltestsupport.h"

#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/rowname.h"
#include "support/testupdateserver.h"
#include "support/updatetestsupport.h"

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <memory>

namespace updatedownloader_it {

using tesk::update::PackageState;
using tesk::update::UpdateDownloader;
using tesk::update::UpdateDownloaderTestAccess;
using updatetest::MetaEntry;
using updatetest::PackageFile;
using updatetest::PublishSpec;
using updatetest::Row;

// The upper limit for a wait on work done by other threads. A wait ends as soon as its condition
// holds, so a long limit costs time only in a failing test.
constexpr int deadlineMs = 60000;
constexpr qint64 MiB = 1024 * 1024;
const QString& URL_PATH = tesk::update::UPDATE_URL_CONFIG_PATH;

bool waitUntil(const std::function<bool()>& done)
{
    return testsupport::spinUntil(done, deadlineMs, 10);
}

// The pool with the quality hook answering as the test asks: database URLs
// get "quality=1" and the downloader's standard query items; and, when
// asked, a folder where the database descriptor is to be written.
class TestPool : public tesk::update::UpdatePool
{
public:
    using UpdatePool::UpdatePool;

    // The folder is found by its prefix: for the engine id "x_1_linux" it is one whose name starts
    // with "x_1_linux_". A directory made under the descriptor's file name keeps that name from
    // being opened as a file for writing.
    bool updateUrlWithQualityStatParameters(const QString& engineId, QUrl& url) override
    {
        if (blockDescriptor) {
            for (const QString& folder : getDatabasesDir().entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                if (folder.startsWith(engineId + u'_'))
                    QDir().mkpath(getDatabasesDir().filePath(folder + QStringLiteral("/packagedescriptor.yml")));
            }
        }
        if (!addQuality)
            return false;
        // Replaces a query the URL already had. Returning false, as above, leaves the URL
        // untouched.
        url.setQuery(QStringLiteral("quality=1"));
        return true;
    }

    // Atomic, so that a test can set the flags while another thread calls the hook.
    std::atomic<bool> addQuality{false};
    std::atomic<bool> blockDescriptor{false};
};

// A running pool over update folders of the test's own, an HTTP downloader
// on the test's update server and the downloader (not started).
class UpdateDownloaderIT : public testsupport::DbpgSuite<UpdateDownloaderIT>
{
public:
    // The suite base takes this class as its template argument and can so read these constants at
    // compile time.
    static constexpr const char* database = "updatedownloader_it";
    static constexpr const char* instance = "update-downloader";
    static constexpr bool requireCluster = true;

protected:
    // The order follows the dependencies: empty stores before the pool starts on them, then the
    // pool and the HTTP downloader, and last the update downloader, which gets pointers to both.
    // It is left unstarted so that a test can first publish its packages and choose its settings.
    void SetUp() override
    {
        ASSERT_TRUE(data.isValid() && scratch.isValid());
        // The stores live on a shared cluster, so records of an earlier test would otherwise still
        // be there.
        updatetest::clearStores(setup);
        audit.init(manager);
        pool = std::make_unique<TestPool>(base, &audit);
        pool->init(manager);
        updatetest::startPool(*pool);
        http = std::make_unique<tesk::HttpDownloader>(server.address());
        http->start();
        // Handed to the downloader; the fixture keeps a plain pointer for reading the status and
        // does not delete the object.
        info = new tesk::update::UpdateInfo;
        downloader = std::make_unique<UpdateDownloader>(http.get(), pool.get(), nullptr, info);
        // An empty catalogue is the default, so that a check ends without downloads. A test that
        // needs packages puts its own catalogue under the same path.
        server.put(QStringLiteral("metadescriptor"), updatetest::metaDescriptorOf({}));
    }

    void TearDown() override
    {
        // Both threads are stopped before anything is destroyed, the update downloader first
        // because it is the one that uses the other.
        downloader->waitForeverForQuit();
        http->waitForeverForQuit();
        // The update downloader holds raw pointers to the HTTP downloader and the pool, so it has
        // to go before them.
        downloader.reset();
        http.reset();
        pool.reset();
    }

    // The stored defaults of both paths.
    QVariantMap defaults() const
    {
        // The period is in minutes: 240 becomes a timer interval of 240 * 60000 = 14400000 ms. The
        // pickup folder is set here too, but it is watched only once the source is "folder".
        return {{QStringLiteral("autoupdateperiod"), 240},
                {QStringLiteral("source"), QStringLiteral("internet")},
                {QStringLiteral("pickupfolder"), pickup},
                {QStringLiteral("deleteafterimport"), true},
                {QStringLiteral("disabledupdate"), QVariantList()},
                {QStringLiteral("skipenginedependency"), false}};
    }

    // The settings come by value, so the caller's map stays as it was. A key present in both takes
    // the value from the changes.
    static QVariantMap with(QVariantMap settings, const QVariantMap& changes)
    {
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            settings.insert(it.key(), it.value());
        return settings;
    }

    // Hands both paths over as the store does on registration, then starts
    // the thread and waits until it served what that queued.
    void start(const QVariantMap& settings, const QVariantMap& urlSettings = {{QStringLiteral("updateurl"), QString()}})
    {
        // Both notifications come before the thread starts, so the first check already sees the
        // test's settings and address.
        downloader->notify(tesk::update::UPDATE_CONFIG_PATH, settings);
        downloader->notify(URL_PATH, urlSettings);
        downloader->start();
        settle();
    }

    // Returns once the downloader served the events queued before.
    void settle() { UpdateDownloaderTestAccess::counts(*downloader); }

    // Emits the downloader's own trigger with true, which marks the check as manual. On return the
    // check itself has been served, so its requests can be counted at once, but downloads it
    // started may still be running.
    void manualCheck()
    {
        Q_EMIT downloader->update_signal(true);
        settle();
    }

    // Counts the checks that reached the server. The paths carry no query, so the version
    // parameter does not disturb the comparison.
    qsizetype metadescriptorRequests() const
    {
        return server.requestedPaths().count(QStringLiteral("metadescriptor"));
    }

    // "<folder>=<state>" of the store's records, by folder.
    QString states(int store)
    {
        // Store 1 holds the engines, whose folders are under "av", and store 2 the databases under
        // "db". Ordering by folder makes the text comparable, as in "stored=3,x_1_linux_...=1".
        // Without records the aggregate is NULL, which the tests compare as an empty string.
        return testsupport::runSql(setup, QStringLiteral("SELECT string_agg(folder || '=' || state, ',' ORDER BY "
                                                         "folder) FROM engine.package WHERE package_type = %1")
                                              .arg(store));
    }

    template <typename Rows>
    void insert(const Rows& rows)
    {
        // The rows carry the instance id of this suite's manager, as the stores are kept per
        // instance.
        updatetest::insertRows(setup, updatetest::instanceIdOf(manager), rows);
    }

    // Waits until the id was logged at least count times.
    bool waitForLog(testsupport::LogCapture& log, quint64 id, int count = 1)
    {
        // "At least" lets the wait end even if the message came more than once; a test that needs
        // an exact number checks countId afterwards.
        return waitUntil([&] { return log.countId(id) >= count; });
    }

    // Waits until the store's records read as expected; the pool stores a
    // validation's outcome after logging it.
    bool waitForStates(int store, const std::function<bool(const QString&)>& expected)
    {
        // Every poll runs the query again, so the predicate sees the current records.
        return waitUntil([&] { return expected(states(store)); });
    }

    QStringList folders(const QString& store) const { return updatetest::folderEntries(base + u'/' + store); }

    updatetest::ScopedSignerCertificate trusted;
    // Has to stay above base and pickup: members are initialised in the order of their
    // declaration, and both paths are built from this folder.
    QTemporaryDir data;
    QTemporaryDir scratch;
    const QString base = data.filePath(QStringLiteral("updates"));
    const QString pickup = data.filePath(QStringLiteral("update_autoadd"));
    tesk::audit::AuditLog audit{true};
    updatetest::TestUpdateServer server;
    std::unique_ptr<TestPool> pool;
    std::unique_ptr<tesk::HttpDownloader> http;
    tesk::update::UpdateInfo* info = nullptr;
    std::unique_ptr<UpdateDownloader> downloader;
};

// --- Settings and schedule -------------------------------------------------

struct ScheduleCase
{
    const char* name;
    // Laid over the stored defaults, so a row names just what differs from them.
    QVariantMap initial;
    // A second notification of the update settings (none when empty).
    QVariantMap change;
    // Whether the timer runs, and its interval in milliseconds, once all notifications are served.
    UpdateDownloaderTestAccess::Timer timer;
    // Checks that reached the server before the manual trigger at the end of the test.
    qsizetype checks;
    bool nextUpdateSet;
    // The folder the watcher watches afterwards, relative to the data folder.
    const char* watched;
};

void PrintTo(const ScheduleCase& c, std::ostream* os)
{
    *os << c.name;
}

// Has to be defined before the table below, which copies it: variables at namespace scope in one
// file are initialised from top to bottom.
const QVariantMap FOLDER = {{QStringLiteral("source"), QStringLiteral("folder")}};

// A change is laid over the defaults and not over the row's initial settings, which is why the
// pickup folder row names the source "folder" again. In the last row the two checks are the one at
// the start and the one caused by the new period, whose interval is 60 * 60000 = 3600000 ms.
const ScheduleCase ScheduleCases[] = {
    {"the stored defaults check at once and every four hours", {}, {}, {true, 14400000}, 1, true, ""},
    {"a folder source watches the folder and schedules nothing", FOLDER, {}, {false, 0}, 0, false, "update_autoadd"},
    {"period 0 schedules nothing", {{QStringLiteral("autoupdateperiod"), 0}}, {}, {false, 0}, 0, false, ""},
    {"a new pickup folder is watched instead and starts no check", FOLDER,
     {{QStringLiteral("source"), QStringLiteral("folder")}, {QStringLiteral("pickupfolder"), QStringLiteral("@other")}},
     {false, 0}, 0, false, "other"},
    {"new disabled windows keep the timer and start no check", {},
     {{QStringLiteral("disabledupdate"),
       QVariantList{QVariantMap{{"days", "6"}, {"from", 0}, {"to", 10}}}}},
     {true, 14400000}, 1, true, ""},
    {"a new period restarts the timer and checks at once", {}, {{QStringLiteral("autoupdateperiod"), 60}},
     {true, 3600000}, 2, true, ""},
};

class UpdateDownloaderScheduleIT : public UpdateDownloaderIT, public testing::WithParamInterface<ScheduleCase>
{
protected:
    // The table is built before the fixture has its temporary folder, so "@other" stands for a
    // path that can be known only here.
    QVariantMap resolved(QVariantMap settings) const
    {
        if (settings.value(QStringLiteral("pickupfolder")) == QStringLiteral("@other"))
            settings.insert(QStringLiteral("pickupfolder"), data.filePath(QStringLiteral("other")));
        return with(defaults(), settings);
    }
};

TEST_P(UpdateDownloaderScheduleIT, TheScheduleAndTheWatcherFollowTheSettings)
{
    const ScheduleCase& c = GetParam();
    start(resolved(c.initial));
    if (!c.change.isEmpty()) {
        // Sent after the first settings were served, so that a check they caused is already
        // counted and a further one shows up as a difference.
        downloader->notify(tesk::update::UPDATE_CONFIG_PATH, resolved(c.change));
        settle();
    }
    EXPECT_EQ(UpdateDownloaderTestAccess::timer(*downloader), c.timer);
    EXPECT_EQ(metadescriptorRequests(), c.checks);
    const qint64 next = info->nextUpdate;
    if (c.nextUpdateSet) {
        // The expected time is computed from a later clock reading than the downloader's, so up to
        // a minute of difference is accepted.
        const qint64 expected = QDateTime::currentMSecsSinceEpoch() + c.timer.interval;
        EXPECT_LE(std::abs(next - expected), 60000) << next;
    } else {
        EXPECT_EQ(next, 0);
    }
    // An empty name in the row means that no folder may be watched, and then the comparison is
    // with an empty path.
    const QString watched = *c.watched ? data.filePath(QString::fromLatin1(c.watched)) : QString();
    EXPECT_EQ(UpdateDownloaderTestAccess::watchedFolder(*downloader), watched);

    // A manual trigger always checks online.
    manualCheck();
    // Exactly one more request, also in the rows whose timer is off or whose source is a folder.
    EXPECT_EQ(metadescriptorRequests(), c.checks + 1);
    EXPECT_EQ(server.requestLines().last(), QStringLiteral("GET /metadescriptor?version=") + tesk::getVersion());
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdateDownloaderScheduleIT, testing::ValuesIn(ScheduleCases),
                         testsupport::rowName<ScheduleCase>);

TEST_F(UpdateDownloaderIT, AnEmptyCatalogueEndsTheCheckAtOnceAndTheStatusHasItsFourEntries)
{
    testsupport::LogCapture log;
    // Taken before the start, so that the time of the check cannot lie before it.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    start(defaults());
    // No wait is needed: with nothing to download, the whole check is over when start() returns.
    // The two ids are collected together, so their order is tested as well.
    EXPECT_EQ(updatetest::logged(log, {935, 323}),
              (QList<QString>{QStringLiteral("[DEBUG] (common.update) Updates to download, total='0'"),
                              QStringLiteral("[DUMP] (common.update) Update process finished")}));
    // The keys of a QVariantMap come sorted, hence the alphabetical list. Comparing the whole list
    // also catches an entry too many.
    const QVariantMap status = info->toJson();
    EXPECT_EQ(status.keys(), (QList<QString>{QStringLiteral("last_update"), QStringLiteral("last_update_was_successful"),
                                             QStringLiteral("next_update"), QStringLiteral("update_running")}));
    EXPECT_GE(status.value(QStringLiteral("last_update")).toLongLong(), before);
    EXPECT_EQ(status.value(QStringLiteral("update_running")), QVariant(false));
    EXPECT_EQ(status.value(QStringLiteral("last_update_was_successful")), QVariant(true));
    EXPECT_FALSE(downloader->isDownloading());
}

TEST_F(UpdateDownloaderIT, ValidationOutcomesAndFailuresClearTheSuccessUntilTheNextCheck)
{
    start(defaults());
    // A validation outcome is fed in directly, without a package. The state production leaves the
    // success standing, while temporarily_failed takes it away.
    UpdateDownloaderTestAccess::validated(*downloader, PackageState::production);
    EXPECT_TRUE(info->lastUpdateWasSuccessful);
    UpdateDownloaderTestAccess::validated(*downloader, PackageState::temporarily_failed);
    EXPECT_FALSE(info->lastUpdateWasSuccessful);
    // The catalogue is empty, so this check succeeds and sets the flag again.
    manualCheck();
    EXPECT_TRUE(info->lastUpdateWasSuccessful);

    // Set by hand because no download is running; otherwise the test could not tell whether
    // updateFailed() clears it.
    info->updateRunning = true;
    downloader->updateFailed();
    EXPECT_FALSE(info->lastUpdateWasSuccessful);
    EXPECT_FALSE(info->updateRunning);
    manualCheck();
    EXPECT_TRUE(info->lastUpdateWasSuccessful);
}

TEST_F(UpdateDownloaderIT, AScheduledCheckInADisabledWindowIsSkippedAndAManualOneRuns)
{
    // Every day from 0 to 1439, which is 24 * 60 - 1, covers the whole week, so the result does
    // not depend on when the test runs.
    const QVariantList always{QVariantMap{{"days", "1-7"}, {"from", 0}, {"to", 1439}}};
    testsupport::LogCapture log;
    start(with(defaults(), {{QStringLiteral("disabledupdate"), always}}));
    EXPECT_EQ(updatetest::logged(log, 3667),
              QList<QString>{QStringLiteral(
                  "[DEBUG] (common.update) Package aborted because current time is disabled, packages left='0'")});
    EXPECT_EQ(metadescriptorRequests(), 0);
    // A skipped check leaves the time of the last update at 0, yet the next one is still
    // scheduled.
    EXPECT_EQ(qint64(info->lastUpdate), 0);
    EXPECT_GT(qint64(info->nextUpdate), 0);
    manualCheck();
    EXPECT_EQ(metadescriptorRequests(), 1);
}

TEST_F(UpdateDownloaderIT, ABadDaysTextKeepsTheWindowsBeforeItAndTheOtherSettings)
{
    // The bad entry stands between two good ones, which tells apart stopping at it, skipping it
    // and dropping the whole list.
    const QVariantList windows{QVariantMap{{"days", "1"}, {"from", 0}, {"to", 10}},
                               QVariantMap{{"days", "Monday"}, {"from", 0}, {"to", 10}},
                               QVariantMap{{"days", "2"}, {"from", 0}, {"to", 10}}};
    testsupport::LogCapture log;
    start(with(defaults(), {{QStringLiteral("source"), QStringLiteral("folder")},
                            {QStringLiteral("disabledupdate"), windows}}));
    EXPECT_EQ(updatetest::logged(log, 1198),
              QList<QString>{QStringLiteral("[ERROR] (common.rest.db) Invalid value found when parsing disabled times "
                                            "configuration, message='Error parsing disabled time day values: "
                                            "\"Monday\"'")});
    // One window is left: parsing stops at "Monday", so the valid entry for day 2 after it is not
    // taken either.
    EXPECT_EQ(UpdateDownloaderTestAccess::windows(*downloader), 1);
    EXPECT_EQ(UpdateDownloaderTestAccess::watchedFolder(*downloader), pickup);
    // A folder source has no schedule, so the timer has to equal a default one. With the watched
    // folder above, this shows that the source was applied in spite of the bad window.
    EXPECT_EQ(UpdateDownloaderTestAccess::timer(*downloader), UpdateDownloaderTestAccess::Timer{});
}

struct AddressCase
{
    const char* name;
    // "@" stands for the server's address.
    const char* updateUrl;
    // The single path the server should see, without its query.
    const char* requested;
};

void PrintTo(const AddressCase& c, std::ostream* os)
{
    *os << c.name;
}

// In the second row the address ends in "/mirror", so a slash has to be put in before
// "metadescriptor". In the third it is there already, and a second one would show up in the
// requested path.
const AddressCase AddressCases[] = {
    {"an empty address keeps the configuration file's", "", "metadescriptor"},
    {"an address without a slash gets one", "@/mirror", "mirror/metadescriptor"},
    {"an address with a slash gets no second one", "@/mirror/", "mirror/metadescriptor"},
};

class UpdateDownloaderAddressIT : public UpdateDownloaderIT, public testing::WithParamInterface<AddressCase>
{
};

TEST_P(UpdateDownloaderAddressIT, TheMetadescriptorIsFetchedBelowTheUpdateAddress)
{
    const AddressCase& c = GetParam();
    // Catalogues exist at the root, put there by SetUp, and below "mirror", so each row finds one
    // at the path it expects.
    server.put(QStringLiteral("mirror/metadescriptor"), updatetest::metaDescriptorOf({}));
    // A first address, then the one of the case: an empty one goes back.
    downloader->notify(URL_PATH, {{QStringLiteral("updateurl"), server.url(QStringLiteral("elsewhere"))}});
    QString address = QString::fromLatin1(c.updateUrl);
    // The server's address is known only at run time. The empty address contains no "@" and stays
    // empty.
    address.replace(u'@', server.address());
    // Period 0 keeps the start from checking, so the manual trigger causes the one request.
    start(with(defaults(), {{QStringLiteral("autoupdateperiod"), 0}}), {{QStringLiteral("updateurl"), address}});
    manualCheck();
    // The full list is compared, which also shows that the first address, "elsewhere", was not
    // asked.
    EXPECT_EQ(server.requestedPaths(), QList<QString>{QString::fromLatin1(c.requested)});
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdateDownloaderAddressIT, testing::ValuesIn(AddressCases),
                         testsupport::rowName<AddressCase>);

// --- From the metadescriptor to the queue ----------------------------------

TEST_F(UpdateDownloaderIT, DescriptorsAreQueuedInCaseBlindUrlOrderWithTheVersionAfterTheirQuery)
{
    // Set before the start, as the URLs are built during the check.
    pool->addQuality = true;
    // Stalled answers keep all four downloads running, so the counts and the second trigger below
    // meet a stable state.
    for (const char* path : {"B/e.yml", "a/e.yml", "zdb/a.yml", "abs/b.yml"})
        server.stall(QString::fromLatin1(path));
    // The paths are listed against their sorted order, and one database URL is absolute while the
    // others are relative to the update address.
    server.put(QStringLiteral("metadescriptor"),
               updatetest::metaDescriptorOf({
                   {QStringLiteral("a_1_linux"), QStringLiteral("1"), QStringLiteral("B/e.yml"), QString(),
                    QStringLiteral("1"), QStringLiteral("zdb/a.yml"), QString()},
                   {QStringLiteral("b_1_linux"), QStringLiteral("1"), QStringLiteral("a/e.yml"), QString(),
                    QStringLiteral("1"), server.url(QStringLiteral("abs/b.yml")), QString()},
               }));
    testsupport::LogCapture log;
    start(with(defaults(), {{QStringLiteral("autoupdateperiod"), 0}}));
    manualCheck();
    // The hook's query comes first and the version is appended to it with "&".
    const QString version = QStringLiteral("quality=1&version=") + tesk::getVersion();
    QList<QString> started;
    static const QRegularExpression url(QStringLiteral("url='([^']*)'"));
    for (const QString& line : updatetest::logged(log, 4871))
        started.append(url.match(line).captured(1));
    // Engines come before databases, and each group is sorted by itself: "a/e" before "B/e", then
    // "abs/b" before "zdb/a". An order by character code would put the capital B first. Just the
    // database URLs went through the hook, so the engines' have no query.
    EXPECT_EQ(started, (QList<QString>{server.url(QStringLiteral("a/e.yml")), server.url(QStringLiteral("B/e.yml")),
                                       server.url(QStringLiteral("abs/b.yml?")) + version,
                                       server.url(QStringLiteral("zdb/a.yml?")) + version}));
    EXPECT_EQ(server.requestLines().first(), QStringLiteral("GET /metadescriptor?version=") + tesk::getVersion());
    // The pair is running downloads, then waiting ones.
    EXPECT_EQ(UpdateDownloaderTestAccess::counts(*downloader), std::pair(qsizetype(4), qsizetype(0)));
    EXPECT_TRUE(downloader->isDownloading());
    EXPECT_TRUE(info->updateRunning);

    // A trigger while they run starts no second check.
    const qint64 began = info->lastUpdate;
    manualCheck();
    EXPECT_EQ(updatetest::logged(log, 468),
              QList<QString>{QStringLiteral("[DEBUG] (common.update) Downloading in progress, packages left='4'")});
    // An unchanged start time and a single catalogue request show that the trigger was dropped and
    // not put off.
    EXPECT_EQ(qint64(info->lastUpdate), began);
    EXPECT_EQ(metadescriptorRequests(), 1);
}

TEST_F(UpdateDownloaderIT, AtMostAThousandDownloadsRunAndTheRestWait)
{
    // The catalogue has a server of its own; every descriptor stalls on this one.
    server.stallEverything();
    // 750 entries with an engine and a database descriptor apiece make 1500 downloads, enough to
    // pass the limit of 1000 by 500.
    QList<MetaEntry> entries;
    for (int i = 0; i < 750; ++i) {
        // Padded to four digits, as in "e0007_1_linux", so that the ids are unique and of equal
        // length.
        const QString id = QStringLiteral("e%1_1_linux").arg(i, 4, 10, QLatin1Char('0'));
        // The URLs are absolute because relative ones would lead to the catalogue's server, which
        // does not stall.
        entries.append({id, QStringLiteral("1"), server.url(QStringLiteral("e/%1.yml").arg(id)), QString(),
                        QStringLiteral("1"), server.url(QStringLiteral("d/%1.yml").arg(id)), QString()});
    }
    updatetest::TestUpdateServer catalogue;
    catalogue.put(QStringLiteral("metadescriptor"), updatetest::metaDescriptorOf(entries));
    start(defaults(), {{QStringLiteral("updateurl"), catalogue.address()}});
    // The first 1000 run and the other 500 wait. As no answer arrives, no slot becomes free and
    // the numbers hold still.
    EXPECT_EQ(UpdateDownloaderTestAccess::counts(*downloader), std::pair(qsizetype(1000), qsizetype(500)));
    EXPECT_TRUE(info->updateRunning);
    EXPECT_TRUE(downloader->isDownloading());
}

TEST_F(UpdateDownloaderIT, AMetadescriptorOfAStrangerEndsTheCheckAndQueuesNothing)
{
    // The catalogue is well formed but signed with the stranger's key, so the signature alone is
    // the reason to reject it.
    server.put(QStringLiteral("metadescriptor"),
               updatetest::metaDescriptorOf({{QStringLiteral("a_1_linux"), QStringLiteral("1"),
                                              QStringLiteral("e.yml"), QString(), QStringLiteral("1"),
                                              QStringLiteral("d.yml"), QString()}},
                                            updatetest::signers().stranger));
    testsupport::LogCapture log;
    start(defaults());
    const QList<QString> lines = updatetest::logged(log, 282);
    ASSERT_EQ(lines.size(), 1);
    // Just the beginning is compared, since details may follow the reason.
    EXPECT_TRUE(lines.first().startsWith(
        QStringLiteral("[ERROR] (common.update) Error parsing metadescriptor, message='Descriptor signature invalid")))
        << lines.first().toStdString();
    // Neither descriptor was asked for: the signature is checked before any entry is used.
    EXPECT_EQ(server.requestedPaths(), QList<QString>{QStringLiteral("metadescriptor")});
    EXPECT_EQ(UpdateDownloaderTestAccess::counts(*downloader), std::pair(qsizetype(0), qsizetype(0)));
    EXPECT_FALSE(info->updateRunning);
    EXPECT_FALSE(info->lastUpdateWasSuccessful);
    // Both texts are joined, so the result is empty only if neither store has a record.
    EXPECT_EQ(states(1) + states(2), QString());
}

TEST_F(UpdateDownloaderIT, AMissingMetadescriptorEndsTheCheckAsFailed)
{
    server.answerWith(QStringLiteral("metadescriptor"), 404);
    testsupport::LogCapture log;
    start(defaults());
    // A failed download is reported under the same id as a bad signature, with its own reason.
    EXPECT_EQ(updatetest::logged(log, 282),
              QList<QString>{QStringLiteral(
                  "[ERROR] (common.update) Error parsing metadescriptor, message='Could not download metadescriptor'")});
    EXPECT_FALSE(info->updateRunning);
    EXPECT_FALSE(info->lastUpdateWasSuccessful);
}

TEST_F(UpdateDownloaderIT, ATargetThatCannotBeOpenedFailsItsPackageAndTheCheckStillEnds)
{
    // The hook puts a directory where the descriptor file should go, so opening the target fails
    // before any download of the package starts.
    pool->blockDescriptor = true;
    // The engine fields are empty, so the entry leads to a database descriptor alone.
    server.put(QStringLiteral("metadescriptor"),
               updatetest::metaDescriptorOf({{QStringLiteral("x_1_linux"), QString(), QString(), QString(),
                                              QStringLiteral("1"), QStringLiteral("d.yml"), QString()}}));
    testsupport::LogCapture log;
    start(defaults());
    ASSERT_EQ(log.countId(624), 1);
    // The package's folder is gone again, together with the directory that blocked it.
    EXPECT_EQ(folders(QStringLiteral("db")), QStringList());
    // The check has to end exactly once even though no download was left to finish it.
    EXPECT_EQ(log.countId(323), 1);
    EXPECT_FALSE(info->updateRunning);
    EXPECT_FALSE(downloader->isDownloading());
}

// --- Reception and hand-over -----------------------------------------------

// One engine package "x_1_linux" 1.0 at "pkg/"; its database is held.
class UpdateDownloaderEngineIT : public UpdateDownloaderIT
{
protected:
    // expectedHash "@": the descriptor's own, "upper": the same in upper case.
    void publishEngine(const PublishSpec& spec, const QString& expectedHash)
    {
        // Puts the descriptor and its archive on the server and keeps what was published, so that
        // a test can compare hashes later.
        published = updatetest::publishPackage(server, QStringLiteral("pkg"), spec, scratch);
        const QString hash = expectedHash == QStringLiteral("@")       ? published.descriptorHash
                             : expectedHash == QStringLiteral("upper") ? published.descriptorHash.toUpper()
                                                                        : expectedHash;
        // The stored database has the version the catalogue offers, so nothing is fetched for it
        // and "db.yml" does not need to exist on the server.
        insert(QList<Row>{{2, "x_1_linux", "1.0", "helddb", PackageState::production, 100}});
        server.put(QStringLiteral("metadescriptor"),
                   updatetest::metaDescriptorOf({{QStringLiteral("x_1_linux"), QStringLiteral("1.0"),
                                                  QStringLiteral("pkg/packagedescriptor.yml"), hash,
                                                  QStringLiteral("1.0"), QStringLiteral("db.yml"), QString()}}));
    }

    static PublishSpec engineSpec()
    {
        PublishSpec spec;
        spec.files = {{QStringLiteral("engine.bin"), "engine content"}};
        return spec;
    }

    // Filled by publishEngine(); empty before that call.
    updatetest::Published published;
};

struct HashCase
{
    const char* name;
    // "@": the descriptor's own hash.
    const char* expected;
    // Whether the descriptor passes and its archive is then fetched.
    bool accepted;
};

void PrintTo(const HashCase& c, std::ostream* os)
{
    *os << c.name;
}

// The digest is published in lower case and compared exactly as text, so the same digest in upper
// case counts as a mismatch.
const HashCase HashCases[] = {
    {"the published hash", "@", true},
    {"no hash skips the comparison", "", true},
    {"an upper-case hash never matches", "upper", false},
};

class UpdateDownloaderHashIT : public UpdateDownloaderEngineIT, public testing::WithParamInterface<HashCase>
{
};

TEST_P(UpdateDownloaderHashIT, ADescriptorIsComparedWithItsHashThenItsArchiveIsFetchedAndValidated)
{
    const HashCase& c = GetParam();
    publishEngine(engineSpec(), QString::fromLatin1(c.expected));
    testsupport::LogCapture log;
    start(defaults());
    if (c.accepted) {
        // State 1 is "downloaded", which the record reaches once the archive has passed its
        // validation.
        ASSERT_TRUE(waitForStates(1, [](const QString& s) { return s.endsWith(QStringLiteral("=1")); }));
        const QStringList made = folders(QStringLiteral("av"));
        ASSERT_EQ(made.size(), 1);
        EXPECT_EQ(states(1), made.first() + QStringLiteral("=1"));
        // The order is fixed: catalogue, descriptor, archive. The database does not appear because
        // its version is already held.
        EXPECT_EQ(server.requestedPaths(), (QList<QString>{QStringLiteral("metadescriptor"),
                                                           QStringLiteral("pkg/packagedescriptor.yml"),
                                                           QStringLiteral("pkg/package.zip")}));
        // The record can be stored before the end of the check is logged, so that message needs a
        // wait of its own.
        ASSERT_TRUE(waitForLog(log, 323));
        EXPECT_EQ(log.countId(323), 1);
        EXPECT_TRUE(info->lastUpdateWasSuccessful);
    } else {
        // The end of the check comes after the removal.
        ASSERT_TRUE(waitForLog(log, 323));
        const QList<QString> lines = updatetest::logged(log, 283);
        ASSERT_EQ(lines.size(), 1);
        // The expected hash is the one from the catalogue, here in upper case, and the actual one
        // is computed from the received bytes. The text before "message=" is left out of the
        // comparison.
        EXPECT_TRUE(lines.first().endsWith(
            QStringLiteral("message='Package descriptor hash mismatch; expected_hash='%1', actual_hash='%2', url='%3''")
                .arg(published.descriptorHash.toUpper(), published.descriptorHash, server.url(QStringLiteral("pkg/packagedescriptor.yml")))))
            << lines.first().toStdString();
        // A rejected descriptor leaves no folder, no record and no request for the archive.
        EXPECT_EQ(folders(QStringLiteral("av")), QStringList());
        EXPECT_EQ(states(1), QString());
        EXPECT_FALSE(info->lastUpdateWasSuccessful);
        EXPECT_FALSE(info->updateRunning);
        EXPECT_FALSE(server.requestedPaths().contains(QStringLiteral("pkg/package.zip")));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdateDownloaderHashIT, testing::ValuesIn(HashCases), testsupport::rowName<HashCase>);

TEST_F(UpdateDownloaderEngineIT, AnArchiveWhoseBytesDifferFromItsDescriptorIsNeverDownloaded)
{
    PublishSpec spec = engineSpec();
    // Descriptor and catalogue agree, so the descriptor is accepted and the difference comes to
    // light only when the archive is validated.
    spec.tamperedArchive = true;
    publishEngine(spec, QStringLiteral("@"));
    testsupport::LogCapture log;
    start(defaults());
    // State 7 is "content_invalid". In contrast to a failed download, the folder stays, and its
    // name matches the one in the record.
    ASSERT_TRUE(waitForStates(1, [](const QString& s) { return s.endsWith(QStringLiteral("=7")); }));
    const QStringList made = folders(QStringLiteral("av"));
    ASSERT_EQ(made.size(), 1);
    EXPECT_EQ(states(1), made.first() + QStringLiteral("=7"));
    EXPECT_EQ(log.countId(671), 0);
    // The flag may change after the record is stored, so it is waited for and not read once.
    ASSERT_TRUE(waitUntil([&] { return !info->lastUpdateWasSuccessful; }));
}

TEST_F(UpdateDownloaderEngineIT, AFailedArchiveDownloadRemovesTheWholeFolder)
{
    publishEngine(engineSpec(), QStringLiteral("@"));
    server.answerWith(QStringLiteral("pkg/package.zip"), 404);
    testsupport::LogCapture log;
    start(defaults());
    ASSERT_TRUE(waitForLog(log, 323));
    EXPECT_EQ(log.countId(838), 1);
    EXPECT_EQ(folders(QStringLiteral("av")), QStringList());
    // State 8 is "download_failed": the record outlives the folder, which was removed.
    EXPECT_TRUE(states(1).endsWith(QStringLiteral("=8"))) << states(1).toStdString();
    EXPECT_FALSE(info->updateRunning);
}

TEST_F(UpdateDownloaderEngineIT, APackageTooLargeForTheDiskIsRefusedUntilTheNextCheck)
{
    PublishSpec spec = engineSpec();
    // Only the size stated in the descriptor is large; the file itself stays small.
    spec.claimedFileSize = 600 * MiB;
    publishEngine(spec, QStringLiteral("@"));
    std::atomic<bool> roomy{false};
    // The probe accepts less than 1000 MiB. The package states 600 MiB, which would fit, but twice
    // its size is asked for, and 1200 MiB does not.
    UpdateDownloaderTestAccess::setDiskProbe(*downloader, [&](quint64 bytes, const QString&) {
        return roomy || bytes < quint64(1000 * MiB);
    });
    testsupport::LogCapture log;
    start(defaults());
    ASSERT_TRUE(waitForLog(log, 323));
    ASSERT_EQ(log.countId(283), 1);
    EXPECT_TRUE(updatetest::logged(log, 283).first().endsWith(
        QStringLiteral("message='Not enough free space to download package'")));
    EXPECT_TRUE(downloader->getDiskSpaceLow());
    EXPECT_EQ(folders(QStringLiteral("av")), QStringList());
    // The probe runs while the downloader works, hence the atomic flag. The new check has to clear
    // the mark for low space left by the refusal.
    roomy = true;
    manualCheck();
    EXPECT_FALSE(downloader->getDiskSpaceLow());
}

// The database "x_1_linux": a stored package 1.0 of the first stored files
// (file method, under their hashes in "db/stored"), a published 2.0.
class UpdateDownloaderDatabaseIT : public UpdateDownloaderIT
{
protected:
    // Builds the package the downloader can copy files from. An assertion that fails in here
    // leaves this helper only, not the calling test.
    void storeDatabase(const QList<PackageFile>& files)
    {
        QTemporaryDir made;
        PublishSpec spec;
        spec.contentType = "database";
        spec.fileMethod = true;
        spec.files = files;
        // This server serves just to build the descriptor: the files are written to the store's
        // folder directly and nothing is requested from it.
        updatetest::TestUpdateServer local;
        const updatetest::Published stored = updatetest::publishPackage(local, QStringLiteral("s"), spec, made);
        const QString folder = base + QStringLiteral("/db/stored");
        ASSERT_TRUE(QDir().mkpath(folder));
        updatetest::writeFile(folder + QStringLiteral("/packagedescriptor.yml"), stored.descriptor);
        for (const PackageFile& file : files)
            updatetest::writeFile(folder + u'/' + updatetest::sha256Hex(file.data), file.data);
        // The record's folder name has to match the directory made above, as it links the two.
        insert(QList<Row>{{2, "x_1_linux", "1.0", "stored", PackageState::production, 100}});
    }

    // With the file method off, the files' hashes are not held to the form of a digest.
    // claimedHashes maps a file name to the hash the descriptor states in place of the real one.
    void publishDatabase(const QList<PackageFile>& files, bool fileMethod = true,
                         const QMap<QString, QString>& claimedHashes = {})
    {
        PublishSpec spec;
        spec.claimedHashes = claimedHashes;
        spec.contentType = "database";
        spec.fileMethod = fileMethod;
        // Newer than the stored 1.0, so the check takes the package as an update.
        spec.version = QStringLiteral("2.0");
        spec.files = files;
        const updatetest::Published published
            = updatetest::publishPackage(server, QStringLiteral("db2"), spec, scratch);
        // Empty engine fields keep the requests to those of the database.
        server.put(QStringLiteral("metadescriptor"),
                   updatetest::metaDescriptorOf({{QStringLiteral("x_1_linux"), QString(), QString(), QString(),
                                                  QStringLiteral("2.0"), QStringLiteral("db2/packagedescriptor.yml"),
                                                  published.descriptorHash}}));
    }

    // The new package's folder.
    QString newFolder() const
    {
        // Takes the first folder other than "stored", so it suits tests in which a single new
        // package arrives. Without one the result is empty.
        for (const QString& name : folders(QStringLiteral("db"))) {
            if (name != QStringLiteral("stored"))
                return base + QStringLiteral("/db/") + name;
        }
        return QString();
    }

    static PackageFile file(int i, int size = 100)
    {
        // The content is one letter repeated, chosen by the index: file(5) is 100 times "f". Equal
        // indices therefore give equal hashes, whatever name the file has later.
        return {QStringLiteral("f%1").arg(i), QByteArray(size, char('a' + i))};
    }

    QList<quint64> probed;
    // Guards the list, which the probe fills while the downloader works and the test reads
    // afterwards.
    std::mutex probedMutex;

    void recordProbes()
    {
        UpdateDownloaderTestAccess::setDiskProbe(*downloader, [this](quint64 bytes, const QString&) {
            const std::lock_guard locker(probedMutex);
            probed.append(bytes);
            // Always grants the space, so that the size asked for is recorded without influencing
            // the run.
            return true;
        });
    }
};

struct ReuseCase
{
    const char* name;
    // Indices of the stored files, and of the published ones (a file's
    // content, hence its hash, follows its index).
    QList<int> stored;
    QList<int> published;
    // The file indices requested under their hashes, in order.
    QList<int> requested;
    // The bytes asked for in the one probe expected per package, which is made even when nothing
    // is missing.
    quint64 probed;
};

void PrintTo(const ReuseCase& c, std::ostream* os)
{
    *os << c.name;
}

// In the first row files 8 and 9 are missing, 2 * 100 bytes, and doubled that makes 400. In the
// second, index 5 occurs twice: it is downloaded once, but both sizes count, again 200 doubled. In
// the third all content is stored, so the order of the files does not matter and the probe asks
// for 0.
const ReuseCase ReuseCases[] = {
    {"eight of ten stored: two fetched, twice their size asked", {0, 1, 2, 3, 4, 5, 6, 7},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {8, 9}, 2 * 200},
    {"one hash twice: one download, both sizes asked", {0}, {0, 5, 5}, {5}, 2 * 200},
    {"all stored: nothing fetched, handed over at once", {0, 1}, {1, 0}, {}, 0},
};

class UpdateDownloaderReuseIT : public UpdateDownloaderDatabaseIT, public testing::WithParamInterface<ReuseCase>
{
};

TEST_P(UpdateDownloaderReuseIT, OnlyChangedFilesAreFetchedAndTheOthersCopied)
{
    const ReuseCase& c = GetParam();
    QList<PackageFile> stored;
    for (const int i : c.stored)
        stored.append(file(i));
    QList<PackageFile> published;
    for (int n = 0; n < c.published.size(); ++n) {
        PackageFile f = file(c.published[n]);
        // The stored files are called "f0", "f1" and so on, so with these names a file can be
        // recognised as stored only by its hash.
        f.name = QStringLiteral("name%1").arg(n);
        published.append(f);
    }
    storeDatabase(stored);
    publishDatabase(published);
    // Installed before the start, as the probe is asked during the first check.
    recordProbes();
    testsupport::LogCapture log;
    start(defaults());
    ASSERT_TRUE(waitForStates(2, [](const QString& s) { return s.endsWith(QStringLiteral("=1")); }));
    QList<QString> expected{QStringLiteral("metadescriptor"), QStringLiteral("db2/packagedescriptor.yml")};
    // Files are requested by hash, not by name, in the order in which the descriptor lists them.
    for (const int i : c.requested)
        expected.append(QStringLiteral("db2/files/") + updatetest::sha256Hex(file(i).data));
    EXPECT_EQ(server.requestedPaths(), expected);
    {
        const std::lock_guard locker(probedMutex);
        // A list of one element also tests that the probe was asked exactly once.
        EXPECT_EQ(probed, QList<quint64>{c.probed});
    }
    const QString folder = newFolder();
    // The folder should hold the descriptor and one file per distinct hash: for the indices 0, 5,
    // 5 that is three entries.
    QStringList hashes{QStringLiteral("packagedescriptor.yml")};
    for (const int i : c.published) {
        if (!hashes.contains(updatetest::sha256Hex(file(i).data)))
            hashes.append(updatetest::sha256Hex(file(i).data));
    }
    // Sorted to match the order in which the folder's entries are listed.
    hashes.sort();
    EXPECT_EQ(updatetest::folderEntries(folder), hashes);
    // The stored package stays in production, state 3, beside the new one in state 1. Its name
    // sorts first because the new folder's name begins with the engine id, and "s" comes before
    // "x".
    EXPECT_EQ(states(2), QStringLiteral("stored=3,") + QFileInfo(folder).fileName() + QStringLiteral("=1"));
    // This message belongs to fetching single files: it comes once here and not at all when the
    // whole archive is fetched.
    EXPECT_EQ(log.countId(619), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdateDownloaderReuseIT, testing::ValuesIn(ReuseCases), testsupport::rowName<ReuseCase>);

TEST_F(UpdateDownloaderDatabaseIT, OfflineModeFetchesTheWholeArchiveAndThePoolExtractsIt)
{
    storeDatabase({file(0)});
    publishDatabase({file(0), file(1)});
    testsupport::LogCapture log;
    // The mode arrives with the address settings and not with the update settings.
    start(defaults(), {{QStringLiteral("updateurl"), QString()}, {QStringLiteral("updatemode"), tesk::update::UPDATE_MODE_OFFLINE}});
    ASSERT_TRUE(waitForStates(2, [](const QString& s) { return s.endsWith(QStringLiteral("=1")); }));
    // The whole archive is requested although file 0 is already stored, so in this mode nothing is
    // reused.
    EXPECT_EQ(server.requestedPaths(), (QList<QString>{QStringLiteral("metadescriptor"),
                                                       QStringLiteral("db2/packagedescriptor.yml"),
                                                       QStringLiteral("db2/package.zip")}));
    const QString folder = newFolder();
    EXPECT_EQ(states(2), QStringLiteral("stored=3,") + QFileInfo(folder).fileName() + QStringLiteral("=1"));
    EXPECT_EQ(log.countId(619), 0);
}

TEST_F(UpdateDownloaderDatabaseIT, AFileHashThatIsNoPlainNameFailsThePackageAndWritesNothingElsewhere)
{
    // With a stored package to compare against, the downloader goes file by file and so comes to
    // use the stated hash as a file name.
    storeDatabase({file(0)});
    // The archive method does not hold file hashes to the digest form.
    publishDatabase({file(0), file(1)}, false, {{QStringLiteral("f1"), QStringLiteral("../../escaped")}});
    testsupport::LogCapture log;
    start(defaults());
    ASSERT_TRUE(waitForLog(log, 323));
    // value(0) gives an empty text if nothing was logged, so the comparison fails without reading
    // past the end of the list.
    EXPECT_EQ(updatetest::logged(log, 283).value(0).section(QStringLiteral("message="), 1),
              QStringLiteral("'Package file \"f1\" has an invalid hash \"../../escaped\"'"));
    // The new package's folder was removed and the stored one left alone.
    EXPECT_EQ(folders(QStringLiteral("db")), QStringList{QStringLiteral("stored")});
    // From a folder below "updates/db", the path "../../escaped" leads to "updates/escaped", which
    // the next line checks. This line covers one level further up.
    EXPECT_FALSE(QFileInfo::exists(data.filePath(QStringLiteral("escaped"))));
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/escaped")));
    // The list ends with the descriptor: the bad hash is found before the first file is requested.
    EXPECT_EQ(server.requestedPaths(), (QList<QString>{QStringLiteral("metadescriptor"),
                                                       QStringLiteral("db2/packagedescriptor.yml")}));
}

} // namespace updatedownloader_it
