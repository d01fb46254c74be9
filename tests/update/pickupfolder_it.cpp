/*
 * Drives the pickup folder against a real UpdatePool and database. The first tests run one
 * PickupFolderChecker on one descriptor, which offers the package to the pool and then keeps or
 * deletes its files; the later ones let an UpdateWatcher start such checkers from its timers and
 * from file changes. Results are read from the captured log ids, the entries left in the folder
 * and the engine store through states(). The pool is built before checkers and watcher, which work
 * through a raw pointer to it. Tests that need checkers to stay busy hold the pool's validator
 * with a ValidatorBlock.
 */
#include "update/pickupfolderchecker.h"
#include "update/updatewatcher.h"

#include "common/extension/auditlog.h"
#include "support/packagefolder.h"
#include "support/scopedmount.h"
#include "updatepooltestsupport.h"
#include "support/updatetestsupport.h"

#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pickupfolder_it {

using tesk::rest::DisabledTime;
using tesk::update::ContentType;
using tesk::update::PickupFolderChecker;
using tesk::update::UpdatePool;
using tesk::update::UpdatePoolTestAccess;
using tesk::update::UpdateWatcher;
using tesk::update::UpdateWatcherTestAccess;
using updatetest::PackageSpec;

// Upper bound of each wait; the waits poll and end as soon as their condition holds.
constexpr int deadlineMs = 60000;
// The shortened check interval; the recheck is left long unless a test
// needs it.
constexpr int checkMs = 300;

// Sets the three names and leaves the other members at their defaults, which describe a package
// that the pool accepts.
PackageSpec package(const char* engineId, const char* descriptorName, const char* archiveName)
{
    PackageSpec spec;
    spec.engineId = QString::fromLatin1(engineId);
    spec.descriptorName = QString::fromLatin1(descriptorName);
    spec.archiveName = QString::fromLatin1(archiveName);
    return spec;
}

// Holds the pool's validator on a package whose archive is a pipe nobody
// writes: packages handed over meanwhile wait in the queue, neither taken
// nor refused, until release().
class ValidatorBlock
{
public:
    // The package is first written whole, then a pipe takes the archive's place, and only then
    // does packageDownloaded() hand the folder over. In another order the validator could read the
    // real archive and finish.
    explicit ValidatorBlock(UpdatePool& pool)
    {
        const QString folder = UpdatePoolTestAccess::createPackage(pool, ContentType::Engine,
                                                                   QStringLiteral("blk_1_linux"), QStringLiteral("1.0"));
        EXPECT_FALSE(folder.isEmpty());
        updatetest::writePackage(folder, package("blk_1_linux", "packagedescriptor.yml", "package.zip"));
        m_pipe = QDir(folder).filePath(QStringLiteral("package.zip"));
        EXPECT_TRUE(QFile::remove(m_pipe));
        EXPECT_EQ(::mkfifo(QFile::encodeName(m_pipe).constData(), 0600), 0);
        pool.packageDownloaded(QDir(folder));
    }
    // Covers tests that return early or never call release(). The block is a local of the test
    // body, so the validator is freed before TearDown() destroys the pool.
    ~ValidatorBlock() { release(); }

    // Opens the pipe's other end once the validator waits on it and closes
    // it: the validation reads nothing and ends.
    void release()
    {
        if (m_released)
            return;
        // Set before the wait, so that the destructor does not go to the pipe again after an
        // explicit release().
        m_released = true;
        int fd = -1;
        EXPECT_TRUE(testsupport::spinUntil(
            [&] {
                // A plain open for writing would block until a reader comes. With O_NONBLOCK it
                // fails with ENXIO instead, so the first descriptor that is not negative proves
                // that the validator has the pipe open.
                fd = ::open(QFile::encodeName(m_pipe).constData(), O_WRONLY | O_NONBLOCK);
                return fd >= 0;
            },
            deadlineMs, 10));
        if (fd >= 0)
            ::close(fd);
    }

private:
    QString m_pipe;
    bool m_released = false;
};

// A running pool with the real module over folders of the test's own, and
// a pickup folder in the test's folder.
class PickupFolderIT : public testsupport::DbpgSuite<PickupFolderIT>
{
public:
    static constexpr const char* database = "pickupfolder_it";
    static constexpr const char* instance = "pickupfolder";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_TRUE(data.isValid());
        ASSERT_TRUE(QDir().mkpath(pickup));
        // A record left by an earlier test would make the pool refuse the same engine id and
        // version.
        updatetest::clearStores(setup);
        pool = std::make_unique<UpdatePool>(data.filePath(QStringLiteral("updates")), nullptr);
        pool->init(manager);
        updatetest::startPool(*pool);
    }

    void TearDown() override
    {
        // The watcher goes first, as it holds the raw pool pointer it was built with.
        watcher.reset();
        pool.reset();
    }

    // "<engine id>=<state>" of the engine store's records.
    QString states()
    {
        // ORDER BY gives a fixed text such as "x_1_linux=1,y_1_linux=1". Without records
        // string_agg yields NULL, which the tests compare with an empty string.
        return testsupport::runSql(setup, QStringLiteral("SELECT string_agg(engine_id || '=' || state, ',' ORDER BY "
                                                         "engine_id) FROM engine.package WHERE package_type = 1"));
    }

    QString inPickup(const QString& name) const { return QDir(pickup).filePath(name); }

    // Runs one checker on the descriptor to its end.
    void runChecker(const QString& descriptor, bool removeUpdates)
    {
        PickupFolderChecker checker(pickup, pool.get(), removeUpdates, descriptor);
        checker.start();
        ASSERT_TRUE(checker.wait(QDeadlineTimer(deadlineMs)));
    }

    // The recheck of 600000 ms is ten times deadlineMs, so no single wait of a test can be met by
    // it. The timers are shortened before setup(), which sets them running.
    UpdateWatcher& startWatcher(const QString& path, bool removeUpdates, const QList<DisabledTime>& windows = {})
    {
        watcher = std::make_unique<UpdateWatcher>(pool.get());
        UpdateWatcherTestAccess::shortenTimers(*watcher, checkMs, 600000);
        watcher->setup(path, removeUpdates, windows);
        return *watcher;
    }

    // Asks for a minimum, not an exact count: the timers go on and may log the id again before the
    // test looks. The count covers the whole capture, so a test that waits for one more has to add
    // to an earlier count.
    bool waitForCount(testsupport::LogCapture& log, quint64 id, int count)
    {
        return testsupport::spinUntil([&] { return log.countId(id) >= count; }, deadlineMs, 20);
    }

    // Waits until no checker runs and every finished one was deleted.
    bool waitForCheckersToEnd()
    {
        return testsupport::spinUntil([&] { return UpdateWatcherTestAccess::runningChecks(*watcher) == 0; },
                                      deadlineMs, 10);
    }

    // The descriptor files the checkers tried, by name.
    static QStringList triedNames(testsupport::LogCapture& log)
    {
        QStringList names;
        for (const QString& line : updatetest::logged(log, 1066)) {
            // section() takes the text between the first two apostrophes, the quoted path, and
            // fileName() cuts it down to a name such as "a.yml".
            const QString name = QFileInfo(line.section(u'\'', 1, 1)).fileName();
            // A file that stays in the folder can be tried again by a later check, so each name is
            // kept once. The sorting below takes out the order in which checkers happened to run.
            if (!names.contains(name))
                names.append(name);
        }
        names.sort();
        return names;
    }

    updatetest::ScopedSignerCertificate trusted;
    // The order of the members matters: pickup is initialised from data, and the watcher, declared
    // last, would be destroyed before the pool it points to.
    QTemporaryDir data;
    const QString pickup = data.filePath(QStringLiteral("pickup"));
    std::unique_ptr<UpdatePool> pool;
    std::unique_ptr<UpdateWatcher> watcher;
};

// The checker on its own, against the real pool.

struct OutcomeCase
{
    const char* name;
    bool removeUpdates;
    // The engine is pinned before the checker runs, which makes the pool refuse the package.
    bool pinned;
    // The log lines of the outcome; "<d>" and "<a>" stand for the
    // descriptor's and the archive's path.
    QList<const char*> lines;
    // Whether drop.yml and drop.zip are both still there at the end; they stay or go together.
    bool filesStay;
    // What states() has to return; empty when the pool stored nothing.
    const char* states;
};

// Lets googletest print the row's name instead of the struct's bytes; the other row types below do
// the same.
void PrintTo(const OutcomeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Deletion follows the flag alone, whether the pool took the package or refused it. The lines
// stand by rising id, as the test collects them, and not by time; that is why 5123 comes after the
// 1070 lines.
const OutcomeCase OutcomeCases[] = {
    {"a taken package with removal on",
     true,
     false,
     {"1067 [DEBUG] (common.workflow) Update picked up successfully, fileName='<d>'",
      "1069 [DEBUG] (common.workflow) Removing picked up updates from pickup folder",
      "1070 [DEBUG] (common.update) Removing file, filePath='<d>'",
      "1070 [DEBUG] (common.update) Removing file, filePath='<a>'"},
     false,
     "x_1_linux=1"},
    {"a taken package with removal off",
     false,
     false,
     {"1067 [DEBUG] (common.workflow) Update picked up successfully, fileName='<d>'"},
     true,
     "x_1_linux=1"},
    {"a pinned engine with removal on",
     true,
     true,
     {"1069 [DEBUG] (common.workflow) Removing picked up updates from pickup folder",
      "1070 [DEBUG] (common.update) Removing file, filePath='<d>'",
      "1070 [DEBUG] (common.update) Removing file, filePath='<a>'",
      "5123 [DEBUG] (common.update) Error applying update from pickup folder, fileName='<d>', reason='Can not use "
      "update, maybe already uploaded'"},
     false,
     ""},
    {"a pinned engine with removal off",
     false,
     true,
     {"5123 [DEBUG] (common.update) Error applying update from pickup folder, fileName='<d>', reason='Can not use "
      "update, maybe already uploaded'"},
     true,
     ""},
};

class PickupFolderOutcomeIT : public PickupFolderIT, public testing::WithParamInterface<OutcomeCase>
{
};

TEST_P(PickupFolderOutcomeIT, ATakenOrRefusedPackageIsLoggedAndRemovedWhenAsked)
{
    const OutcomeCase& c = GetParam();
    if (c.pinned) {
        ASSERT_TRUE(pool->setPackagePinned(QStringLiteral("x_1_linux"), ContentType::Engine, true));
    }
    updatetest::writePackage(pickup, package("x_1_linux", "drop.yml", "drop.zip"));
    const QString descriptor = inPickup(QStringLiteral("drop.yml"));
    const QString archive = inPickup(QStringLiteral("drop.zip"));
    testsupport::LogCapture log;
    runChecker(descriptor, c.removeUpdates);
    QList<QString> expected;
    for (const char* line : c.lines)
        expected.append(QString::fromLatin1(line).replace(QStringLiteral("<d>"), descriptor).replace(QStringLiteral("<a>"), archive));
    QList<QString> got;
    // No row expects 1068, but it is collected so that an unwanted failure line breaks the
    // comparison. Within one id the lines keep the order of the log, so the descriptor must be
    // removed before the archive.
    for (quint64 id : {1067, 1068, 1069, 1070, 5123})
        for (const QString& line : updatetest::logged(log, id))
            got.append(QString::number(id) + u' ' + line);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(updatetest::folderEntries(pickup),
              (c.filesStay ? QStringList{QStringLiteral("drop.yml"), QStringLiteral("drop.zip")} : QStringList()));
    EXPECT_EQ(states(), QString::fromLatin1(c.states));
}

INSTANTIATE_TEST_SUITE_P(Rows, PickupFolderOutcomeIT, testing::ValuesIn(OutcomeCases),
                         testsupport::rowName<OutcomeCase>);

// A package whose check has to end in one warning, with its files left alone although removal is
// on.
struct FailureCase
{
    const char* name;
    PackageSpec spec;
    // The reason logged; empty: the descriptor check's own message.
    const char* reason;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Differs by one flag from the package that the outcome tests see accepted, so the signer is the
// only cause for the failure.
PackageSpec strangerSigned()
{
    PackageSpec spec = package("x_1_linux", "drop.yml", "drop.zip");
    spec.strangerSigned = true;
    return spec;
}

// The descriptor itself passes its check here, so the failure has to come from the pool.
PackageSpec wrongFileHash()
{
    PackageSpec spec = package("x_1_linux", "drop.yml", "drop.zip");
    spec.wrongFileHash = true;
    return spec;
}

// An empty reason stands for the first two rows, where the descriptor check fails and the test
// asks that check for its message. The third row gets past it and names the reason itself.
const FailureCase FailureCases[] = {
    {"a descriptor signed by a stranger", strangerSigned(), ""},
    {"an archive name that leaves the folder", package("x_1_linux", "drop.yml", "../outside.zip"), ""},
    {"content the pool finds invalid", wrongFileHash(), "Package is invalid"},
};

class PickupFolderFailureIT : public PickupFolderIT, public testing::WithParamInterface<FailureCase>
{
};

TEST_P(PickupFolderFailureIT, AFailedPackageIsLoggedAndLeftInTheFolder)
{
    const FailureCase& c = GetParam();
    updatetest::writePackage(pickup, c.spec);
    // What a name leaving the folder would reach.
    const QString outside = data.filePath(QStringLiteral("outside.zip"));
    // Lies in the parent of the pickup folder, which is where "../outside.zip" leads.
    updatetest::writeFile(outside, "outside");
    const QString descriptor = inPickup(QStringLiteral("drop.yml"));
    QString reason = QString::fromLatin1(c.reason);
    if (reason.isEmpty()) {
        try {
            // Parses the descriptor here as well to learn the wording, so the test does not repeat
            // it. If nothing is thrown, the row itself is wrong and the test reports that.
            tesk::update::PackageDescriptor(descriptor, false).parse();
            ADD_FAILURE() << "the descriptor check passed";
        } catch (const tesk::Exception& e) {
            reason = e.message();
        }
    }
    // Taken when all files are written, as the reference for an unchanged folder.
    const QStringList before = updatetest::folderEntries(pickup);
    testsupport::LogCapture log;
    // Removal is on, so files that are still there afterwards were kept because of the failure.
    runChecker(descriptor, true);
    // The descriptor's own message may span lines; its first one is enough.
    const QList<QString> failures = updatetest::logged(log, 1068);
    // failures[0] is read next, so a wrong count has to end the test here.
    ASSERT_EQ(failures.size(), 1);
    // section() keeps the reason up to its first line break, and startsWith() leaves open what
    // follows, the closing apostrophe included.
    EXPECT_TRUE(failures[0].startsWith(QStringLiteral("[WARNING] (common.update) Error applying update from pickup "
                                                      "folder, fileName='%1', reason='%2")
                                           .arg(descriptor, reason.section(u'\n', 0, 0))))
        << failures[0].toStdString();
    // Counts are never negative, so a sum of zero means that none of the three ids was logged.
    EXPECT_EQ(log.countId(1069) + log.countId(1070) + log.countId(1067), 0);
    EXPECT_EQ(updatetest::folderEntries(pickup), before);
    EXPECT_TRUE(QFileInfo::exists(outside));
}

INSTANTIATE_TEST_SUITE_P(Rows, PickupFolderFailureIT, testing::ValuesIn(FailureCases),
                         testsupport::rowName<FailureCase>);

TEST_F(PickupFolderIT, ADescriptorWithoutItsArchiveWaitsUntilTheArchiveArrives)
{
    updatetest::writePackage(pickup, package("x_1_linux", "drop.yml", "drop.zip"));
    const QString descriptor = inPickup(QStringLiteral("drop.yml"));
    const QString archive = inPickup(QStringLiteral("drop.zip"));
    const QString aside = data.filePath(QStringLiteral("drop.zip"));
    // Moved away and not deleted, so that the very archive the descriptor describes can come back
    // later.
    ASSERT_TRUE(QFile::rename(archive, aside));
    testsupport::LogCapture log;
    runChecker(descriptor, true);
    // %1 occurs twice in the text, and the single arg() fills both places with the descriptor's
    // path.
    EXPECT_EQ(updatetest::logged(log, 1068),
              QList<QString>{QStringLiteral("[WARNING] (common.update) Error applying update from pickup folder, "
                                            "fileName='%1', reason='Update missing archive, only descriptor is "
                                            "present: %1'")
                                 .arg(descriptor)});
    EXPECT_EQ(updatetest::folderEntries(pickup), QStringList{QStringLiteral("drop.yml")});
    EXPECT_EQ(states(), QString());

    ASSERT_TRUE(QFile::rename(aside, archive));
    // A new checker on the same descriptor: the earlier failure does not count against the
    // package.
    runChecker(descriptor, true);
    EXPECT_EQ(log.countId(1067), 1);
    EXPECT_EQ(updatetest::folderEntries(pickup), QStringList());
    EXPECT_EQ(states(), QStringLiteral("x_1_linux=1"));
}

TEST_F(PickupFolderIT, APackageOfferedToAStoppingPoolStaysInTheFolder)
{
    updatetest::writePackage(pickup, package("x_1_linux", "drop.yml", "drop.zip"));
    const QString descriptor = inPickup(QStringLiteral("drop.yml"));
    // Asked for before the checker starts, so the pool is already stopping when the package is
    // offered.
    pool->requestInterruption();
    testsupport::LogCapture log;
    runChecker(descriptor, true);
    EXPECT_EQ(updatetest::logged(log, 1068),
              QList<QString>{QStringLiteral("[WARNING] (common.update) Error applying update from pickup folder, "
                                            "fileName='%1', reason='Update pool is stopping'")
                                 .arg(descriptor)});
    // Neither a refusal nor a deletion: a stopping pool gives no verdict on the package, so even
    // with removal on the files have to stay.
    EXPECT_EQ(log.countId(5123) + log.countId(1070), 0);
    EXPECT_EQ(updatetest::folderEntries(pickup), (QStringList{QStringLiteral("drop.yml"), QStringLiteral("drop.zip")}));
}

// A store query that fails leaves the pool unable to tell: no refusal, so
// nothing is deleted, and the package is taken once the store answers.
struct BrokenQueryCase
{
    const char* name;
    // change renames something that a store query needs; undo has to bring back the exact old
    // name, or the second half of the test fails too.
    const char* change;
    const char* undo;
    // The store's own failure lines.
    QList<quint64> storeErrors;
};

void PrintTo(const BrokenQueryCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each row hides the table or column that its query reads. Renaming the whole package table breaks
// two queries at once, hence the two ids in the last row.
const BrokenQueryCase BrokenQueryCases[] = {
    {"the pinned query", "ALTER TABLE engine.pin RENAME TO pin_hidden", "ALTER TABLE engine.pin_hidden RENAME TO pin",
     {3414}},
    {"the updatable query", "ALTER TABLE engine.package RENAME COLUMN config_id TO config_hidden",
     "ALTER TABLE engine.package RENAME COLUMN config_hidden TO config_id", {254}},
    {"both package queries", "ALTER TABLE engine.package RENAME TO package_hidden",
     "ALTER TABLE engine.package_hidden RENAME TO package", {428, 254}},
};

// Shared by all rows: whichever query fails, the checker gives the same reason.
const QString UndecidedReason = QStringLiteral("Could not check whether the package is updatable");

class PickupFolderBrokenQueryIT : public PickupFolderIT, public testing::WithParamInterface<BrokenQueryCase>
{
};

TEST_P(PickupFolderBrokenQueryIT, AFailedStoreQueryKeepsTheFilesUntilTheStoreAnswers)
{
    const BrokenQueryCase& c = GetParam();
    updatetest::writePackage(pickup, package("x_1_linux", "drop.yml", "drop.zip"));
    const QString descriptor = inPickup(QStringLiteral("drop.yml"));
    testsupport::LogCapture log;
    {
        // The undo is bound to this scope and has to run before states() below, which reads the
        // engine.package table that the last row renames.
        const testsupport::ScopedSql broken(setup, QString::fromLatin1(c.change), QString::fromLatin1(c.undo));
        runChecker(descriptor, true);
    }
    EXPECT_EQ(updatetest::logged(log, 1068),
              QList<QString>{QStringLiteral("[WARNING] (common.update) Error applying update from pickup folder, "
                                            "fileName='%1', reason='%2'")
                                 .arg(descriptor, UndecidedReason)});
    QList<quint64> storeErrors;
    // Records which ids occurred and not how often, in the fixed order 3414, 428, 254; the rows
    // list their ids in the same order.
    for (quint64 id : {3414, 428, 254})
        if (log.countId(id) > 0)
            storeErrors.append(id);
    EXPECT_EQ(storeErrors, c.storeErrors);
    // With removal on, a refusal (5123) would delete the files. A failed query must not be taken
    // for one.
    EXPECT_EQ(log.countId(5123) + log.countId(1069) + log.countId(1070) + log.countId(1067), 0);
    EXPECT_EQ(updatetest::folderEntries(pickup), (QStringList{QStringLiteral("drop.yml"), QStringLiteral("drop.zip")}));
    EXPECT_EQ(states(), QString());

    // Nothing but the store has changed since the first run, so success here shows that the
    // failure left files and pool fit for another try.
    runChecker(descriptor, true);
    EXPECT_EQ(log.countId(1067), 1);
    EXPECT_EQ(updatetest::folderEntries(pickup), QStringList());
    EXPECT_EQ(states(), QStringLiteral("x_1_linux=1"));
}

INSTANTIATE_TEST_SUITE_P(Rows, PickupFolderBrokenQueryIT, testing::ValuesIn(BrokenQueryCases),
                         testsupport::rowName<BrokenQueryCase>);

TEST_F(PickupFolderIT, APackageThePoolDoesNotSettleInTimeStaysInTheFolder)
{
    // Made before the package is offered, so the validator is already bound to the pipe; the
    // destructor lets it go at the end of the test.
    ValidatorBlock block(*pool);
    // The pool gives up on an unsettled upload after 300 ms, so the checker returns while the
    // validator is still blocked.
    UpdatePoolTestAccess::shortenUploadWait(*pool, 300);
    updatetest::writePackage(pickup, package("x_1_linux", "drop.yml", "drop.zip"));
    const QString descriptor = inPickup(QStringLiteral("drop.yml"));
    testsupport::LogCapture log;
    runChecker(descriptor, true);
    // The reason checked below is the same as for invalid content; it is 1228 that shows the time
    // limit as the cause.
    EXPECT_EQ(log.countId(1228), 1);
    EXPECT_EQ(updatetest::logged(log, 1068),
              QList<QString>{QStringLiteral("[WARNING] (common.update) Error applying update from pickup folder, "
                                            "fileName='%1', reason='Package is invalid'")
                                 .arg(descriptor)});
    EXPECT_EQ(log.countId(1069) + log.countId(1070), 0);
    EXPECT_EQ(updatetest::folderEntries(pickup), (QStringList{QStringLiteral("drop.yml"), QStringLiteral("drop.zip")}));
}

TEST_F(PickupFolderIT, AFileThatCannotBeDeletedStaysWithOwnerWriteOnlyAndNoMessage)
{
    updatetest::writePackage(pickup, package("x_1_linux", "drop.yml", "drop.zip"));
    const QString archive = inPickup(QStringLiteral("drop.zip"));
    // A mount point answers EBUSY to an unlink, also to root.
    const QString cover = data.filePath(QStringLiteral("cover"));
    updatetest::writeFile(cover, "cover");
    // From here on the path of drop.zip leads to the file cover, so reading it or changing its
    // mode reaches cover and not the archive.
    const testsupport::ScopedMount mount = testsupport::ScopedMount::bind(cover, archive);
    if (!mount.mounted())
        GTEST_SKIP() << "no bind mounts here";
    testsupport::LogCapture log;
    // Pinned: the pool never reads the covered archive.
    ASSERT_TRUE(pool->setPackagePinned(QStringLiteral("x_1_linux"), ContentType::Engine, true));
    runChecker(inPickup(QStringLiteral("drop.yml")), true);
    // Both removals are announced although only drop.yml can go, and the one that fails adds no
    // warning.
    EXPECT_EQ(log.countId(1070), 2);
    EXPECT_EQ(log.countId(1068), 0);
    EXPECT_EQ(updatetest::folderEntries(pickup), QStringList{QStringLiteral("drop.zip")});
    // The file is left with owner write alone, the mode it was given for the deletion that then
    // failed. The path is read through the mount, so this is the mode of cover.
    EXPECT_EQ(updatetest::permissionsOf(archive), QFile::WriteOwner);
}

TEST_F(PickupFolderIT, RemovingALinkedArchiveRemovesOnlyTheLink)
{
    updatetest::writePackage(pickup, package("x_1_linux", "drop.yml", "drop.zip"));
    const QString archive = inPickup(QStringLiteral("drop.zip"));
    const QString target = data.filePath(QStringLiteral("elsewhere.zip"));
    ASSERT_TRUE(QFile::rename(archive, target));
    // Group read is part of the mode, so that a change of permissions made through the link would
    // show at the end.
    ASSERT_TRUE(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    ASSERT_TRUE(QFile::link(target, archive));
    // A pinned engine is refused, and a refusal with removal on deletes the files from the folder
    // just as a success does.
    ASSERT_TRUE(pool->setPackagePinned(QStringLiteral("x_1_linux"), ContentType::Engine, true));
    testsupport::LogCapture log;
    runChecker(inPickup(QStringLiteral("drop.yml")), true);
    EXPECT_EQ(log.countId(5123), 1);
    EXPECT_EQ(updatetest::folderEntries(pickup), QStringList());
    EXPECT_TRUE(QFileInfo::exists(target));
    EXPECT_EQ(updatetest::permissionsOf(target), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
}

// The watcher, on the test's thread, with real checkers and the real pool.

TEST_F(PickupFolderIT, ChangesInABurstLeadToOneCheckOneIntervalAfterTheLast)
{
    // Exists before setup(), so the burst changes a file the watcher already knows and adds none.
    updatetest::writeFile(inPickup(QStringLiteral("notes.txt")), "0");
    testsupport::LogCapture log;
    // Ten changes within one interval, a tenth of it apart.
    constexpr int burstCheckMs = 1000;
    // Built here and not by startWatcher(), which would set the shorter checkMs.
    watcher = std::make_unique<UpdateWatcher>(pool.get());
    UpdateWatcherTestAccess::shortenTimers(*watcher, burstCheckMs, 600000);
    watcher->setup(pickup, true, {});
    QElapsedTimer sinceLast;
    for (int i = 0; i < 10; ++i) {
        // Ten gaps of 100 ms add up to the whole interval of 1000 ms. A timer that changes did not
        // restart would run out near the end of the burst, and the time since the last change
        // would come out far too short.
        testsupport::spinFor(burstCheckMs / 10);
        updatetest::writeFile(inPickup(QStringLiteral("notes.txt")), QByteArray::number(i));
        sinceLast.start();
    }
    ASSERT_TRUE(waitForCount(log, 1085, 1));
    // Timers may fire up to a twentieth early.
    EXPECT_GE(sinceLast.elapsed(), burstCheckMs * 9 / 10);
    // A minimum only, since several writes may reach the watcher as one change.
    EXPECT_GE(log.countId(1083), 1);
    // A file without ".yml" starts no checker.
    EXPECT_EQ(log.countId(1066), 0);
    // waitForCount() is content with more than one, so the exact number is checked here.
    EXPECT_EQ(log.countId(1085), 1);
}

TEST_F(PickupFolderIT, ACheckWhileCheckersRunWaitsForTheirEnd)
{
    // While the validator is held, both packages wait in the pool's queue, and so their checkers
    // keep running for as long as the test needs them.
    ValidatorBlock block(*pool);
    updatetest::writePackage(pickup, package("x_1_linux", "a.yml", "a.zip"));
    updatetest::writePackage(pickup, package("y_1_linux", "b.yml", "b.zip"));
    // Something the test can change later to bring on a check without touching a package.
    updatetest::writeFile(inPickup(QStringLiteral("notes.txt")), "0");
    testsupport::LogCapture log;
    startWatcher(pickup, false);
    ASSERT_TRUE(testsupport::spinUntil([&] { return UpdateWatcherTestAccess::runningChecks(*watcher) == 2; },
                                       deadlineMs, 10));
    updatetest::writeFile(inPickup(QStringLiteral("notes.txt")), "1");
    // The change above leads to a check that finds checkers running. It logs 1086 and starts no
    // others, so the number below is still 2.
    ASSERT_TRUE(waitForCount(log, 1086, 1));
    EXPECT_EQ(UpdateWatcherTestAccess::runningChecks(*watcher), 2);
    // Read before release(), after which the next check may come at any moment.
    const int checksBefore = log.countId(1085);
    block.release();
    ASSERT_TRUE(waitForCheckersToEnd());
    // The end of each checker is reported on its own, one line for a.yml and one for b.yml.
    EXPECT_EQ(log.countId(1088), 2);
    // The folder still holds files: the next check follows on its own.
    ASSERT_TRUE(waitForCount(log, 1085, checksBefore + 1));
    EXPECT_EQ(log.countId(1067), 2);
    // The blocking package failed and is gone.
    EXPECT_EQ(states(), QStringLiteral("x_1_linux=1,y_1_linux=1"));
}

struct NameCase
{
    const char* name;
    // Name of the watched folder below the test's own. It takes part in the match, as the whole
    // path is searched for ".yml".
    const char* folder;
    QList<const char*> files;
    // The names that checkers have to try, sorted as triedNames() returns them.
    QStringList tried;
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

// ".yml" may stand anywhere in the path but case counts: "package.yml.zip" is tried, "x.YML" is
// not. Hidden files and files in sub-folders are not seen at all, so "sub/inner.yml" is missing in
// the second row too, where each path contains ".yml".
const NameCase NameCases[] = {
    {"descriptors by a case-sensitive \".yml\" in the path",
     "pickup",
     {"a.yml", "x.YML", "package.yml.zip", ".hidden.yml", "sub/inner.yml"},
     {QStringLiteral("a.yml"), QStringLiteral("package.yml.zip")}},
    {"every file of a folder whose path holds \".yml\"", "drop.yml.d", {"readme.txt", "sub/inner.yml"},
     {QStringLiteral("readme.txt")}},
};

class PickupFolderNameIT : public PickupFolderIT, public testing::WithParamInterface<NameCase>
{
};

TEST_P(PickupFolderNameIT, OnlyPlainFilesAreSeenAndPathsWithYmlAreChecked)
{
    const NameCase& c = GetParam();
    const QString folder = data.filePath(QString::fromLatin1(c.folder));
    QStringList visible;
    for (const char* file : c.files) {
        const QString path = QDir(folder).filePath(QString::fromLatin1(file));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        updatetest::writeFile(path, "not a descriptor");
        // Seen are files directly in the folder that are not hidden. For the first row that makes
        // three, a.yml, x.YML and package.yml.zip, of which two are then tried.
        if (!QString::fromLatin1(file).contains(u'/') && !QString::fromLatin1(file).startsWith(u'.'))
            visible.append(path);
    }
    testsupport::LogCapture log;
    startWatcher(folder, true);
    QStringList watched = watcher->takeWatchedFiles();
    watched.sort();
    visible.sort();
    EXPECT_EQ(watched, visible);
    // One 1088 line is due for each checker that ends, so their number matches the names tried.
    ASSERT_TRUE(waitForCount(log, 1088, int(c.tried.size())));
    // Stopped first, so that no further check starts new checkers while the running ones are
    // awaited.
    watcher->stop();
    ASSERT_TRUE(waitForCheckersToEnd());
    EXPECT_EQ(triedNames(log), c.tried);
}

INSTANTIATE_TEST_SUITE_P(Rows, PickupFolderNameIT, testing::ValuesIn(NameCases), testsupport::rowName<NameCase>);

struct SetupCase
{
    const char* name;
    // The path below the test's folder; "<file>/x" lies under a regular file.
    const char* path;
    // Ids that must occur, by rising number. The test also reads the last one: 1081 means that
    // setup gave up, 1087 that a check is still to be waited for. The list must therefore not be
    // empty.
    QList<quint64> ids;
    bool watched;
};

void PrintTo(const SetupCase& c, std::ostream* os)
{
    *os << c.name;
}

// 1080 comes with both missing folders, and 1081 follows only where the folder cannot be made. An
// empty path is no such failure: nothing is watched, but the row still ends in 1087.
const SetupCase SetupCases[] = {
    {"an empty folder", "pickup", {1087}, true},
    {"a missing folder with missing parents", "new/deeper/pickup", {1080, 1087}, true},
    {"a folder under a regular file", "file/pickup", {1080, 1081}, false},
    {"an empty path", "", {1084, 1087}, false},
};

class PickupFolderSetupIT : public PickupFolderIT, public testing::WithParamInterface<SetupCase>
{
};

TEST_P(PickupFolderSetupIT, SetupWatchesTheFolderItFindsOrMakes)
{
    const SetupCase& c = GetParam();
    updatetest::writeFile(data.filePath(QStringLiteral("file")), "a regular file");
    // An empty row path has to stay empty; passed through filePath() it would name the test's own
    // folder, which exists.
    const QString path = *c.path ? data.filePath(QString::fromLatin1(c.path)) : QString();
    testsupport::LogCapture log;
    startWatcher(path, true);
    EXPECT_EQ(watcher->getPath(), c.watched ? path : QString());
    // Only the row that ends in 1081 is left without timers. With the empty path they run although
    // nothing is watched.
    EXPECT_EQ(UpdateWatcherTestAccess::timersActive(*watcher), c.ids.back() != 1081);
    // 1087 comes from a check that runs after setup() has returned, so it needs a wait; the row
    // with 1081 has no such check.
    if (c.ids.back() == 1087) {
        ASSERT_TRUE(waitForCount(log, 1087, 1));
    }
    QList<quint64> got;
    for (quint64 id : {1080, 1081, 1084, 1087})
        if (log.countId(id) > 0)
            got.append(id);
    EXPECT_EQ(got, c.ids);
    // The folder exists exactly in the rows that watch it, also where setup() had to make it with
    // its parents.
    EXPECT_EQ(QFileInfo(path).isDir(), c.watched);
    watcher->stop();
    EXPECT_EQ(watcher->getPath(), QString());
}

INSTANTIATE_TEST_SUITE_P(Rows, PickupFolderSetupIT, testing::ValuesIn(SetupCases), testsupport::rowName<SetupCase>);

TEST_F(PickupFolderIT, ACheckInADisabledWindowStartsNoChecker)
{
    updatetest::writeFile(inPickup(QStringLiteral("a.yml")), "not a descriptor");
    // Monday 10:00 to 11:00.
    const QList<DisabledTime> windows{{1, 1, 600, 660}};
    // A Monday, day 1 of the window. Its bounds are minutes of the day: 10:30 is 630 and lies
    // between 600 and 660, while 11:01 further down is 661 and lies outside.
    const QDate monday(2024, 3, 4);
    testsupport::LogCapture log;
    watcher = std::make_unique<UpdateWatcher>(pool.get());
    UpdateWatcherTestAccess::shortenTimers(*watcher, checkMs, 600000);
    // Set before setup(), so that the first check already falls into the window.
    UpdateWatcherTestAccess::setClock(*watcher, QDateTime(monday, QTime(10, 30)));
    watcher->setup(pickup, false, windows);
    ASSERT_TRUE(waitForCount(log, 4126, 1));
    EXPECT_EQ(log.countId(1066), 0);
    UpdateWatcherTestAccess::setClock(*watcher, QDateTime(monday, QTime(11, 1)));
    // The clock alone brings on no check. This change makes one due after checkMs, where the
    // recheck would take ten minutes.
    updatetest::writeFile(inPickup(QStringLiteral("a.yml")), "still not a descriptor");
    ASSERT_TRUE(waitForCount(log, 1066, 1));
    // Still the single line from before, so no second check was turned away by the window.
    EXPECT_EQ(log.countId(4126), 1);
    watcher->stop();
    ASSERT_TRUE(waitForCheckersToEnd());
}

TEST_F(PickupFolderIT, CheckersOutliveStopAndReportToTheFolderWatchedThen)
{
    ValidatorBlock block(*pool);
    updatetest::writePackage(pickup, package("x_1_linux", "a.yml", "a.zip"));
    testsupport::LogCapture log;
    startWatcher(pickup, true);
    ASSERT_TRUE(testsupport::spinUntil([&] { return UpdateWatcherTestAccess::runningChecks(*watcher) == 1; },
                                       deadlineMs, 10));
    watcher->stop();
    EXPECT_EQ(watcher->getPath(), QString());
    EXPECT_FALSE(UpdateWatcherTestAccess::timersActive(*watcher));
    // Counted while the checker is still held, so that the one refresh more below belongs to the
    // end of this checker.
    const int refreshes = log.countId(1084);
    block.release();
    ASSERT_TRUE(waitForCheckersToEnd());
    ASSERT_TRUE(waitForCount(log, 1088, 1));
    EXPECT_EQ(log.countId(1084), refreshes + 1);
    // The path is the one watched at the time the checker ends, which is empty after stop(), and
    // not the folder the checker was started for.
    EXPECT_EQ(updatetest::logged(log, 1088),
              QList<QString>{QStringLiteral("[DEBUG] (common.update) Pickup folder checking finished, readding "
                                            "remaining files, path=''")});
}

TEST_F(PickupFolderIT, ASecondFolderIsWatchedAtOnceWhileTheFirstFoldersCheckersRun)
{
    ValidatorBlock block(*pool);
    updatetest::writePackage(pickup, package("x_1_linux", "a.yml", "a.zip"));
    const QString second = data.filePath(QStringLiteral("second"));
    ASSERT_TRUE(QDir().mkpath(second));
    updatetest::writeFile(QDir(second).filePath(QStringLiteral("notes.txt")), "0");
    testsupport::LogCapture log;
    startWatcher(pickup, true);
    ASSERT_TRUE(testsupport::spinUntil([&] { return UpdateWatcherTestAccess::runningChecks(*watcher) == 1; },
                                       deadlineMs, 10));
    watcher->stop();
    // setup() does not wait for the old checker. Removal is off for the second folder and on for
    // the first, so the files left at the end tell which flag the old checker went by.
    watcher->setup(second, false, {});
    EXPECT_EQ(watcher->getPath(), second);
    // The list holds the second folder's file alone; nothing of the first folder is carried over.
    EXPECT_EQ(watcher->takeWatchedFiles(), QStringList{QDir(second).filePath(QStringLiteral("notes.txt"))});
    block.release();
    ASSERT_TRUE(waitForCheckersToEnd());
    ASSERT_TRUE(waitForCount(log, 1088, 1));
    // value(0) yields an empty string for an empty list, so a missing line fails the comparison
    // without an invalid access.
    EXPECT_EQ(updatetest::logged(log, 1088).value(0),
              QStringLiteral("[DEBUG] (common.update) Pickup folder checking finished, readding remaining files, "
                             "path='%1'")
                  .arg(second));
    // The checker kept the first folder's removal flag.
    EXPECT_EQ(updatetest::folderEntries(pickup), QStringList());
    watcher->stop();
}

TEST_F(PickupFolderIT, AnUnchangedSettledPackageIsCheckedOnceUntilItChanges)
{
    updatetest::writePackage(pickup, package("x_1_linux", "a.yml", "a.zip"));
    testsupport::LogCapture log;
    watcher = std::make_unique<UpdateWatcher>(pool.get());
    // The recheck short as well (longer than the check interval, which each
    // recheck starts over): the folder's own refresh must not offer it.
    UpdateWatcherTestAccess::shortenTimers(*watcher, checkMs, 3 * checkMs);
    watcher->setup(pickup, false, {});
    ASSERT_TRUE(waitForCount(log, 1067, 1));
    // Removal is off, so the package stays in the folder. Three more checks have to pass over it,
    // and the single 1066 line afterwards shows that none of them offered it again.
    const int checks = log.countId(1085);
    ASSERT_TRUE(waitForCount(log, 1085, checks + 3));
    EXPECT_EQ(log.countId(1066), 1);
    EXPECT_EQ(log.countId(5123) + log.countId(1068), 0);

    // A changed descriptor is offered again; the pool now refuses the
    // version it holds.
    updatetest::writePackage(pickup, package("x_1_linux", "a.yml", "a.zip"));
    ASSERT_TRUE(waitForCount(log, 5123, 1));
    const int afterRefusal = log.countId(1085);
    ASSERT_TRUE(waitForCount(log, 1085, afterRefusal + 3));
    // Two tries in all, one for each time the files were written. The refusal settles the package
    // just as the success did, so the three checks after it leave it alone.
    EXPECT_EQ(log.countId(1066), 2);
    watcher->stop();
    ASSERT_TRUE(waitForCheckersToEnd());
}

TEST_F(PickupFolderIT, APackageTheStoreCouldNotJudgeIsOfferedAgainByTheNextCheck)
{
    updatetest::writePackage(pickup, package("x_1_linux", "a.yml", "a.zip"));
    testsupport::LogCapture log;
    // Held through a pointer, so that the undo can run in the middle of the test, at
    // broken.reset().
    auto broken = std::make_unique<testsupport::ScopedSql>(
        setup, QStringLiteral("ALTER TABLE engine.pin RENAME TO pin_hidden"),
        QStringLiteral("ALTER TABLE engine.pin_hidden RENAME TO pin"));
    // Removal is on, so a failed query taken for a refusal would cost the files, which the folder
    // check below would show.
    startWatcher(pickup, true);
    ASSERT_TRUE(waitForCount(log, 1068, 1));
    ASSERT_TRUE(waitForCheckersToEnd());
    EXPECT_EQ(updatetest::folderEntries(pickup), (QStringList{QStringLiteral("a.yml"), QStringLiteral("a.zip")}));
    broken.reset();
    // No change in the folder: the end of the failed checker leads to the
    // next check on its own.
    ASSERT_TRUE(waitForCount(log, 1067, 1));
    ASSERT_TRUE(waitForCheckersToEnd());
    // Neither the failed query nor the later try may count as a refusal; the files have left the
    // folder because the package was taken.
    EXPECT_EQ(log.countId(5123), 0);
    EXPECT_EQ(updatetest::folderEntries(pickup), QStringList());
    EXPECT_EQ(states(), QStringLiteral("x_1_linux=1"));
    watcher->stop();
}

} // namespace pickupfolder_it
