// The YARA package generator over the real rule sources store and the core's
// update pool on the test cluster: local sources in a temporary data folder,
// HTTP sources served on loopback as ZIP archives written at test time. What
// a run hands over is read back from the pool's copy, as the engine side
// reads it.

#include "core/yara/yarapackagegeneratortestaccess.h"
#include "core/yara/yararulestestaccess.h"

#include "common/extension/auditlog.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/coreblockrun.h"
#include "core/update/coreupdatepool.h"
#include "core/update/coreupdatepoolfixture.h"
#include "core/yara/yarapackageblocks.h"
#include "support/dbpgmodule.h"
#include "support/outboundtestsupport.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/rowname.h"
#include "support/samplefiles.h"
#include "update/packagedescriptor.h"
#include "update/updatepooltestsupport.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <sys/mount.h>

#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace yarapackagegenerator_it {

using tesk::core::YaraPackageGenerator;
using tesk::core::YaraPackageGeneratorTestAccess;
using tesk::core::YaraRulesFeature;
using tesk::core::YaraSource;
using tesk::update::PackageDescriptor;

// These spellings are exact. Tests below store "Local" as a type and "Enabled" as a state, and the
// generator takes neither for the values here.
const QString LOCAL = QStringLiteral("local");
const QString HTTP = QStringLiteral("http");
const QString ENABLED = QStringLiteral("enabled");

// The name goes into the rule and into its search string, so different names give different
// contents and hashes. It must be a valid YARA identifier. rule("A") is 50 bytes long.
QByteArray rule(const QByteArray& name)
{
    return "rule " + name + " { strings: $a = \"" + name + "-marker\" condition: $a }\n";
}

testsupport::ArchiveEntry entry(const QString& name, const QByteArray& data)
{
    testsupport::ArchiveEntry made;
    made.name = name;
    made.data = data;
    return made;
}

// Lower case hex, the form in which the package names its content files and the descriptor lists
// them.
QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Creates the parent folders too, so names such as "sub/deeper/b.yar" work. A failed ASSERT leaves
// just this function; the caller goes on with the failure recorded.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The shape in which the store returns an issue, so expected lists can be compared with it
// directly.
QVariantMap issue(const QString& severity, const QString& message)
{
    return {{QStringLiteral("severity"), severity}, {QStringLiteral("message"), message}};
}

QVariantMap warning(const QString& message)
{
    return issue(QStringLiteral("warning"), message);
}

// The zip with the central directory's checksum of the one entry spoilt, so
// that only that entry fails when it is read to its end.
QByteArray withSpoiltEntry(QByteArray zip, const QByteArray& name)
{
    // Walks the headers of the central directory by their signature. In such a header the name's
    // length is at offset 28, the name itself at 46 and the CRC-32 at 16.
    for (qsizetype at = zip.indexOf("PK\x01\x02"); at >= 0; at = zip.indexOf("PK\x01\x02", at + 4)) {
        // The length is little-endian: for "broken.yar" the bytes are 10 and 0, which gives 10.
        // The casts keep a byte above 127 from turning negative where char is signed.
        const int length = quint8(zip.at(at + 28)) | quint8(zip.at(at + 29)) << 8;
        if (zip.mid(at + 46, length) == name) {
            // XOR with a value other than zero changes the byte whatever it was, so the stored
            // checksum is sure to differ from the right one.
            zip[at + 16] = char(zip.at(at + 16) ^ 0x5a);
            return zip;
        }
    }
    ADD_FAILURE() << "no entry " << name.toStdString();
    return zip;
}

// A generator of a data folder of the test's own, over the store and a
// running core update pool in the suite's database.
class YaraPackageGeneratorIT : public testsupport::DbpgSuite<YaraPackageGeneratorIT>
{
public:
    static constexpr const char* database = "yaragenerator_it";
    static constexpr const char* instance = "yara-generator";
    static constexpr bool requireCluster = true;

protected:
    // The database is shared by the suite, so the tables are emptied before anything reads them.
    // The store and the pool are registered before the generator starts, since its runs look them
    // up through the registry.
    void SetUp() override
    {
        ASSERT_TRUE(data.isValid() && sources.isValid());
        // The generator does not make this folder itself; a run without it ends in a general
        // issue, as a test below shows.
        ASSERT_TRUE(QDir().mkpath(filestore()));
        testsupport::runSql(setup, QStringLiteral("TRUNCATE yara.source"));
        updatetest::clearStores(setup);
        store.init(manager);
        audit.init(manager);
        services.add<YaraRulesFeature>(&store);
        startPool();
        generator = std::make_unique<YaraPackageGenerator>(data.path());
        // Root, policy and context are set while the generator's thread is not running yet. The
        // test that changes the root later waits for the thread to end first.
        generator->setLocalSourceRoot(sources.path());
        generator->setOutboundPolicy(&outbound);
        generator->setContext(&services);
        generator->initdb();
        services.add<YaraPackageGenerator>(generator.get());
        generator->start();
    }

    // The generator goes first, because a run still in progress would hand its package to the
    // pool.
    void TearDown() override
    {
        generator.reset();
        stopPool();
    }

    // Can be called again after stopPool(), which lets a test begin with a pool that has read its
    // emptied tables. The pool is registered last, when it is initialized.
    void startPool()
    {
        pool = std::make_unique<tesk::core::UpdatePool>(data.filePath(QStringLiteral("updates")), &audit, nullptr,
                                                        nullptr, nullptr, false);
        pool->init(manager, nullptr);
        pool->start();
        ASSERT_TRUE(pool->waitForInitialized());
        coreupdatetest::CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        services.add<tesk::core::UpdatePool>(pool.get());
    }

    // Takes the pool out of the registry before stopping it, so a lookup meanwhile does not find a
    // pool that is about to be destroyed. Does nothing more if no pool was started.
    void stopPool()
    {
        services.add<tesk::core::UpdatePool>(nullptr);
        if (!pool)
            return;
        // Interruption is for a loop that checks the flag, quit for a thread sitting in its event
        // loop; which of the two applies depends on what the pool is doing.
        pool->requestInterruption();
        pool->quit();
        EXPECT_TRUE(pool->wait(QDeadlineTimer(60000)));
        pool.reset();
    }

    QString filestore() const { return data.filePath(QStringLiteral("filestore")); }

    void addSource(const QString& source, const QString& type, const QString& state = ENABLED)
    {
        YaraSource record;
        record.source = source;
        record.type = type;
        record.state = state;
        ASSERT_TRUE(store.insertSource(record));
    }

    // A folder of the test's sources with the files given.
    QString localSource(const QString& name, const QMap<QString, QByteArray>& files)
    {
        const QString root = sources.filePath(name);
        EXPECT_TRUE(QDir().mkpath(root));
        // The keys are paths relative to the source's folder and may contain folders of their own.
        for (auto file = files.cbegin(); file != files.cend(); ++file)
            writeFile(root + u'/' + file.key(), file.value());
        return root;
    }

    // Writes the ZIP, spoils one entry if a name is given, and serves the bytes at the path. The
    // scratch file lies beside the folders of the local sources and not in one of them, so no walk
    // over a source meets it.
    QString archiveSource(const QString& path, const QList<testsupport::ArchiveEntry>& entries,
                          const QByteArray& spoilt = {})
    {
        QByteArray zip = testsupport::writtenArchive(sources.filePath(QStringLiteral("archive.zip")), entries);
        if (!spoilt.isEmpty())
            zip = withSpoiltEntry(zip, spoilt);
        pages.serve(path, zip);
        return pages.url(path);
    }

    // A failure here returns from this helper and not from the test, so the checks after it still
    // run.
    void run() { ASSERT_TRUE(YaraPackageGeneratorTestAccess::runToEnd(*generator)); }

    // The source's number in the names: how many sources follow it in the store's order.
    QString prefixOf(const QString& source)
    {
        const QList<YaraSource> stored = store.getSources();
        // With four stored sources the first is "source3/" and the last "source0/". Skipped
        // sources count too. Tests with several sources ask here, as the store's order need not be
        // the order of insertion.
        for (qsizetype i = 0; i < stored.size(); ++i) {
            if (stored.at(i).source == source)
                return QStringLiteral("source%1/").arg(stored.size() - 1 - i);
        }
        ADD_FAILURE() << "no source " << source.toStdString();
        return {};
    }

    // Filters by engine id, so packages of other engines in the pool do not disturb the counts.
    QList<tesk::update::Package> yaraDatabases()
    {
        QList<tesk::update::Package> found;
        for (const tesk::update::Package& package : pool->getDatabasePackages()) {
            if (package.engineId == QLatin1String("yara_5_linux"))
                found.append(package);
        }
        return found;
    }

    // The folder of the one YARA database package the pool holds.
    QString packageFolder()
    {
        // Expects exactly one package: a second one would mean that a run handed over twice or
        // that an earlier package was left behind.
        const QList<tesk::update::Package> packages = yaraDatabases();
        EXPECT_EQ(packages.size(), 1);
        return packages.isEmpty() ? QString() : pool->getDatabasesDir().filePath(packages.first().folder);
    }

    // Parses the descriptor in the pool's copy of the package, so the checks see what arrived and
    // not what the generator meant to write.
    static PackageDescriptor readDescriptor(const QString& folder)
    {
        PackageDescriptor descriptor(folder + QStringLiteral("/packagedescriptor.yml"), true);
        descriptor.parse();
        return descriptor;
    }

    // For comparisons where the order is not fixed, such as files met while walking a folder.
    static QStringList sorted(QStringList rows)
    {
        rows.sort();
        return rows;
    }

    // "name|hash|size" per listed file, in the descriptor's order.
    static QStringList listed(const PackageDescriptor& descriptor)
    {
        QStringList rows;
        for (const tesk::update::FileInfo& file : descriptor.files)
            rows << file.name + u'|' + file.hash + u'|' + QString::number(file.size);
        return rows;
    }

    // The expected counterpart of listed(), with hash and size computed from the content:
    // row("source0/a.yar", rule("A")) ends in "|50".
    static QString row(const QString& name, const QByteArray& content)
    {
        return name + u'|' + sha256(content) + u'|' + QString::number(content.size());
    }

    // Hidden entries count as well, so an empty list means that a run left nothing at all behind.
    QStringList filestoreEntries() const
    {
        return QDir(filestore()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Members are destroyed in reverse order, so both temporary folders outlast the pool and the
    // generator that work in them.
    QTemporaryDir data;
    // The rules root: local sources lie in it.
    QTemporaryDir sources;
    testsupport::LoopbackPolicy outbound{tesk::OutboundUse::Source};
    tesk::audit::AuditLog audit{false};
    YaraRulesFeature store;
    tesk::ServiceRegistry services;
    std::unique_ptr<tesk::core::UpdatePool> pool;
    yaratest::RuleSourcePages pages;
    std::unique_ptr<YaraPackageGenerator> generator;
};

TEST_F(YaraPackageGeneratorIT, ALocalSourceGivesOneFilePerContentWalksItsFoldersAndLeavesHiddenOnesOut)
{
    const QByteArray a = rule("A");
    const QByteArray b = rule("B");
    // Five files, of which two reach the package: "same.yar" repeats the content of "a.yar", and
    // the other two are hidden, one by its own name and one by its folder's.
    const QString root = localSource(QStringLiteral("rules"), {{"a.yar", a},
                                                                {"same.yar", a},
                                                                {".hidden.yar", rule("Hidden")},
                                                                {"sub/deeper/b.yar", b},
                                                                {".secret/c.yar", rule("C")}});
    addSource(root, LOCAL);
    // The store keeps seconds. Rounding down makes the later comparison hold even if the run ends
    // within the same second.
    const qint64 before = QDateTime::currentMSecsSinceEpoch() / 1000;
    run();

    const QString folder = packageFolder();
    ASSERT_FALSE(folder.isEmpty());
    const PackageDescriptor descriptor = readDescriptor(folder);
    EXPECT_EQ(descriptor.engine.id, QStringLiteral("yara_5_linux"));
    EXPECT_EQ(descriptor.engine.name, QStringLiteral("Yara"));
    EXPECT_EQ(descriptor.contentType, tesk::update::ContentType::Database);
    EXPECT_EQ(descriptor.updateMethod, tesk::update::UpdateMethod::File);
    EXPECT_EQ(descriptor.archive.size, 312);
    EXPECT_EQ(descriptor.dbApi, 1);
    const QStringList files = sorted(listed(descriptor));
    // The first of two equal files met names the content; the walk is unsorted.
    ASSERT_EQ(files.size(), 2) << files.join(u'\n').toStdString();
    EXPECT_TRUE(files.first() == row(QStringLiteral("source0/a.yar"), a)
                || files.first() == row(QStringLiteral("source0/same.yar"), a))
        << files.first().toStdString();
    EXPECT_EQ(files.last(), row(QStringLiteral("source0/sub/deeper/b.yar"), b));
    // On disk the files carry their hash as name; the original names stand in the descriptor
    // alone.
    EXPECT_EQ(sorted(QDir(folder).entryList(QDir::Files | QDir::Hidden)),
              sorted({sha256(a), sha256(b), QStringLiteral("packagedescriptor.yml")}));

    EXPECT_EQ(store.getAllIssues(), QVariantMap());
    ASSERT_EQ(store.getSources().size(), 1);
    EXPECT_GE(store.getSources().first().lastUpdate, before);
    // The run's folder went with the run.
    EXPECT_EQ(filestoreEntries(), QStringList());
    // Both go back after a run: the generator is idle and the start time is 0 again, which means
    // no run.
    EXPECT_TRUE(generator->isIdle());
    EXPECT_EQ(generator->startTime(), 0);
}

TEST_F(YaraPackageGeneratorIT, EverySourceUsesUpItsNumberAndDisabledOnesAreSkippedWithTheirTimeKept)
{
    const QByteArray one = rule("One");
    const QByteArray three = rule("Three");
    const QString first = localSource(QStringLiteral("s1"), {{"one.yar", one}});
    const QString second = localSource(QStringLiteral("s2"), {{"two.yar", rule("Two")}});
    const QString third = localSource(QStringLiteral("s3"), {{"three.yar", three}});
    addSource(first, LOCAL);
    // The state differs from the accepted spelling just by its capital letter, which is enough for
    // the source to be skipped.
    addSource(second, LOCAL, QStringLiteral("Enabled"));
    addSource(third, LOCAL);
    const QString disabledArchive = pages.url(QStringLiteral("/disabled.zip"));
    addSource(disabledArchive, HTTP, QStringLiteral("disabled"));
    testsupport::LogCapture log;
    run();

    // Four sources use the numbers 3 to 0, and the two skipped ones leave gaps: the files keep the
    // numbers of their own sources and are not renumbered.
    EXPECT_EQ(sorted(listed(readDescriptor(packageFolder()))),
              sorted({row(prefixOf(first) + QStringLiteral("one.yar"), one),
                      row(prefixOf(third) + QStringLiteral("three.yar"), three)}));
    log.sync();
    // Two sources are skipped for two different reasons, the odd state and the disabled one, and
    // each of these log ids comes once.
    EXPECT_EQ(log.countId(3265), 1);
    EXPECT_EQ(log.countId(3266), 1);
    for (const YaraSource& source : store.getSources()) {
        SCOPED_TRACE(source.source.toStdString());
        // Tests both directions: an enabled source must have got an update time, and a skipped one
        // must still have none.
        EXPECT_EQ(source.lastUpdate > 0, source.state == ENABLED);
    }
}

TEST_F(YaraPackageGeneratorIT, WithoutSourcesTheEmptyPackageIsStillHandedOver)
{
    run();
    // A package without files is still valid: it reaches the pool with a version, which the
    // generator gives it even though there is no content.
    const PackageDescriptor descriptor = readDescriptor(packageFolder());
    EXPECT_TRUE(descriptor.files.isEmpty());
    EXPECT_FALSE(descriptor.packageVersion.isEmpty());
}

// Each source fails alone beside a good one, whose package is still handed over.
TEST_F(YaraPackageGeneratorIT, AFailingSourceKeepsItsIssueAndTheOtherSourcesStillMakeThePackage)
{
    const QByteArray good = rule("Good");
    // This source stays for all cases, so each run has one good source and one failing one.
    addSource(localSource(QStringLiteral("good"), {{"good.yar", good}}), LOCAL);
    const QString missing = sources.filePath(QStringLiteral("missing"));
    const QString plainFile = sources.filePath(QStringLiteral("plain.yar"));
    writeFile(plainFile, good);
    pages.serve(QStringLiteral("/text.zip"), "this is no archive");
    const struct
    {
        const char* name;
        QString source;
        QString type;
        // Empty where the failure is expected in the log alone, with no issue stored for the
        // source.
        QString message;
        quint64 logId;
    } cases[] = {
        {"a missing folder", missing, LOCAL, QStringLiteral("The given local source does not exists."), 3256},
        {"a file instead of a folder", plainFile, LOCAL, QStringLiteral("The given local source is not a folder."),
         3256},
        {"an HTTP 404", pages.url(QStringLiteral("/gone.zip")), HTTP, QStringLiteral("Could not fetch source."), 3256},
        {"a download that is no ZIP", pages.url(QStringLiteral("/text.zip")), HTTP,
         QStringLiteral("The given network source is not a ZIP format archive."), 3268},
        {"an unknown type", QStringLiteral("ftp://127.0.0.1/rules.zip"), QStringLiteral("ftp"), QString(), 3264},
        {"a type in other letter case", sources.filePath(QStringLiteral("good")) + u'/', QStringLiteral("Local"),
         QString(), 3264},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with an empty pool. Otherwise the package of the case before would be
        // found too, and packageFolder() expects exactly one.
        updatetest::clearStores(setup);
        stopPool();
        startPool();
        addSource(c.source, c.type);
        testsupport::LogCapture log;
        run();
        // The good source must not appear here: issues are kept under the text of the source that
        // caused them.
        const QVariantMap expected = c.message.isEmpty()
                                       ? QVariantMap()
                                       : QVariantMap{{c.source, QVariantList{warning(c.message)}}};
        EXPECT_EQ(store.getAllIssues(), expected);
        log.sync();
        EXPECT_EQ(log.countId(c.logId), 1);
        const PackageDescriptor descriptor = readDescriptor(packageFolder());
        // One file, and with the good rule's hash, shows that the failing source added nothing of
        // its own. In the last case its path even leads to the good folder, but its type is not
        // accepted.
        ASSERT_EQ(descriptor.files.size(), 1);
        EXPECT_EQ(descriptor.files.first().hash, sha256(good));
        // Removal goes by the source text. The good source remains for the next case.
        YaraSource record;
        record.source = c.source;
        store.removeSource(record);
    }
}

TEST_F(YaraPackageGeneratorIT, ALocalSourceOutsideTheRulesRootIsRefusedAndNoneWithoutARoot)
{
    const QByteArray inside = rule("Inside");
    const QString kept = localSource(QStringLiteral("kept"), {{"in.yar", inside}});
    const QString elsewhere = data.filePath(QStringLiteral("elsewhere"));
    writeFile(elsewhere + QStringLiteral("/out.yar"), rule("Out"));
    // Climbs out of the root by its path.
    const QString climbing = sources.path() + QStringLiteral("/../") + QFileInfo(data.path()).fileName()
                           + QStringLiteral("/elsewhere");
    // Suppose the root is /tmp/S and the data folder /tmp/D. Then the third path is
    // /tmp/S/../D/elsewhere: it begins with the root's text but leads outside, so comparing the
    // plain beginnings of paths would not be enough.
    addSource(kept, LOCAL);
    addSource(elsewhere, LOCAL);
    addSource(climbing, LOCAL);
    run();
    EXPECT_EQ(listed(readDescriptor(packageFolder())), QStringList{row(prefixOf(kept) + QStringLiteral("in.yar"), inside)});
    const QVariantList outside{warning(QStringLiteral("The given local source is outside the rules root."))};
    EXPECT_EQ(store.getAllIssues(), (QVariantMap{{elsewhere, outside}, {climbing, outside}}));

    // Without a root no local source is taken.
    generator->waitForeverForQuit();
    // The root is changed while the generator's thread is stopped, just as it is set before the
    // first start in SetUp.
    generator->setLocalSourceRoot(QString());
    generator->start();
    updatetest::clearStores(setup);
    stopPool();
    startPool();
    run();
    EXPECT_TRUE(readDescriptor(packageFolder()).files.isEmpty());
    // The source accepted in the first run is now refused as well. The other two carry just the
    // new message, so a run replaces the issues of the run before and does not add to them.
    const QVariantList none{warning(QStringLiteral("Local sources are not allowed: no rules root is configured."))};
    EXPECT_EQ(store.getAllIssues(), (QVariantMap{{kept, none}, {elsewhere, none}, {climbing, none}}));
    EXPECT_EQ(filestoreEntries(), QStringList());
}

TEST_F(YaraPackageGeneratorIT, ALinkInsideTheRootThatLeadsOutIsNotFollowed)
{
    // The two files and the link between them share one content, so the package lists one file.
    // That the inner link was accepted shows in the absence of an issue for it.
    const QByteArray inside = rule("Inside");
    const QString root = localSource(QStringLiteral("linked"), {{"in.yar", inside}, {"sub/near.yar", inside}});
    const QString elsewhere = data.filePath(QStringLiteral("elsewhere"));
    writeFile(elsewhere + QStringLiteral("/secret.yar"), rule("Secret"));
    // One link leads to a file and the other to a folder, since a walk meets the two in different
    // ways.
    ASSERT_TRUE(QFile::link(elsewhere + QStringLiteral("/secret.yar"), root + QStringLiteral("/out.yar")));
    ASSERT_TRUE(QFile::link(elsewhere, root + QStringLiteral("/outdir")));
    // A link that stays inside is followed.
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/in.yar"), root + QStringLiteral("/sub/again.yar")));
    addSource(root, LOCAL);
    run();
    EXPECT_EQ(sorted(listed(readDescriptor(packageFolder()))).size(), 1);
    // The hash consists of digits and the letters a to f, so it sorts before
    // "packagedescriptor.yml" in both lists.
    EXPECT_EQ(QDir(packageFolder()).entryList(QDir::Files), sorted({sha256(inside), QStringLiteral("packagedescriptor.yml")}));
    const QVariantList issues = store.getAllIssues().value(root).toList();
    // value() gives an empty variant when the list is too short, so a missing issue fails the
    // comparison and does not crash. The size check afterwards rules out a third one.
    EXPECT_EQ(sorted({issues.value(0).toMap().value(QStringLiteral("message")).toString(),
                      issues.value(1).toMap().value(QStringLiteral("message")).toString()}),
              sorted({QStringLiteral("Link leads outside the rules root: out.yar"),
                      QStringLiteral("Link leads outside the rules root: outdir")}));
    EXPECT_EQ(issues.size(), 2);
}

TEST_F(YaraPackageGeneratorIT, AnHttpSourceTheOutboundPolicyRefusesIsNeverAsked)
{
    const QString url = archiveSource(QStringLiteral("/rules.zip"), {entry(QStringLiteral("r.yar"), rule("R"))});
    addSource(url, HTTP);
    // The list is emptied after the source was stored, so the refusal happens when the run wants
    // to fetch it.
    outbound.setAllowList(tesk::OutboundUse::Source, {});
    testsupport::LogCapture log;
    run();
    EXPECT_EQ(store.getAllIssues(), (QVariantMap{{url, QVariantList{warning(QStringLiteral("Could not fetch source."))}}}));
    EXPECT_EQ(log.countId(9463), 1);
    // The stored issue reads the same as for a 404. The log id and the count of zero requests tell
    // that the page was not even asked for.
    EXPECT_EQ(pages.requestCount(), 0);
    EXPECT_EQ(filestoreEntries(), QStringList());
}

TEST_F(YaraPackageGeneratorIT, AnArchiveIsExtractedByHashAndEachBadEntryIsOneIssue)
{
    const QByteArray first = rule("First");
    const QByteArray second = rule("Second");
    // An entry for a folder alone. It must give neither a file in the package nor an issue.
    testsupport::ArchiveEntry folderEntry;
    folderEntry.name = QStringLiteral("nested/");
    folderEntry.directory = true;
    const QList<testsupport::ArchiveEntry> entries{
        entry(QStringLiteral("first.yar"), first),
        folderEntry,
        entry(QStringLiteral("nested/second.yar"), second),
        entry(QStringLiteral("nested/again.yar"), first),
        entry(QStringLiteral("broken.yar"), rule("Broken")),
    };
    // The spoilt entry comes last, after the three good files. They must be kept although reading
    // this one fails.
    const QString url = archiveSource(QStringLiteral("/rules.zip"), entries, "broken.yar");
    addSource(url, HTTP);
    testsupport::LogCapture log;
    run();

    EXPECT_EQ(store.getAllIssues(),
              (QVariantMap{{url, QVariantList{warning(QStringLiteral("Error while extracting network source."))}}}));
    log.sync();
    EXPECT_EQ(log.countId(3267), 1);
    const QString folder = packageFolder();
    // An archive's files are listed in the order of its entries, so no sorting is needed below. A
    // local source lists one name for equal contents, while here both names stay.
    const PackageDescriptor descriptor = readDescriptor(folder);
    // Two entries of one content: one file, both listed.
    EXPECT_EQ(listed(descriptor), (QStringList{row(QStringLiteral("source0/first.yar"), first),
                                               row(QStringLiteral("source0/nested/second.yar"), second),
                                               row(QStringLiteral("source0/nested/again.yar"), first)}));
    // Two contents and the descriptor.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 3);
    EXPECT_EQ(filestoreEntries(), QStringList());
}

// Names from a source reach only the descriptor: one that could climb out
// of the folder or add lines to the descriptor is refused as an issue.
TEST_F(YaraPackageGeneratorIT, NamesThatCouldLeaveTheFolderOrSpoilTheDescriptorAreRefused)
{
    const QByteArray kept = rule("Kept");
    // The third name holds a colon, quotes and a hash sign, all of which mean something in YAML.
    // It is harmless as a file name, so it must be kept and come back from the descriptor
    // unchanged.
    const QString url = archiveSource(QStringLiteral("/hostile.zip"),
                                      {entry(QStringLiteral("../x"), rule("Climbing")),
                                       entry(QStringLiteral("line\nfeed: injected.yar"), rule("Injected")),
                                       entry(QStringLiteral("kept: \"quoted\" #.yar"), kept)});
    addSource(url, HTTP);
    const QByteArray local = rule("Local");
    const QString root = localSource(QStringLiteral("local"), {{"bad\nname.yar", rule("BadName")}, {"ok.yar", local}});
    addSource(root, LOCAL);
    run();

    const QVariantMap issues = store.getAllIssues();
    const QVariantMap extraction = warning(QStringLiteral("Error while extracting network source."));
    // Two entries are refused and give two issues of the same text; equal issues are not merged.
    EXPECT_EQ(issues.value(url), QVariant(QVariantList{extraction, extraction}));
    EXPECT_EQ(issues.value(root), QVariant(QVariantList{warning(QStringLiteral("Can not hash local file: bad\nname.yar"))}));
    EXPECT_EQ(issues.size(), 2);
    // "../x" would be "filestore/x" seen from the run's folder and "x" in the data folder seen
    // from the filestore, so both places are checked.
    EXPECT_FALSE(QFileInfo::exists(data.filePath(QStringLiteral("x"))));
    EXPECT_FALSE(QFileInfo::exists(data.filePath(QStringLiteral("filestore/x"))));
    EXPECT_EQ(filestoreEntries(), QStringList());

    const QString folder = packageFolder();
    const QString path = folder + QStringLiteral("/packagedescriptor.yml");
    EXPECT_EQ(sorted(listed(readDescriptor(folder))),
              sorted({row(prefixOf(url) + QStringLiteral("kept: \"quoted\" #.yar"), kept),
                      row(prefixOf(root) + QStringLiteral("ok.yar"), local)}));

    // Exactly the keys of the layout, in its order.
    const YAML::Node document = YAML::LoadFile(QFile::encodeName(path).toStdString());
    // The document is read with yaml-cpp and not with PackageDescriptor so that every key can be
    // listed. A name whose line break got through would show as an additional key such as "feed".
    const auto keys = [](const YAML::Node& map) {
        QStringList names;
        for (const auto& member : map)
            names << QString::fromStdString(member.first.as<std::string>());
        return names;
    };
    EXPECT_EQ(keys(document), (QStringList{"archive", "content_type", "update_method", "db_api", "engine", "files",
                                           "package_version"}));
    EXPECT_EQ(keys(document["archive"]), (QStringList{"hash", "name", "url", "size"}));
    EXPECT_EQ(keys(document["engine"]), (QStringList{"id", "name", "type"}));
    ASSERT_EQ(document["files"].size(), 2u);
    for (const auto& file : document["files"])
        EXPECT_EQ(keys(file), (QStringList{"size", "hash", "name", "url"}));
    QStringList held = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(held.size(), 3) << held.join(u' ').toStdString();
}

// A session of the test's own that holds advisory locks, and triggers that
// make the store's writes wait for them: the run stops where the test must
// act on its folder.
class HeldWrites
{
public:
    // Both locks are taken before the triggers exist, so no write can pass a trigger while its
    // lock is still free.
    HeldWrites(const QVariantMap& setup, const QString& source)
        : setup(setup)
        , db(testsupport::openSqlConnection(setup, QStringLiteral("yara-held-writes")))
    {
        // These locks belong to the session and stay until this same connection releases them,
        // which is why it is kept open as a member.
        exec(QStringLiteral("SELECT pg_advisory_lock(4242), pg_advisory_lock(4243)"));
        // The trigger waits for the lock named by its argument and gives it back at once. So after
        // release() the write goes on, and later writes do not stop any more.
        testsupport::runSql(setup, QStringLiteral(
            "CREATE FUNCTION yara.held_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "PERFORM pg_advisory_lock(TG_ARGV[0]::bigint); PERFORM pg_advisory_unlock(TG_ARGV[0]::bigint); "
            "RETURN NEW; END $$"));
        // The source's update time comes before its files are read; the
        // general issues are stored at the step after.
        testsupport::runSql(setup, QStringLiteral(
            "CREATE TRIGGER held_time BEFORE UPDATE ON yara.source FOR EACH ROW "
            "WHEN (NEW.source = '%1' AND NEW.last_update <> OLD.last_update) "
            "EXECUTE FUNCTION yara.held_write(4243)").arg(source));
        // The general issues are kept in the row whose source is empty. Emptying that row's issues
        // does not match the condition, so just storing an issue is held.
        testsupport::runSql(setup, QStringLiteral(
            "CREATE TRIGGER held_general BEFORE UPDATE ON yara.source FOR EACH ROW "
            "WHEN (NEW.source = '' AND NEW.issues <> '[]') EXECUTE FUNCTION yara.held_write(4242)"));
    }
    // The locks go first: a write still waiting for one holds its table, and dropping the triggers
    // would wait for that write. The function goes last because the triggers depend on it.
    ~HeldWrites()
    {
        exec(QStringLiteral("SELECT pg_advisory_unlock_all()"));
        db.close();
        // Qt wants no copy of the handle left when a connection is removed, so the member is
        // cleared first.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("yara-held-writes"));
        testsupport::runSql(setup, QStringLiteral("DROP TRIGGER held_time ON yara.source; "
                                                  "DROP TRIGGER held_general ON yara.source; "
                                                  "DROP FUNCTION yara.held_write()"));
    }

    // Whether a write waits for the lock within the time.
    bool waiting(int key)
    {
        // Asked over another connection than the one holding the locks. A lock that is requested
        // but not granted is the sign that the run has reached the trigger; exactly one such wait
        // counts.
        return testsupport::spinUntil(
            [&] {
                return testsupport::runSql(setup, QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = "
                                                                 "'advisory' AND NOT granted AND objid = %1")
                                                      .arg(key))
                    == QLatin1String("1");
            },
            30000, 20);
    }
    void release(int key) { exec(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(key)); }

private:
    // Runs on the connection that owns the locks. Another session could not release them.
    void exec(const QString& sql)
    {
        QSqlQuery query(db);
        EXPECT_TRUE(query.exec(sql)) << sql.toStdString();
    }

    // A copy of its own, since the destructor still needs the settings to drop the triggers.
    const QVariantMap setup;
    QSqlDatabase db;
};

// Tests run as root: only a read-only mount stops a copy into the folder.
TEST_F(YaraPackageGeneratorIT, AFileThatCannotBeCopiedStoresAGeneralIssueAndHandsNothingOver)
{
    const QString root = localSource(QStringLiteral("rules"), {{"a.yar", rule("A")}});
    addSource(root, LOCAL);
    HeldWrites held(setup, root);
    // Starts the run without waiting for its end: the run stops at locks that this test holds and
    // has to release.
    generator->generatePackage();

    // The run now waits to store the source's update time. Its folder exists, but no rule has been
    // copied yet, so this is the moment to make the folder read-only.
    ASSERT_TRUE(held.waiting(4243));
    const QStringList made = filestoreEntries();
    ASSERT_EQ(made.size(), 1);
    const QByteArray runFolder = QFile::encodeName(QDir(filestore()).filePath(made.first()));
    // The folder is bound onto itself to become a mount of its own. The read-only flag takes
    // effect in a second call that remounts it, not in the bind itself.
    ASSERT_EQ(::mount(runFolder.constData(), runFolder.constData(), nullptr, MS_BIND, nullptr), 0) << errno;
    // The result is checked after the unmount, so that a failed remount does not leave the mount
    // and the waiting run behind.
    const int remounted =
        ::mount(nullptr, runFolder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
    held.release(4243);
    // The copy has failed once the run wants to store its general issue. It is held there, before
    // it clears its folder away.
    const bool waited = held.waiting(4242);
    // Has to come before the second release: the run removes its folder next, and a folder that is
    // still a mount point cannot be removed.
    EXPECT_EQ(::umount2(runFolder.constData(), 0), 0) << errno;
    ASSERT_EQ(remounted, 0) << errno;
    ASSERT_TRUE(waited);
    held.release(4242);
    ASSERT_TRUE(testsupport::spinUntil([&] { return generator->isIdle(); }, 30000, 10));

    EXPECT_EQ(store.getAllIssues(),
              (QVariantMap{{QStringLiteral("general"),
                            QVariantList{issue(QStringLiteral("error"),
                                               QStringLiteral("Can not copy file: ") + root + QStringLiteral("/a.yar"))}}}));
    // A file that could not be copied stops the whole run, unlike a failing source: no package is
    // handed over, not even an incomplete one.
    EXPECT_TRUE(yaraDatabases().isEmpty());
    EXPECT_EQ(filestoreEntries(), QStringList());
}

TEST_F(YaraPackageGeneratorIT, WithoutItsFolderARunEndsWithAGeneralIssueAndWritesNothing)
{
    addSource(localSource(QStringLiteral("rules"), {{"a.yar", rule("A")}}), LOCAL);
    ASSERT_TRUE(QDir(filestore()).removeRecursively());
    run();
    const QVariantList general = store.getAllIssues().value(QStringLiteral("general")).toList();
    // Just the number and the severity are checked, not the wording of the message.
    ASSERT_EQ(general.size(), 1);
    EXPECT_EQ(general.first().toMap().value(QStringLiteral("severity")), QVariant(QStringLiteral("error")));
    EXPECT_TRUE(yaraDatabases().isEmpty());
    // The run must not create the missing folder on its own.
    EXPECT_FALSE(QFileInfo::exists(filestore()));
}

// A run waits on a held download: requests meanwhile are refused, and the
// information block reports the run, then its end.
TEST_F(YaraPackageGeneratorIT, ARequestWhileARunWaitsIsRefusedAndTheInformationFollowsTheRun)
{
    const QByteArray held = rule("Held");
    const QString url = archiveSource(QStringLiteral("/held.zip"), {entry(QStringLiteral("held.yar"), held)});
    addSource(url, HTTP);
    tesk::workflow::WorkflowContext context;
    context.m_services = &services;
    // Clears the variables before each call, so a value left from an earlier call cannot pass for
    // a new answer.
    const auto information = [&] {
        context.m_variables.clear();
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("YaraStorePackageInfo"), {{"output", "info"}}, context));
        return context.m_variables.value(QStringLiteral("info")).toMap();
    };
    // While idle the block gives an empty text as start time, although the generator itself
    // answers 0.
    EXPECT_EQ(information(), (QVariantMap{{"status", "idle"}, {"start_time", ""}, {"issues", QVariantMap()}}));

    // From here on the server holds requests until open() is called, which keeps the run in its
    // download for as long as the test needs.
    pages.close();
    testsupport::LogCapture log;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // The block succeeds as soon as the run is started; it does not wait for the package.
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("YaraGenerate"), {}, context));
    ASSERT_TRUE(pages.waitForHeldRequest());
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    EXPECT_FALSE(generator->isIdle());
    EXPECT_GE(generator->startTime(), before);
    EXPECT_LE(generator->startTime(), after);
    // The block succeeds for a refused request too. That it started nothing shows in the log and
    // in the single package at the end.
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("YaraGenerate"), {}, context));
    const QVariantMap running = information();
    EXPECT_EQ(running.value(QStringLiteral("status")), QVariant(QStringLiteral("inprogress")));
    // While a run lasts the start time is a number, the generator's own in milliseconds.
    EXPECT_EQ(running.value(QStringLiteral("start_time")), QVariant::fromValue(generator->startTime()));
    log.sync();
    EXPECT_EQ(log.countId(3258), 1);
    EXPECT_EQ(log.countId(3259), 1);

    pages.open();
    ASSERT_TRUE(testsupport::spinUntil([&] { return generator->isIdle(); }, 30000, 10));
    EXPECT_EQ(generator->startTime(), 0);
    EXPECT_EQ(information(), (QVariantMap{{"status", "idle"}, {"start_time", ""}, {"issues", QVariantMap()}}));
    EXPECT_EQ(yaraDatabases().size(), 1);
}

// Readers and a writer on the generator's lock from other threads while a
// run walks folders and unpacks an archive: a step that took its lock twice
// would wait for the writer forever.
TEST_F(YaraPackageGeneratorIT, ARunGoesOnWhileOtherThreadsReadAndAWriterWaitsOnTheLock)
{
    QMap<QString, QByteArray> files;
    // Forty files spread over five folders: 7 goes to "d2/r7.yar". Every rule has its own name, so
    // no two contents are equal and none is dropped.
    for (int i = 0; i < 40; ++i)
        files.insert(QStringLiteral("d%1/r%2.yar").arg(i % 5).arg(i), rule("R" + QByteArray::number(i)));
    addSource(localSource(QStringLiteral("many"), files), LOCAL);
    QList<testsupport::ArchiveEntry> entries;
    for (int i = 0; i < 40; ++i)
        entries.append(entry(QStringLiteral("z%1.yar").arg(i), rule("Z" + QByteArray::number(i))));
    addSource(archiveSource(QStringLiteral("/many.zip"), entries), HTTP);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // A QReadWriteLock lets a waiting writer go before new readers. If a thread already
        // reading asked to read again, it would wait for the writer, and the writer for that first
        // read lock.
        QReadWriteLock& lock = YaraPackageGeneratorTestAccess::lockOf(*generator);
        while (!stop) {
            lock.lockForWrite();
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread requester([&] {
        // Most of these calls meet a run in progress and are refused, but one that finds the
        // generator idle starts another run.
        while (!stop) {
            generator->generatePackage();
            (void)generator->startTime();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The result is kept and checked after the joins: leaving the test while a std::thread is
    // still joinable would end the whole program.
    const bool ended = YaraPackageGeneratorTestAccess::runToEnd(*generator);
    stop = true;
    writer.join();
    requester.join();
    ASSERT_TRUE(ended);
    // Requests that found it idle may have started further runs: let them end.
    ASSERT_TRUE(testsupport::spinUntil([&] { return generator->isIdle(); }, 60000, 10));
    const QList<tesk::update::Package> packages = yaraDatabases();
    // More than one package is allowed, since the requester may have caused further runs. All of
    // them come from the same sources, so the first will do.
    ASSERT_FALSE(packages.isEmpty());
    // Forty files of the folder and forty of the archive, all with different contents.
    EXPECT_EQ(readDescriptor(pool->getDatabasesDir().filePath(packages.first().folder)).files.size(), 80);
}

} // namespace yarapackagegenerator_it

namespace yarapackagegenerator_it {

// One row of the test on the idle state: the packages and issues put into the database, and the
// status and issues the block must then report.
struct InformationCase
{
    const char* name;
    QList<updatetest::Row> packages;
    // Issues stored by source text ("" for the general row).
    QVariantMap stored;
    const char* status;
    QVariantMap issues;
};

// googletest prints the parameter with this; without it a failure would show the raw bytes of the
// struct.
void PrintTo(const InformationCase& c, std::ostream* os)
{
    *os << c.name;
}

using tesk::update::PackageState;

const QVariantList STORED_GENERAL{
    QVariantMap{{"severity", "error"}, {"message", "Can not copy file: /srv/rules/a.yar"}}};
const QVariantList SOURCE_ISSUES{QVariantMap{{"severity", "warning"}, {"message", "Could not fetch source."}}};
// Made by the block when it is asked and not read from the store, which is why no row has it among
// its stored issues.
const QVariantList MISSING_DATABASE{
    QVariantMap{{"severity", "warning"}, {"message", "No Yara database found for Yara engine"}}};

const updatetest::Row YARA_DATABASE{2, "yara_5_linux", "1", "yara_5_linux_1", PackageState::downloaded, 1, "", "Yara", "yara"};
// The package is disabled and still counts: beside no database package it brings the warning.
const updatetest::Row YARA_ENGINE{1, "yaraext_1_linux", "1", "yaraext_1_linux_1", PackageState::disabled, 1, "",
                                  "Yara Extended", "yara"};
// Differs from the row above in its name's letter case. The engine id is the same, yet no warning
// is expected, so the name decides and is compared exactly.
const updatetest::Row LOWER_CASE_ENGINE{1, "yaraext_1_linux", "1", "yaraext_1_linux_1", PackageState::downloaded, 1, "",
                                        "yara extended", "yara"};
// Even a package in production does not matter here if its name is not the YARA engine's.
const updatetest::Row OTHER_ENGINE{1, "sigav_1_linux", "1", "sigav_1_linux_1", PackageState::production, 1, "",
                                   "Signatures", "av"};

const InformationCase InformationCases[] = {
    {"a Yara database package and no issues", {YARA_DATABASE, YARA_ENGINE}, {}, "idle", {}},
    {"a Yara engine package without a database package", {YARA_ENGINE, OTHER_ENGINE}, {}, "error",
     {{"general", MISSING_DATABASE}}},
    {"stored general issues skip the check", {YARA_ENGINE}, {{"", STORED_GENERAL}}, "error",
     {{"general", STORED_GENERAL}}},
    {"an engine package named in lower case", {LOWER_CASE_ENGINE}, {}, "idle", {}},
    {"no YARA package at all", {OTHER_ENGINE}, {}, "idle", {}},
    {"issues of one source", {YARA_DATABASE}, {{"/srv/rules", SOURCE_ISSUES}}, "error",
     {{"/srv/rules", SOURCE_ISSUES}}},
};

// Takes the parameter through WithParamInterface, because TestWithParam would bring in a second
// testing::Test beside the one of the base fixture.
class YaraPackageInformationIT : public YaraPackageGeneratorIT, public testing::WithParamInterface<InformationCase>
{
};

TEST_P(YaraPackageInformationIT, TheIdleStateFollowsTheStoredIssuesAndTheYaraPackagesByName)
{
    const InformationCase& c = GetParam();
    // The package rows are written straight into the database; no run of the generator is needed
    // for this test.
    updatetest::insertRows(setup, updatetest::instanceIdOf(manager), c.packages);
    for (auto stored = c.stored.cbegin(); stored != c.stored.cend(); ++stored) {
        YaraSource source;
        source.source = stored.key();
        source.type = LOCAL;
        // The general row is not added here, and storing issues for the empty source must succeed
        // all the same.
        if (!source.source.isEmpty())
            addSource(source.source, LOCAL);
        ASSERT_TRUE(store.setIssues(source, stored.value().toList()));
    }
    tesk::workflow::WorkflowContext context;
    context.m_services = &services;
    ASSERT_TRUE(coretest::startBlock(QStringLiteral("YaraStorePackageInfo"), {{"output", "info"}}, context));
    // The whole map is compared, so a surplus key or issue fails too. The status is "error" as
    // soon as any issue is reported, even a mere warning.
    EXPECT_EQ(context.m_variables.value(QStringLiteral("info")).toMap(),
              (QVariantMap{{"status", QString::fromLatin1(c.status)}, {"start_time", ""}, {"issues", c.issues}}));
    // Nothing of the block's own reaches the store.
    QVariantMap expectedStored;
    // The empty source comes back from the store under the key "general".
    for (auto stored = c.stored.cbegin(); stored != c.stored.cend(); ++stored)
        expectedStored.insert(stored.key().isEmpty() ? QStringLiteral("general") : stored.key(), stored.value());
    EXPECT_EQ(store.getAllIssues(), expectedStored);
}

INSTANTIATE_TEST_SUITE_P(Rows, YaraPackageInformationIT, testing::ValuesIn(InformationCases),
                         testsupport::rowName<InformationCase>);

TEST_F(YaraPackageGeneratorIT, WithoutItsServicesTheBlocksTakeTheirErrorTransition)
{
    // An empty registry stands in for the fixture's. The generator of the fixture is running, but
    // the blocks must find it through their context and not in another way.
    tesk::ServiceRegistry empty;
    tesk::workflow::WorkflowContext context;
    context.m_services = &empty;
    EXPECT_FALSE(coretest::startBlock(QStringLiteral("YaraGenerate"), {}, context));
    EXPECT_FALSE(coretest::startBlock(QStringLiteral("YaraStorePackageInfo"), {{"output", "info"}}, context));
    // On the error transition the output variable is not set at all, not even to an empty map.
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("info")));
    EXPECT_TRUE(generator->isIdle());
}

} // namespace yarapackagegenerator_it
