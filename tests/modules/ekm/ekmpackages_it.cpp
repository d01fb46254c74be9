// Engine and definition-database packages of the signature engine, made and
// signed by the tests, through the real extension manager and the core's
// engine-kernel client.

#include "common/extension/ekmwire.h"
#include "update/updatepackage.h"

#include "support/ekmtestsupport.h"
#include "support/eventloopwait.h"
#include "support/packagefolder.h"
#include "support/samplefiles.h"
#include "support/updatetestsupport.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <atomic>
#include <thread>

namespace ekmpackagestest {

namespace key = tesk::ekm::key;
namespace ekmstatus = tesk::ekm::status;
using ekmtest::Answer;
using testsupport::ArchiveEntry;

// Names the folder below "engines", the key of the status maps and the
// "engine.sigav_1_linux.config" member of a configuration, so the literals in the tests below have
// to change with it.
const QString engineId = QStringLiteral("sigav_1_linux");
// In milliseconds, as the time-out of the kernel commands. The time-out test passes 1 in its
// place.
constexpr int minute = 60000;
// A second test string the packaged databases detect beside the test file.
const QByteArray secondString = "QUILLON-PACKAGE-SECOND-TEST-STRING";

// Builds one line of a signature file. The bytes go in as hex, so a colon or line break among them
// cannot split the line: name "A" and bytes "QU" give "A:0:*:5155". The closing line break lets
// callers join lines by plain concatenation.
QByteArray bodySignature(const char* name, const QByteArray& bytes)
{
    return QByteArray(name) + ":0:*:" + bytes.toHex() + "\n";
}

// A database that detects the test file and the second string.
QByteArray fullDatabase()
{
    // Two lines make two signatures, the count that the status event is checked for after a load.
    return bodySignature("Package.Eicar", testsupport::eicar()) + bodySignature("Package.Second", secondString);
}

// Takes the name as it stands, so a test can pass "../" parts or an absolute path on to the
// archive.
ArchiveEntry fileEntry(const QString& name, const QByteArray& data)
{
    ArchiveEntry entry;
    entry.name = name;
    entry.data = data;
    return entry;
}

// The content of "engine.json". The kernel takes the kind "signature"; any other kind passed here
// serves to get the package refused, as "yara" is with -404.
QByteArray engineCode(const char* kind = "signature")
{
    return QByteArray("{\"kind\": \"") + kind + "\"}";
}

using Package = updatetest::SignedPackage;

// One entry of a booking, split by events() into its number and its payload. An entry without a
// number reads as 0.
struct Event
{
    int event = 0;
    QVariantMap payload;
};

// Makes packages below the test's own path, installs them through the kernel client and looks at
// the outcome from three sides: the files in the engine folder, the reported status and what a
// scan finds. Installing puts files in place; a load is needed before scans use them.
class EkmPackagesIT : public ekmtest::EkmFixture
{
protected:
    // Holds the built-in "quillon" files as well as what gets installed: "engine/<version>",
    // "db/<version>" and "packages.json".
    QString engineFolder() const
    {
        return QDir(path(QStringLiteral("engines"))).filePath(engineId);
    }

    // Writes and signs a package of the kind ("engine" or "database") whose
    // archive holds the entries; checks it as the core does before it hands
    // it to the kernel, unless told not to.
    Package makePackage(const QString& name, const char* contentType, const QString& version,
                        const QList<ArchiveEntry>& entries, const QByteArray& extraLines = {}, bool check = true)
    {
        // The name becomes the package's folder, so two packages in one test need different names.
        const Package package = updatetest::writeSignaturePackage(path(name), contentType, version, entries, extraLines);
        if (check) {
            // A failed check is recorded but the package is still returned. Passing it shows that
            // a later refusal by the kernel is about the package's contents and not about a badly
            // made archive.
            const tesk::update::UpdatePackage verified(QDir(package.folder), QStringLiteral("packagedescriptor.yml"), false);
            EXPECT_EQ(verified.validateArchive(tesk::update::UpdatePackage::Download, QString()),
                      tesk::update::PackageState::downloaded)
                << name.toStdString();
        }
        return package;
    }

    // The default version has to stay "2", since installDatabase() and loadPackages() name that
    // engine version outright.
    Package enginePackage(const QString& version = QStringLiteral("2"))
    {
        return makePackage(QStringLiteral("engine-") + version, "engine", version,
                           {fileEntry(QStringLiteral("engine.json"), engineCode())});
    }

    // The extra lines end up in the descriptor, not in the archive, so a database can carry a
    // setting such as "ignore-eicar-test" beside its signatures.
    Package databasePackage(const QString& version, const QByteArray& signatures, const QByteArray& extraLines = {})
    {
        return makePackage(QStringLiteral("db-") + version, "database", version,
                           {fileEntry(QStringLiteral("package.ndb"), signatures)}, extraLines);
    }

    // Has two ways of use. Without a result a refusal fails the test and prints the kernel's
    // error; with one the refusal is left to the caller, who reads the error code from the output.
    bool installEngine(const Package& package, QVariantMap* result = nullptr)
    {
        QVariantMap output;
        QString error;
        const bool done = kernel.installEngine(package.descriptor, package.archive, minute, output, error);
        if (result)
            *result = output;
        EXPECT_TRUE(done || result) << error.toStdString();
        return done;
    }

    // Treats a refusal as installEngine() does. The database is installed for engine version 2, so
    // that version has to be the one the test loads; an empty source stands for the package's
    // archive.
    bool installDatabase(const Package& package, QVariantMap* result = nullptr, const QString& source = QString())
    {
        QVariantMap output;
        QString error;
        const bool done = kernel.installDatabase(QStringLiteral("2"), package.descriptor,
                                                 source.isEmpty() ? package.archive : source, minute, output, error);
        if (result)
            *result = output;
        EXPECT_TRUE(done || result) << error.toStdString();
        return done;
    }

    // Version 2 of the engine with the database that detects the second string, loaded.
    void loadPackages(const QString& config = QString())
    {
        // The engine goes in first, then its database, then both are loaded. ASSERT macros return
        // from the function they stand in, which is why this helper returns void.
        ASSERT_TRUE(installEngine(enginePackage()));
        ASSERT_TRUE(installDatabase(databasePackage(QStringLiteral("2026.12.2"), fullDatabase())));
        QVariantMap result;
        ASSERT_TRUE(kernel.loadEngine(engineId, QStringLiteral("2"), minute, result, config));
    }

    // Uploads the bytes anew for each call and scans them by the id the upload returned. The
    // upload has to be done before the request, which knows the file by that id alone.
    Answer scan(const QByteArray& bytes)
    {
        const QString fileId = upload(bytes);
        return ask([&](auto container, QString& error) {
            return kernel.scanFile(container, fileId, engineId, minute, QString(), error);
        });
    }

    // In these tests 1 is a detection, 0 is none and 3 is a file left unscanned. An answer without
    // the key reads as 0 too.
    int scanResult(const QByteArray& bytes) { return scan(bytes).result.value(key::scanResult()).toInt(); }

    // The answer is keyed by engine id. An engine missing from it gives an empty map, so comparing
    // two calls also notices an engine that has gone.
    QVariantMap status()
    {
        QVariantMap status;
        EXPECT_TRUE(kernel.fetchEngineStatus(engineId, status));
        return status.value(engineId).toMap();
    }

    // Engine events (1221 and 1222) in the order they came, after those of
    // the booking itself.
    QList<Event> events(const ekmtest::Received& received, qsizetype skip = 0) const
    {
        // The skip is the number of entries already there when the test began to count: with 5
        // booked, the list starts at the sixth entry. It works on one copy of the entries, so
        // those that arrive meanwhile do not shift it.
        QList<Event> list;
        const QList<QVariantMap> maps = received.maps();
        for (qsizetype i = skip; i < maps.size(); ++i)
            list.append({maps[i].value(key::event()).toInt(), maps[i].value(key::payload()).toMap()});
        return list;
    }

    // Every file below the folder, relative to it.
    static QStringList filesBelow(const QString& folder)
    {
        // Hidden files are listed too, so a leftover with a dotted name is noticed. Folders
        // without files do not show up. The sort is needed because a directory iterator promises
        // no order and the tests compare whole lists.
        QStringList files;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(folder).relativeFilePath(it.next());
        files.sort();
        return files;
    }

    // A member, so that it lives as long as the fixture and covers the making as well as the
    // installing of the packages.
    updatetest::ScopedSignerCertificate signer;
};

TEST_F(EkmPackagesIT, PackagesInstallTestLoadAndReload)
{
    ekmtest::Received received;
    ASSERT_EQ(bookRaw(tesk::ekm::event::EngineStatusChanged, {}, received), 0);
    ASSERT_TRUE(received.waitFor(5));
    // The booking itself brings entries. Their count is kept so that events() can leave them out
    // and the first one it returns belongs to the load.
    const qsizetype booked = received.maps().size();
    const QString builtInVersion = status().value(ekmstatus::engineVersion()).toString();
    // The built-in set does not know the second string. Any later hit on it therefore proves that
    // the packaged database is in use.
    EXPECT_EQ(scanResult(secondString), 0);

    const Package engine = enginePackage();
    ASSERT_TRUE(installEngine(engine));
    // Again before a load: kept as it is.
    ASSERT_TRUE(installEngine(engine));
    ASSERT_TRUE(installDatabase(databasePackage(QStringLiteral("2026.12.2"), fullDatabase())));
    // The packages held just "engine.json" and "package.ndb"; "database.json" and "packages.json"
    // are written by the installation. The built-in files stay beside them.
    EXPECT_EQ(filesBelow(engineFolder()),
              (QStringList{"db/2026.12.2/database.json", "db/2026.12.2/package.ndb", "engine/2/engine.json",
                           "packages.json", "quillon.hsb", "quillon.ndb"}));
    // Installed is not running.
    EXPECT_EQ(scanResult(secondString), 0);

    QVariantMap tested;
    QString error;
    // Runs on the installed version before anything is loaded, and hands out the schema and the
    // configuration as JSON texts.
    ASSERT_TRUE(kernel.testEngine(engineId, QStringLiteral("2"), minute, tested, error)) << error.toStdString();
    const QVariantMap schema = ekmtest::parseObject(tested.value(key::schema()).toString());
    EXPECT_EQ(schema.value("product").toMap(),
              (QVariantMap{{"id", "sigav_linux"}, {"display_name", "Signature Engine"}}));
    EXPECT_EQ(schema.value("version").toInt(), 1);
    QStringList fields;
    for (const QVariant& field : schema.value("schema").toList())
        fields << field.toMap().value("id").toString();
    EXPECT_EQ(fields, (QStringList{"max_file_size", "heuristic_alerts"}));
    EXPECT_TRUE(ekmtest::parseObject(tested.value(key::config()).toString()).contains("config"));

    QVariantMap loaded;
    ASSERT_TRUE(kernel.loadEngine(engineId, QStringLiteral("2"), minute, loaded));
    EXPECT_EQ(loaded.value(key::schema()), tested.value(key::schema()));
    // The event may arrive after the command has answered, so it has to be waited for before
    // first() is called on the list.
    ASSERT_TRUE(received.waitFor(booked + 1));
    const Event update = events(received, booked).first();
    EXPECT_EQ(update.event, tesk::ekm::event::EngineStatusChanged);
    EXPECT_EQ(update.payload.value(key::operation()), ekmstatus::update());
    // The payload holds the operation next to a status map that lies under the engine's own id.
    const QVariantMap reported = update.payload.value(engineId).toMap();
    EXPECT_EQ(reported.value(ekmstatus::engineVersion()), "2");
    EXPECT_EQ(reported.value(ekmstatus::databaseVersion()), "2026.12.2");
    EXPECT_EQ(reported.value(ekmstatus::signCount()), "2");
    // A missing or unreadable time converts to 0, so this checks both that the time is there and
    // that it is set.
    EXPECT_GT(reported.value(ekmstatus::definitionTime()).toULongLong(), 0u);

    const Answer second = scan(secondString);
    EXPECT_EQ(second.result.value(key::scanResult()), 1);
    EXPECT_EQ(second.result.value(key::description()), "Package.Second");
    EXPECT_EQ(second.result.value(key::engineProperties()).toMap().value(key::version()), "2");
    EXPECT_EQ(scanResult(testsupport::eicar()), 1);

    // The running versions again, as a changed configuration asks.
    QVariantMap reloaded;
    // Names no version, and the event that follows has to report version 2 again.
    ASSERT_TRUE(kernel.reloadEngine(engineId, QString(), false, minute, reloaded));
    ASSERT_TRUE(received.waitFor(booked + 2));
    EXPECT_EQ(events(received, booked).last().payload.value(engineId).toMap().value(ekmstatus::engineVersion()), "2");
    EXPECT_EQ(scanResult(secondString), 1);

    // A new set-up runs the built-in set again; the installed versions stay.
    setUpModule();
    EXPECT_EQ(status().value(ekmstatus::engineVersion()), builtInVersion);
    EXPECT_EQ(scanResult(secondString), 0);
    // Loads without another installation, which works only if the set-up left the package folders
    // in place.
    ASSERT_TRUE(kernel.loadEngine(engineId, QStringLiteral("2"), minute, loaded));
    EXPECT_EQ(status().value(ekmstatus::engineVersion()), "2");
    EXPECT_EQ(scanResult(secondString), 1);
}

TEST_F(EkmPackagesIT, DatabaseFolderOfTheFileMethodInstalls)
{
    ASSERT_TRUE(installEngine(enginePackage()));
    // The files lie under their hashes, their names under "database_dir".
    const QByteArray signatures = fullDatabase();
    const QString folder = path(QStringLiteral("db-folder"));
    ASSERT_TRUE(QDir().mkpath(folder));
    updatetest::writeFile(QDir(folder).filePath(updatetest::sha256Hex(signatures)), signatures);
    // The archive entry is a placeholder: no "package.zip" lies in the folder and its hash is 64
    // times "a". The installation has to go by the list under "files", whose hash and size are the
    // real ones of the signatures.
    const QByteArray document = "---\narchive:\n  hash: '" + QByteArray(64, 'a')
                              + "'\n  name: package.zip\n  size: 1\n  url: package.zip\ncontent_type: database\n"
                                "update_method: file\ndb_api: 1\npackage_version: '7'\nengine:\n"
                                "  name: Signature Engine\n  id: sigav_1_linux\n  type: av\ndatabase_dir: defs\n"
                                "files:\n  - name: 'defs/main.ndb'\n    hash: '"
                              + updatetest::sha256Hex(signatures).toLatin1() + "'\n    size: "
                              + QByteArray::number(signatures.size()) + "\n    url: files/main.ndb\n...\n";
    const QString descriptor = QDir(folder).filePath(QStringLiteral("packagedescriptor.yml"));
    updatetest::writeFile(descriptor, updatetest::signedDescriptor(document));
    QVariantMap output;
    QString error;
    // The source is the folder with the hashed files here, where the other tests hand over an
    // archive.
    ASSERT_TRUE(kernel.installDatabase(QStringLiteral("2"), descriptor, folder, minute, output, error))
        << error.toStdString();
    // "database_dir" is cut from the listed name: "defs/main.ndb" with "defs" becomes "main.ndb"
    // below "db/7".
    EXPECT_TRUE(QFile::exists(QDir(engineFolder()).filePath(QStringLiteral("db/7/main.ndb"))));
    QVariantMap loaded;
    ASSERT_TRUE(kernel.loadEngine(engineId, QStringLiteral("2"), minute, loaded));
    EXPECT_EQ(status().value(ekmstatus::databaseVersion()), "7");
    EXPECT_EQ(scanResult(secondString), 1);
}

TEST_F(EkmPackagesIT, RefusedPackagesLeaveTheRunningEngineAlone)
{
    struct Case
    {
        const char* name;
        const char* contentType;
        QList<ArchiveEntry> entries;
        int errorRc;
        QString error;
    };
    // The first case has two good lines before the bad one, so a single malformed line refuses the
    // whole database. Damaged databases answer -305, an unsupported kind -404 and an engine
    // package without a usable "engine.json" -405.
    const QList<Case> cases{
        {"a malformed signature line", "database",
         {fileEntry("package.ndb", fullDatabase() + "this line is no signature\n")}, -305, "database is damaged"},
        {"no signature file", "database", {fileEntry("readme.txt", "nothing")}, -305, "database is damaged"},
        {"engine code of another kind", "engine", {fileEntry("engine.json", engineCode("yara"))}, -404,
         "engine is not supported by this kernel"},
        {"no engine.json", "engine", {fileEntry("engine.txt", engineCode())}, -405,
         "The engine package holds no \"engine.json\""},
        {"engine.json no object", "engine", {fileEntry("engine.json", "[1]")}, -405,
         "The engine package's \"engine.json\" is no JSON object"},
    };
    const QVariantMap before = status();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A version of its own for each case, so the folder checks below cannot meet what another
        // case left.
        const QString version = QString::number(++n);
        const Package package = makePackage(QStringLiteral("refused-%1").arg(n), c.contentType, version, c.entries);
        QVariantMap output;
        QString error;
        const bool done = QByteArray(c.contentType) == "engine"
                            ? kernel.installEngine(package.descriptor, package.archive, minute, output, error)
                            : kernel.installDatabase(QStringLiteral("2"), package.descriptor, package.archive, minute,
                                                     output, error);
        EXPECT_FALSE(done);
        EXPECT_EQ(output.value(key::errorRc()).toInt(), c.errorRc);
        EXPECT_EQ(error, c.error);
        // Both places are checked whatever the kind, so a package unpacked under the wrong one is
        // noticed as well.
        EXPECT_FALSE(QFileInfo::exists(QDir(engineFolder()).filePath(QStringLiteral("engine/") + version)));
        EXPECT_FALSE(QFileInfo::exists(QDir(engineFolder()).filePath(QStringLiteral("db/") + version)));
        EXPECT_EQ(status(), before);
        EXPECT_EQ(scanResult(testsupport::eicar()), 1);
    }

    // An archive that is none.
    const Package damaged = enginePackage(QStringLiteral("9"));
    // Overwritten after the package was made and checked. The text starts with the four bytes of a
    // zip entry header, so it looks like an archive at its beginning and fails further in.
    updatetest::writeFile(damaged.archive, "PK\x03\x04 no zip at all");
    QVariantMap output;
    QString error;
    EXPECT_FALSE(kernel.installEngine(damaged.descriptor, damaged.archive, minute, output, error));
    EXPECT_EQ(output.value(key::errorRc()).toInt(), -405);
}

TEST_F(EkmPackagesIT, TestFailsForADatabaseThatMissesTheTestFileUnlessItWaivesTheTest)
{
    struct Case
    {
        const char* name;
        QByteArray extraLines;
        bool passes;
    };
    // The databases detect just the second string, so the engine's test on the test file must fail
    // unless waived. The last case shows that the waiver needs the value "yes" and not merely the
    // line.
    const QList<Case> cases{
        {"test asked", {}, false},
        {"test waived", "ignore-eicar-test: yes\n", true},
        {"waiver other than yes", "ignore-eicar-test: no\n", false},
    };
    ASSERT_TRUE(installEngine(enginePackage()));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives versions 3.1, 3.2 and 3.3 for the same engine. testEngine() names no database
        // version, and its outcome follows the database installed last.
        const Package database = databasePackage(QStringLiteral("3.%1").arg(++n),
                                                 bodySignature("Package.Second", secondString), c.extraLines);
        ASSERT_TRUE(installDatabase(database));
        QVariantMap output;
        QString error;
        EXPECT_EQ(kernel.testEngine(engineId, QStringLiteral("2"), minute, output, error), c.passes);
        EXPECT_EQ(error, c.passes ? QString() : QStringLiteral("test file was not detected"));
    }
    // A version that is not installed fails as well.
    QVariantMap output;
    QString error;
    EXPECT_FALSE(kernel.testEngine(engineId, QStringLiteral("5"), minute, output, error));
}

TEST_F(EkmPackagesIT, LoadWithoutItsDatabaseKeepsTheOldEngineAndReportsOneFailedRestart)
{
    ASSERT_TRUE(installEngine(enginePackage()));
    ASSERT_TRUE(installDatabase(databasePackage(QStringLiteral("4"), fullDatabase())));
    // Deleted on disk and not by a kernel command, so the load still finds the engine version but
    // no database for it.
    ASSERT_TRUE(QDir(QDir(engineFolder()).filePath(QStringLiteral("db/4"))).removeRecursively());
    const QVariantMap before = status();
    ekmtest::Received received;
    ASSERT_EQ(bookRaw(tesk::ekm::event::EngineRestartFailed, {}, received), 0);
    // Both bookings feed the same receiver, which is what makes the order of the two kinds of
    // event comparable.
    ASSERT_EQ(bookRaw(tesk::ekm::event::EngineStatusChanged, {}, received), 0);
    ASSERT_TRUE(received.waitFor(5));
    const qsizetype booked = received.maps().size();

    QVariantMap output;
    EXPECT_FALSE(kernel.loadEngine(engineId, QStringLiteral("2"), minute, output));
    EXPECT_EQ(output.value(key::errorRc()).toInt(), -1);
    EXPECT_EQ(status(), before);
    EXPECT_EQ(scanResult(testsupport::eicar()), 1);
    // A reload of what runs comes after it: every earlier event has come by then.
    ASSERT_TRUE(kernel.reloadEngine(engineId, QString(), false, minute, output));
    ASSERT_TRUE(received.waitFor(booked + 2));
    const QList<Event> came = events(received, booked);
    // Exactly two: the failed load reported one failed restart and no status change, and the
    // reload added the other. Fatal on a mismatch because the entries are read by index next.
    ASSERT_EQ(came.size(), 2);
    EXPECT_EQ(came[0].event, tesk::ekm::event::EngineRestartFailed);
    EXPECT_EQ(came[0].payload, (QVariantMap{{key::engineId(), engineId}}));
    EXPECT_EQ(came[1].event, tesk::ekm::event::EngineStatusChanged);
}

TEST_F(EkmPackagesIT, RemovingTheRunningVersionDropsItsFoldersAndReportsTheEngineGone)
{
    loadPackages();
    ekmtest::Received received;
    ASSERT_EQ(bookRaw(tesk::ekm::event::EngineStatusChanged, {}, received), 0);
    ASSERT_TRUE(received.waitFor(5));
    const qsizetype booked = received.maps().size();

    QString error;
    ASSERT_TRUE(kernel.removeEngine(engineId, QStringLiteral("2"), minute, QStringLiteral("production"), error))
        << error.toStdString();
    // Engine, database and "packages.json" are gone, while the built-in files stay.
    EXPECT_EQ(filesBelow(engineFolder()), (QStringList{"quillon.hsb", "quillon.ndb"}));
    // The load's own status event may still come after the booking's: the removal is the one that names it.
    QVariantMap removal;
    // Goes through all entries since the booking on each call and keeps a removal once it has
    // come. The map stays empty until then, which doubles as the sign to go on waiting.
    const auto removed = [&] {
        for (const Event& event : events(received, booked)) {
            if (event.payload.value(key::operation()) == ekmstatus::remove())
                removal = event.payload;
        }
        return !removal.isEmpty();
    };
    ASSERT_TRUE(testsupport::spinUntil(removed, 10000));
    // Compared whole: a removal names the engine by id and carries no status map, unlike an
    // update.
    EXPECT_EQ(removal, (QVariantMap{{key::operation(), ekmstatus::remove()}, {key::engineId(), engineId}}));
    QVariantMap engines;
    ASSERT_TRUE(kernel.fetchEngineStatus(QString(), engines));
    EXPECT_FALSE(engines.contains(engineId));
    // The callbacks do nothing, since the test looks at the return value and the error text of the
    // refused scan.
    auto container = tesk::core::EngineResultContainer::createContainer([](const QVariantMap&) {},
                                                                        [](const QString&, const QString&) {}, 1);
    EXPECT_FALSE(kernel.scanFile(container, upload(testsupport::eicar()), engineId, minute, QString(), error));
    EXPECT_EQ(error, "Cannot find engine \"sigav_1_linux\"");
}

TEST_F(EkmPackagesIT, ConfiguredFileSizeLimitAnswersALargerFileNotScannedUntilAReloadRaisesIt)
{
    const auto config = [](int mib) {
        return QStringLiteral("{\"schema-version\":1,\"config-serial\":1,\"config\":{\"engine.sigav_1_linux.config\":"
                              "{\"values\":{\"max_file_size\":%1,\"heuristic_alerts\":false}}}}")
            .arg(mib);
    };
    // The limit counts in MiB. With 1 the padded file below is too large, with 4 it fits.
    loadPackages(config(1));
    QByteArray padded = testsupport::eicar();
    // Adds 2097152 bytes behind the test file, which puts it above 1 MiB and well below 4 MiB. The
    // test file stays at the front, so it can be detected once the limit allows the scan.
    padded.append(QByteArray(2 << 20, 'x'));
    const Answer limited = scan(padded);
    EXPECT_EQ(limited.result.value(key::scanResult()), 3);
    EXPECT_TRUE(limited.result.value(key::description()).toString().contains("\"max_file_size\""))
        << limited.result.value(key::description()).toString().toStdString();
    EXPECT_EQ(scanResult(testsupport::eicar()), 1);

    QVariantMap reloaded;
    ASSERT_TRUE(kernel.reloadEngine(engineId, QString(), false, minute, reloaded, config(4)));
    // Compared as parsed objects, so spacing and the order of members do not matter.
    EXPECT_EQ(ekmtest::parseObject(reloaded.value(key::config()).toString()),
              ekmtest::parseObject(config(4)));
    EXPECT_EQ(scanResult(padded), 1);

    // A configuration the engine cannot take changes nothing.
    EXPECT_FALSE(kernel.reloadEngine(engineId, QString(), false, minute, reloaded, config(0)));
    // Still detected, so the limit of 4 from the last accepted reload is in force.
    EXPECT_EQ(scanResult(padded), 1);
}

TEST_F(EkmPackagesIT, ConfigurationsTheEngineTakesOrRefuses)
{
    // Both texts are filled in by one arg() call, which replaces the markers in a single pass and
    // leaves a percent sign within the values alone.
    const auto document = [](const char* member, const char* values) {
        return QStringLiteral("{\"schema-version\":1,\"config-serial\":1,\"config\":{\"%1\":{\"values\":%2}}}")
            .arg(QLatin1String(member), QLatin1String(values));
    };
    struct Case
    {
        const char* name;
        QString config;
        bool taken;
    };
    // The sizes 0 and 4001 lie just outside the accepted range, and 4000 is its upper end. A wrong
    // type, an unknown setting or a foreign member refuses the configuration as a whole.
    const QList<Case> cases{
        {"both settings", document("engine.sigav_1_linux.config", "{\"max_file_size\":4000,\"heuristic_alerts\":true}"), true},
        {"under the configuration id", document("engine.sigav_linux.config", "{\"heuristic_alerts\":true}"), true},
        {"no values", document("engine.sigav_1_linux.config", "{}"), true},
        {"size below its minimum", document("engine.sigav_1_linux.config", "{\"max_file_size\":0}"), false},
        {"size above its maximum", document("engine.sigav_1_linux.config", "{\"max_file_size\":4001}"), false},
        {"size not whole", document("engine.sigav_1_linux.config", "{\"max_file_size\":1.5}"), false},
        {"size a text", document("engine.sigav_1_linux.config", "{\"max_file_size\":\"8\"}"), false},
        {"alerts a text", document("engine.sigav_1_linux.config", "{\"heuristic_alerts\":\"yes\"}"), false},
        {"a setting it has not", document("engine.sigav_1_linux.config", "{\"max_files\":3}"), false},
        {"another engine's member", document("engine.other_1_linux.config", "{}"), false},
        {"no document", QStringLiteral("max_file_size=8"), false},
    };
    ASSERT_TRUE(installEngine(enginePackage()));
    ASSERT_TRUE(installDatabase(databasePackage(QStringLiteral("5"), fullDatabase())));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap output;
        QString error;
        // Tests instead of loading, so no case changes the running engine. The database detects
        // the test file, which leaves the configuration as the one thing that decides.
        EXPECT_EQ(kernel.testEngine(engineId, QStringLiteral("2"), minute, output, error, c.config), c.taken)
            << error.toStdString();
        if (c.taken) {
            // The answer uses the engine id's member even where the configuration came under
            // "engine.sigav_linux.config". The expected side takes the single member it has,
            // whatever its name. Values come back as given: "{}" stays empty and is not filled
            // with defaults.
            EXPECT_EQ(ekmtest::parseObject(output.value(key::config()).toString())
                          .value("config").toMap().value("engine.sigav_1_linux.config").toMap().value("values"),
                      ekmtest::parseObject(c.config).value("config").toMap().first().toMap().value("values"));
        } else {
            EXPECT_TRUE(error.startsWith("Cannot use the configuration of engine \"sigav_1_linux\": "))
                << error.toStdString();
        }
    }
}

TEST_F(EkmPackagesIT, EntryNamesThatLeaveTheirFolderWriteNothingOutsideTheEngineFolder)
{
    ASSERT_TRUE(installEngine(enginePackage()));
    const QString absolute = path(QStringLiteral("absolute.ndb"));
    // Three names lead out of the folder and one does not. The check is switched off for this
    // package, so the names reach the kernel's own unpacking.
    const Package database =
        makePackage(QStringLiteral("escaping"), "database", QStringLiteral("6"),
                    {fileEntry(QStringLiteral("../escaped.ndb"), fullDatabase()), fileEntry(absolute, fullDatabase()),
                     fileEntry(QStringLiteral("../../../escaped.ndb"), fullDatabase()),
                     fileEntry(QStringLiteral("kept.ndb"), bodySignature("Package.Second", secondString))},
                    {}, false);
    ASSERT_TRUE(installDatabase(database));
    EXPECT_FALSE(QFileInfo::exists(absolute));
    const QStringList outside = filesBelow(path(QString()));
    for (const QString& file : outside)
        EXPECT_TRUE(file.startsWith("engines/") || file.startsWith("escaping/") || file.startsWith("engine-2/"))
            << file.toStdString();
    // The exact list matters here: seen from "db/6", one step up would be "db/escaped.ndb", which
    // the test on the "engines/" prefix above would let pass.
    EXPECT_EQ(filesBelow(QDir(engineFolder()).filePath(QStringLiteral("db"))),
              (QStringList{"6/database.json", "6/kept.ndb"}));

    // Its sole entry leads outside. With that entry left out no "engine.json" remains, so the
    // answer is the -405 of a package without one.
    const Package engine = makePackage(QStringLiteral("escaping-engine"), "engine", QStringLiteral("8"),
                                       {fileEntry(QStringLiteral("../engine.json"), engineCode())}, {}, false);
    QVariantMap output;
    EXPECT_FALSE(installEngine(engine, &output));
    EXPECT_EQ(output.value(key::errorRc()).toInt(), -405);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("engines/engine.json"))));
}

TEST_F(EkmPackagesIT, CommandPastItsTimeOutAnswersTimedOutAndInstallsNothing)
{
    // 20000 signatures give the installation far more work than fits into the 1 ms it is allowed
    // below.
    QByteArray many;
    for (int i = 0; i < 20000; ++i)
        many += bodySignature(qPrintable(QStringLiteral("Package.Many%1").arg(i)),
                              QByteArray("MANY-") + QByteArray::number(i) + "-SIGNATURE-BODY");
    const Package database = databasePackage(QStringLiteral("10"), many);
    QVariantMap output;
    QString error;
    EXPECT_FALSE(kernel.installDatabase(QStringLiteral("2"), database.descriptor, database.archive, 1, output, error));
    EXPECT_EQ(error, "timed out");
    // Commands run one at a time: the abandoned one has ended once the next answers.
    ASSERT_TRUE(installEngine(enginePackage()));
    EXPECT_FALSE(QFileInfo::exists(QDir(engineFolder()).filePath(QStringLiteral("db/10"))));
    // Looks for hidden entries too, so a half-written folder under another name would also fail
    // the test.
    EXPECT_EQ(QDir(QDir(engineFolder()).filePath(QStringLiteral("db"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
    // The same package goes in with the full minute, so the time-out was the reason for the
    // refusal and the abandoned try left nothing that blocks a second one.
    ASSERT_TRUE(installDatabase(database));
}

TEST_F(EkmPackagesIT, ScansDuringReloadsEachKeepTheEngineTheyStartedOn)
{
    loadPackages();
    std::atomic<bool> reloading{true};
    std::atomic<int> answered{0};
    std::atomic<int> infected{0};
    const QString fileId = upload(testsupport::eicar());
    std::vector<std::thread> scanners;
    for (int t = 0; t < 3; ++t) {
        scanners.emplace_back([&] {
            // Scans go on while the reloads run, up to 200 per thread. At least 5 are made even if
            // the reloads are over before the thread gets going, so the counts cannot end up at
            // zero.
            for (int i = 0; i < 200 && (reloading || i < 5); ++i) {
                const Answer answer = ask([&](auto container, QString& error) {
                    return kernel.scanFile(container, fileId, engineId, minute, QString(), error);
                });
                ++answered;
                if (answer.result.value(key::scanResult()).toInt() == 1)
                    ++infected;
            }
        });
    }
    // Even rounds name version 2 and odd ones name none, three of each. EXPECT rather than ASSERT,
    // because returning here would destroy threads not yet joined, which terminates the program.
    for (int i = 0; i < 6; ++i) {
        QVariantMap output;
        EXPECT_TRUE(kernel.reloadEngine(engineId, i % 2 ? QString() : QStringLiteral("2"), true, minute, output));
    }
    // Has to come before the joins: it lets the scanners stop early, and they use this function's
    // variables by reference until they are joined.
    reloading = false;
    for (std::thread& scanner : scanners)
        scanner.join();
    EXPECT_GT(answered.load(), 0);
    // Equal counts mean that no scan was refused or answered without a detection while an engine
    // was being replaced.
    EXPECT_EQ(infected.load(), answered.load());
}

} // namespace ekmpackagestest
