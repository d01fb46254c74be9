/*
 * Runs a real update pool, with its own thread, PostgreSQL store and audit log, and checks how
 * packages enter it by download, generation or upload. A test writes a package folder, hands it to
 * the pool and, where validation runs in the background, blocks on Announcements until the pool
 * thread has reported the outcome. It then compares the store's records, the folders on disk, the
 * announced signals, the audit entries and the log lines. The fixture holds the pool and its
 * surroundings, and the table-driven suites derive from it. Package states appear as the plain
 * numbers kept in the store.
 */
#include "update/updatepool.h"

#include "common/extension/auditlog.h"
#include "update/updatepoolprivate.h"
#include "support/packagefolder.h"
#include "updatepooltestsupport.h"
#include "support/updatetestsupport.h"

#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QMutex>
#include <QtCore/QTemporaryDir>
#include <QtCore/QWaitCondition>

#include <gtest/gtest.h>


namespace updatepoolintake_it {

using tesk::update::ContentType;
using tesk::update::PackageState;
using tesk::update::UpdateMethod;
using tesk::update::UpdatePool;
using tesk::update::UpdatePoolTestAccess;
using updatetest::Row;

// Upper limit in milliseconds for one wait. A passing test goes on as soon as its condition holds,
// so the value only decides how long a hanging one takes to fail.
constexpr int deadlineMs = 60000;

using Spec = updatetest::PackageSpec;
using updatetest::writePackage;

// A package of the method with one flaw of its descriptor (none for null).
Spec flawed(UpdateMethod method, bool Spec::*flaw)
{
    // The flaw is a pointer to a bool member of Spec, so one helper serves every kind of damage:
    // &Spec::wrongFileHash sets just that flag, and the rest keeps its defaults.
    Spec spec;
    spec.method = method;
    if (flaw)
        spec.*flaw = true;
    return spec;
}

// The pool's announcements, as they come from its thread.
class Announcements
{
public:
    explicit Announcements(UpdatePool& pool)
    {
        // A direct connection runs the lambda in the emitting thread, so entries arrive without
        // the test thread running an event loop. That is also why the lists need the mutex.
        QObject::connect(&pool, &UpdatePool::packageReady_signal, &receiver,
                         [this](const QString& id, ContentType type) {
                             // An entry is the engine id and the content type's number, so an
                             // engine package of x_1_linux gives "x_1_linux 0" and a database
                             // package "x_1_linux 1".
                             add(ready, QStringLiteral("%1 %2").arg(id).arg(int(type)));
                         }, Qt::DirectConnection);
        QObject::connect(&pool, &UpdatePool::packageValidated_signal, &receiver,
                         [this](PackageState state) { add(validated, QString::number(int(state))); },
                         Qt::DirectConnection);
    }

    // Waits until that many validations ended; false at the deadline.
    bool waitForValidations(int count)
    {
        QMutexLocker locker(&mutex);
        // The deadline is fixed once before the loop, so repeated wake-ups cannot stretch the
        // total wait beyond deadlineMs.
        const QDeadlineTimer deadline(deadlineMs);
        // The count is cumulative since construction, not per call. The loop checks it again after
        // each wake-up because add() also wakes the waiter for ready entries, and a condition
        // variable may wake without cause. The wait releases the mutex, which lets add() append
        // meanwhile.
        while (validated.size() < count) {
            if (!changed.wait(&mutex, deadline))
                return false;
        }
        return true;
    }

    QList<QString> readyList()
    {
        // The copy is made under the lock, so the caller can compare it while the pool thread goes
        // on appending.
        QMutexLocker locker(&mutex);
        return ready;
    }
    QList<QString> validatedList()
    {
        QMutexLocker locker(&mutex);
        return validated;
    }

private:
    void add(QList<QString>& list, const QString& entry)
    {
        QMutexLocker locker(&mutex);
        list.append(entry);
        // Both lists share this condition, so a ready entry wakes waitForValidations() too, which
        // then finds its count unchanged and sleeps again.
        changed.wakeAll();
    }

    // Context object of both connections: its destruction disconnects them, so the lambdas are not
    // called for an Announcements that is gone.
    QObject receiver;
    QMutex mutex;
    QWaitCondition changed;
    QList<QString> ready;
    QList<QString> validated;
};

// A running pool with the real audit log over update folders of the test's
// own; stores and audit trail start empty.
class UpdatePoolIntakeIT : public testsupport::DbpgSuite<UpdatePoolIntakeIT>
{
public:
    static constexpr const char* database = "updatepoolintake_it";
    static constexpr const char* instance = "updatepool-intake";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // If an assertion here fails, the test body is skipped but TearDown() still runs.
        // Resetting the pointers that are still null then does nothing.
        ASSERT_TRUE(data.isValid() && source.isValid());
        updatetest::clearStores(setup);
        audit.init(manager);
        ASSERT_FALSE(audit.doCleanup(0));
        pool = std::make_unique<UpdatePool>(base, &audit);
        // The listener is connected before the pool is initialised and started, so no announcement
        // can come too early to be counted.
        announced = std::make_unique<Announcements>(*pool);
        pool->init(manager);
        updatetest::startPool(*pool);
    }

    void TearDown() override
    {
        // The listener goes before the pool: its connections refer to the pool's signals, and
        // nothing emitted while the pool is being destroyed should reach the lists.
        announced.reset();
        pool.reset();
    }

    template <typename Rows>
    void insert(const Rows& rows)
    {
        // Writes the rows straight into the database under the manager's instance id. The pool is
        // not told, so a test can set up states that it would not reach through the pool's own
        // calls.
        updatetest::insertRows(setup, updatetest::instanceIdOf(manager), rows);
    }

    // "<folder>=<state>" of the store's records, by folder.
    QString states(int store = 1)
    {
        // Example: "old=9,x_1_linux_...=9" for two disabled packages. A generated package gets "
        // generated" after its state. Without records string_agg yields NULL, which the tests
        // expect as an empty string.
        return testsupport::runSql(setup, QStringLiteral("SELECT string_agg(folder || '=' || state || "
                                                         "CASE WHEN generated THEN ' generated' ELSE '' END, ',' "
                                                         "ORDER BY folder) FROM engine.package WHERE package_type = %1")
                                              .arg(store));
    }

    // A package the downloader fetched into a folder of the store.
    QString downloaded(const Spec& spec, ContentType type = ContentType::Engine)
    {
        // Returns the full path of the folder the pool created. The store's records carry just the
        // folder name, so tests cut it out with QFileInfo::fileName() before comparing with
        // states().
        const QString folder = UpdatePoolTestAccess::createPackage(*pool, type, spec.engineId, spec.version);
        EXPECT_FALSE(folder.isEmpty());
        writePackage(folder, spec);
        return folder;
    }

    // The audit entries of the update pool, oldest first.
    QList<QString> auditEntries()
    {
        QList<QString> lines;
        for (const tesk::audit::AuditLogItem& item :
             audit.queryAuditLog(QStringLiteral("update"), 0, 100, -1, {}, -1, -1, {}, QStringLiteral("instance"), true))
            lines.prepend(QStringLiteral("%1|%2|%3|%4|%5").arg(item.module, item.submodule).arg(item.level).arg(item.message, item.source));
        return lines;
    }

    QString descriptorIn(const QTemporaryDir& folder) const
    {
        return folder.filePath(QStringLiteral("packagedescriptor.yml"));
    }

    // Declared first and thus destroyed last, so the signer certificate is in place for the whole
    // life of the pool below.
    updatetest::ScopedSignerCertificate trusted;
    QTemporaryDir data;
    QTemporaryDir source;
    // Initialised from data, so it has to stay declared after it: members are initialised in order
    // of declaration.
    const QString base = data.filePath(QStringLiteral("updates"));
    // The pool keeps working with the address of this object, so it is declared before the pool
    // and outlives it.
    tesk::audit::AuditLog audit{true};
    std::unique_ptr<UpdatePool> pool;
    std::unique_ptr<Announcements> announced;
};

TEST_F(UpdatePoolIntakeIT, ADownloadedPackageIsValidatedStoredAnnouncedAndAudited)
{
    const QString folder = downloaded(Spec());
    testsupport::LogCapture log;
    pool->packageDownloaded(QDir(folder));
    // Validation ends on the pool's thread. The checks below wait for nothing more, so they also
    // require that record, ready signal, audit entry and log lines are complete before
    // packageValidated_signal is emitted.
    ASSERT_TRUE(announced->waitForValidations(1));
    const QString name = QFileInfo(folder).fileName();
    EXPECT_EQ(states(), name + QStringLiteral("=1"));
    EXPECT_EQ(announced->readyList(), QList<QString>{QStringLiteral("x_1_linux 0")});
    EXPECT_EQ(announced->validatedList(), QList<QString>{QStringLiteral("1")});
    EXPECT_EQ(auditEntries(), QList<QString>{QStringLiteral("X (linux)|engine|0|Successfully downloaded version 1.0|localhost")});
    EXPECT_EQ(updatetest::logged(log, 671),
              QList<QString>{QStringLiteral("[INFO] (common.update) Package successfully downloaded, packageDir='%1'").arg(folder)});
    EXPECT_EQ(updatetest::logged(log, 2321),
              QList<QString>{QStringLiteral("[INFO] (common.update) Checksum validation of package content is ok, "
                                            "packageDir='%1', descriptor='%1/packagedescriptor.yml', "
                                            "packageName='package.zip', type='engine', filesChecked='1'")
                                 .arg(folder)});
}

// The two outcomes of a refusal: state 7 leaves folder and record in place, state 8 is announced
// although both are removed.
struct RefusedCase
{
    const char* name;
    Spec spec;
    // The records afterwards ("" when removed) and the state announced.
    bool kept;
    const char* state;
};

// GoogleTest finds this overload through the type's namespace and prints the row's name in failure
// messages instead of the raw bytes. The other case types have the same.
void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

const RefusedCase RefusedCases[] = {
    {"an entry whose hash differs: content invalid, kept", flawed(UpdateMethod::Archive, &Spec::wrongFileHash), true, "7"},
    {"an archive of another size: download failed, removed", flawed(UpdateMethod::Archive, &Spec::wrongArchiveSize), false, "8"},
};

class UpdatePoolRefusedIT : public UpdatePoolIntakeIT, public testing::WithParamInterface<RefusedCase>
{
};

TEST_P(UpdatePoolRefusedIT, ARefusedPackageIsAuditedAsAFailureAndNeverAnnouncedReady)
{
    const RefusedCase& c = GetParam();
    const QString folder = downloaded(c.spec);
    testsupport::LogCapture log;
    pool->packageDownloaded(QDir(folder));
    ASSERT_TRUE(announced->waitForValidations(1));
    // A kept package reads "<folder>=7". For a removed one the whole list is empty, as the store
    // held nothing else.
    EXPECT_EQ(states(), c.kept ? QFileInfo(folder).fileName() + u'=' + QString::fromLatin1(c.state) : QString());
    EXPECT_EQ(QFileInfo::exists(folder), c.kept);
    EXPECT_EQ(announced->readyList(), QList<QString>());
    EXPECT_EQ(announced->validatedList(), QList<QString>{QString::fromLatin1(c.state)});
    // Engine and content type are still named here, since the signed descriptor can be read and
    // only the archive does not match it. An unsigned descriptor gives "unknown|unknown" instead.
    EXPECT_EQ(auditEntries(), QList<QString>{QStringLiteral("X (linux)|engine|1|Error in package download|localhost")});
    EXPECT_EQ(updatetest::logged(log, 670),
              QList<QString>{QStringLiteral("[WARNING] (common.update) Package download failed, packageDir='%1'").arg(folder)});
    EXPECT_EQ(log.countId(671) + log.countId(2321), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdatePoolRefusedIT, testing::ValuesIn(RefusedCases), testsupport::rowName<RefusedCase>);

TEST_F(UpdatePoolIntakeIT, PackagesAnnouncedDuringAValidationAreValidatedInAnnouncementOrder)
{
    QList<QString> folders;
    // The ids are deliberately out of alphabetical order, so a pool that sorted its queue would
    // give a, b, c and fail the check on the ready list.
    for (const char* id : {"c_1_linux", "a_1_linux", "b_1_linux"}) {
        Spec spec;
        spec.engineId = QString::fromLatin1(id);
        folders.append(downloaded(spec));
    }
    // All three are announced on the pool thread before it can see the
    // first validation end.
    QMetaObject::invokeMethod(
        pool.get(),
        [&] {
            for (const QString& folder : folders)
                pool->packageDownloaded(QDir(folder));
        },
        Qt::BlockingQueuedConnection);
    // Three validations must have ended in total. With a smaller count the lists could still be
    // growing while they are compared.
    ASSERT_TRUE(announced->waitForValidations(3));
    EXPECT_EQ(announced->readyList(), (QList<QString>{QStringLiteral("c_1_linux 0"), QStringLiteral("a_1_linux 0"),
                                                      QStringLiteral("b_1_linux 0")}));
    // states() sorts by folder, not by time: a is folders[1], b is folders[2] and c is folders[0].
    EXPECT_EQ(states(), QStringLiteral("%1=1,%2=1,%3=1")
                            .arg(QFileInfo(folders[1]).fileName(), QFileInfo(folders[2]).fileName(),
                                 QFileInfo(folders[0]).fileName()));
}

TEST_F(UpdatePoolIntakeIT, AValidatedPackageOfADisabledEngineIsStoredDisabledAndAnnounced)
{
    // The disabled version 0.9 makes the new 1.0 end in state 9 instead of 1. It is still
    // announced as ready, and the validation signal carries the 9.
    insert(QList<Row>{{1, "x_1_linux", "0.9", "old", PackageState::disabled, 100}});
    const QString folder = downloaded(Spec());
    pool->packageDownloaded(QDir(folder));
    ASSERT_TRUE(announced->waitForValidations(1));
    EXPECT_EQ(states(), QStringLiteral("old=9,") + QFileInfo(folder).fileName() + QStringLiteral("=9"));
    EXPECT_EQ(announced->readyList(), QList<QString>{QStringLiteral("x_1_linux 0")});
    EXPECT_EQ(announced->validatedList(), QList<QString>{QStringLiteral("9")});
}

struct GeneratedCase
{
    const char* name;
    QByteArray contentType;
    // The package_type to query. It is one above the content type's number in the ready signal:
    // store 2 goes with "x_1_linux 1".
    int store;
    const char* folder;
    const char* action;
};

void PrintTo(const GeneratedCase& c, std::ostream* os)
{
    *os << c.name;
}

const GeneratedCase GeneratedCases[] = {
    {"an engine package lands in av", "engine", 1, "av", "engine"},
    {"a database package lands in db", "database", 2, "db", "database"},
};

class UpdatePoolGeneratedIT : public UpdatePoolIntakeIT, public testing::WithParamInterface<GeneratedCase>
{
};

TEST_P(UpdatePoolGeneratedIT, AGeneratedPackageIsReadUnsignedAndCopiedIntoItsStoresFolder)
{
    const GeneratedCase& c = GetParam();
    Spec spec;
    spec.contentType = c.contentType;
    spec.signedDescriptor = false;
    writePackage(source.path(), spec);
    // There is no wait after this call: folder, record, ready signal and audit entry are expected
    // to be complete when it returns.
    pool->packageGenerated(QDir(source.path()));
    const QList<QString> made = updatetest::folderEntries(base + u'/' + QString::fromLatin1(c.folder));
    // Has to be an assertion that ends the test, because made.first() below must not be called on
    // an empty list.
    ASSERT_EQ(made.size(), 1);
    EXPECT_TRUE(made.first().startsWith(QStringLiteral("x_1_linux_")));
    EXPECT_EQ(states(c.store), made.first() + QStringLiteral("=1 generated"));
    EXPECT_EQ(updatetest::folderEntries(base + u'/' + QString::fromLatin1(c.folder) + u'/' + made.first()),
              (QStringList{QStringLiteral("package.zip"), QStringLiteral("packagedescriptor.yml")}));
    // The source folder still has both files, so the package was copied and not moved.
    EXPECT_EQ(updatetest::folderEntries(source.path()),
              (QStringList{QStringLiteral("package.zip"), QStringLiteral("packagedescriptor.yml")}));
    EXPECT_EQ(announced->readyList(), QList<QString>{QStringLiteral("x_1_linux %1").arg(c.store - 1)});
    EXPECT_EQ(auditEntries(), QList<QString>{QStringLiteral("X (linux)|%1|0|Successfully generated version 1.0|localhost")
                                                 .arg(QString::fromLatin1(c.action))});
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdatePoolGeneratedIT, testing::ValuesIn(GeneratedCases),
                         testsupport::rowName<GeneratedCase>);

TEST_F(UpdatePoolIntakeIT, AnUnsignedDescriptorIsNeverTakenFromTheDownloadRoad)
{
    Spec spec;
    spec.signedDescriptor = false;
    const QString folder = downloaded(spec);
    pool->packageDownloaded(QDir(folder));
    ASSERT_TRUE(announced->waitForValidations(1));
    // Neither a record nor engine data from the descriptor is left: the audit entry says "unknown"
    // for both, although the same file would be accepted through packageGenerated().
    EXPECT_EQ(states(), QString());
    EXPECT_EQ(auditEntries(), QList<QString>{QStringLiteral("unknown|unknown|1|Error in package download|localhost")});
}

struct UploadCase
{
    const char* name;
    // A package of the engine the store holds already.
    Row held;
    bool accepted;
    // The held folder's state afterwards ("" when removed).
    const char* heldState;
    // Whether message 617 is logged once. It goes with the held versions that are still being
    // downloaded or staged, not with the refusal of a version already held.
    bool logs617;
};

void PrintTo(const UploadCase& c, std::ostream* os)
{
    *os << c.name;
}

const UploadCase UploadCases[] = {
    {"the version is held", {1, "x_1_linux", "1.0", "held", PackageState::production, 100}, false, "3", false},
    {"another version in production", {1, "x_1_linux", "0.9", "held", PackageState::production, 100}, true, "3", false},
    {"a version being downloaded", {1, "x_1_linux", "0.9", "held", PackageState::downloading, 100}, false, "0", true},
    {"a version being staged", {1, "x_1_linux", "0.9", "held", PackageState::staging, 100}, false, "2", true},
    {"a downloaded version is removed first", {1, "x_1_linux", "0.9", "held", PackageState::downloaded, 100}, true, "",
     false},
};

class UpdatePoolUploadIT : public UpdatePoolIntakeIT, public testing::WithParamInterface<UploadCase>
{
};

TEST_P(UpdatePoolUploadIT, AnUploadIsTakenOnlyWhenNothingOfTheEngineStandsInItsWay)
{
    const UploadCase& c = GetParam();
    // Rows inserted behind the pool's back: staging and downloading rows
    // would not survive a start-up.
    insert(QList<Row>{c.held});
    // The inserted row is only a record, so its folder is made by hand. The last check needs it to
    // tell a removed package from one that never had a folder.
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/av/held")));
    writePackage(source.path(), Spec());
    testsupport::LogCapture log;
    QString engineDir;
    QList<QString> handled;
    EXPECT_EQ(pool->uploadPackage(descriptorIn(source), engineDir, handled), c.accepted);
    // Descriptor and archive are both reported as handled whether the upload is accepted or
    // refused.
    EXPECT_EQ(handled, (QList<QString>{descriptorIn(source), source.filePath(QStringLiteral("package.zip"))}));
    EXPECT_EQ(log.countId(617), c.logs617 ? 1 : 0);
    if (c.accepted) {
        // Limited to accepted uploads: if a refused one announces no validation, waiting for it
        // would use up the whole deadline.
        ASSERT_TRUE(announced->waitForValidations(1));
    }
    // Example: with 0.9 in production the list is "held=3" and the new folder with "=1". With a
    // downloaded 0.9, heldState is empty and just the new folder is left.
    QStringList expected;
    if (*c.heldState)
        expected.append(QStringLiteral("held=") + QString::fromLatin1(c.heldState));
    if (c.accepted) {
        expected.append(engineDir + QStringLiteral("=1"));
        EXPECT_EQ(updatetest::folderEntries(base + QStringLiteral("/av/") + engineDir),
                  (QStringList{QStringLiteral("package.zip"), QStringLiteral("packagedescriptor.yml")}));
        // The stored archive may be read and written by its owner and by nobody else.
        EXPECT_EQ(updatetest::permissionsOf(base + QStringLiteral("/av/") + engineDir + QStringLiteral("/package.zip")),
                  QFile::ReadOwner | QFile::WriteOwner);
    }
    // Puts the entries in folder order, as states() returns them from its ORDER BY.
    expected.sort();
    EXPECT_EQ(states(), expected.join(u','));
    EXPECT_EQ(QFileInfo::exists(base + QStringLiteral("/av/held")), *c.heldState != 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdatePoolUploadIT, testing::ValuesIn(UploadCases), testsupport::rowName<UploadCase>);

struct WaitCase
{
    const char* name;
    Spec spec;
    bool result;
    // The records afterwards, "<folder>" standing for the new one.
    const char* states;
};

void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
}

// A wrong hash and a wrong size end differently: the first keeps the package in state 7, the
// second leaves no record. The call returns false for both.
const WaitCase WaitCases[] = {
    {"an archive package accepted", flawed(UpdateMethod::Archive, nullptr), true, "<folder>=1"},
    {"a file package extracted and accepted", flawed(UpdateMethod::File, nullptr), true, "<folder>=1"},
    {"an archive whose hash is not the descriptor's", flawed(UpdateMethod::Archive, &Spec::wrongArchiveHash), false,
     "<folder>=7"},
    {"an archive whose size is not the descriptor's: gone", flawed(UpdateMethod::Archive, &Spec::wrongArchiveSize), false, ""},
};

class UpdatePoolWaitIT : public UpdatePoolIntakeIT, public testing::WithParamInterface<WaitCase>
{
};

TEST_P(UpdatePoolWaitIT, WaitingForAnUploadIsTrueOnlyForAnAcceptedPackage)
{
    const WaitCase& c = GetParam();
    writePackage(source.path(), c.spec);
    testsupport::LogCapture log;
    QList<QString> handled;
    EXPECT_EQ(pool->waitForUploadToFinish(descriptorIn(source), handled), c.result);
    // Both files are reported even for a rejected package, because its validation did end. Compare
    // the timeout test, where the list stays empty.
    EXPECT_EQ(handled.size(), 2);
    EXPECT_EQ(updatetest::logged(log, 644),
              c.result ? QList<QString>{QStringLiteral("[DEBUG] (common.update) Update applied successfully, fileName='%1'")
                                            .arg(descriptorIn(source))}
                       : QList<QString>());
    ASSERT_TRUE(announced->waitForValidations(1));
    const QList<QString> made = updatetest::folderEntries(base + QStringLiteral("/av"));
    // value(0) gives an empty string when the folder list is empty, so the row whose package is
    // gone needs no special case.
    EXPECT_EQ(states(), QString::fromLatin1(c.states).replace(QStringLiteral("<folder>"), made.value(0)));
    // A file package is unpacked: the folder then holds the content under the SHA-256 hex name of
    // its bytes, next to the descriptor.
    if (c.spec.method == UpdateMethod::File) {
        // The archive is gone once its files are out.
        EXPECT_EQ(updatetest::folderEntries(base + QStringLiteral("/av/") + made.value(0)),
                  (QStringList{updatetest::sha256Hex("engine content of x_1_linux 1.0"),
                               QStringLiteral("packagedescriptor.yml")}));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdatePoolWaitIT, testing::ValuesIn(WaitCases), testsupport::rowName<WaitCase>);

TEST_F(UpdatePoolIntakeIT, WaitingForAnUploadEndsAtItsLimitAndLeavesTheFilesToTheCaller)
{
    writePackage(source.path(), Spec());
    UpdatePoolTestAccess::shortenUploadWait(*pool, 200);
    testsupport::LogCapture log;
    QList<QString> handled;
    // Starts as true so that the false expected below must come from the call itself.
    bool result = true;
    // Waiting on the pool thread itself: the validation cannot end meanwhile.
    QMetaObject::invokeMethod(
        pool.get(), [&] { result = pool->waitForUploadToFinish(descriptorIn(source), handled); },
        Qt::BlockingQueuedConnection);
    EXPECT_FALSE(result);
    // After a timeout the pool may still be reading the files, so none are reported as handled and
    // the caller must not delete them yet.
    EXPECT_EQ(handled, QList<QString>());
    EXPECT_EQ(updatetest::logged(log, 1228),
              QList<QString>{QStringLiteral("[INFO] (common.update) Applying update timed out, don't remove temporary "
                                            "update files, fileName='%1'")
                                 .arg(descriptorIn(source))});
    EXPECT_EQ(log.countId(644), 0);
    // Once its thread is free again the pool finishes the validation. Waiting for it shows that
    // the timeout did not cancel the upload, and keeps the source files in place until then.
    ASSERT_TRUE(announced->waitForValidations(1));
}

TEST_F(UpdatePoolIntakeIT, AnUploadOfAStoppingPoolIsRefusedWithoutTouchingTheStore)
{
    writePackage(source.path(), Spec());
    // The interruption is requested while the pool's event loop still runs, so the refusal comes
    // from the request and not from a thread that has already ended.
    pool->requestInterruption();
    QList<QString> handled;
    EXPECT_FALSE(pool->waitForUploadToFinish(descriptorIn(source), handled));
    EXPECT_EQ(states(), QString());
    pool->quit();
    // The thread must also leave its event loop after the refused upload, within the same deadline
    // as the other waits.
    ASSERT_TRUE(pool->wait(QDeadlineTimer(deadlineMs)));
}

} // namespace updatepoolintake_it
