/*
 * Carries out the commands that install, test, load, reload and remove the scan engines and their
 * databases. invoke() answers refusals and trivial requests itself and books the rest on the pool,
 * where run() works through one command at a time under m_mutex while the caller waits until its
 * deadline. An install unpacks into a hidden folder beside the installed versions, checks the
 * content there and renames it into place. A load builds a fresh engine from the installed folders
 * and swaps it into the slot shared with the scans. Lasting changes go through Commit, which
 * refuses once the caller has been told that time ran out, so an answer of "timed out" means that
 * nothing was changed.
 */
#include "packagestore.h"

#include "archivesupport.h"
#include "bookingpool.h"
#include "cloudprotocol.h"
#include "commandanswer.h"
#include "eventchannel.h"
#include "resourcestore.h"
#include "yaraengine.h"

#include "common/extension/ekmwire.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QSaveFile>

#include <archive_entry.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk::ekm {

namespace {
// Helpers of this file alone: the library is compiled in unity batches.
namespace packagefiles {

constexpr quint64 MiB = quint64(1) << 20;
// A command whose input gives no time-out gets this long.
constexpr quint64 defaultTimeoutMs = quint64(10) * 60 * 1000;
// The pool's own watch only catches work stuck past the command's deadline.
constexpr quint64 watchGraceMs = 2000;
// What one package may unpack at most, and the largest "engine.json".
constexpr quint64 maxPackageBytes = quint64(4) << 30;
// Also bounds what readObject() reads of any record. A longer file is cut there, no longer parses
// and counts as an empty object.
constexpr qint64 maxEngineJson = 64 * 1024;
// The range of the configuration's "max_file_size", in MiB.
constexpr quint64 minFileSizeMiB = 1;
constexpr quint64 maxFileSizeMiB = 4000;
// Only the schema text tells this value. A configuration that leaves the setting out gets the
// module's own maxFileSize through settingsFor(), not this number.
constexpr quint64 defaultFileSizeMiB = 256;

namespace packagelog {
constexpr quint64 PackageFailed = 7120;
constexpr quint64 PackageDone = 7121;
} // namespace packagelog

// The value of "kind" in a signature engine's "engine.json". installEngine() demands it of the
// package and installed() demands it again of the stored record.
const QString signatureKind = QStringLiteral("signature");
// Its presence in a version's folder is what marks that engine version as installed;
// installEngine() then succeeds without looking at the archive.
const QString engineJson = QStringLiteral("engine.json");
// The same mark for a database version. It is written after the trial compile, so a folder that
// holds it has passed.
const QString databaseJson = QStringLiteral("database.json");
// Lies in the engine's own folder, above "engine" and "db", and names the one database version
// that the next load takes.
const QString selectedJson = QStringLiteral("packages.json");
// The leading dot is one that plainVersion() refuses, so no version can share a name with a folder
// still being filled, and directory listings skip it unless they ask for hidden entries.
const QString incomingPrefix = QStringLiteral(".incoming-");
// Used twice: hasSuffix() picks the files at install time and installed() builds its name filters
// from the list, so a suffix added here reaches both.
const QStringList signatureSuffixes{QStringLiteral(".ndb"), QStringLiteral(".hsb")};
// The order matters: the first suffix is the one installDatabase() gives to rule files stored
// under their hash.
const QStringList ruleSuffixes{QStringLiteral(".yar"), QStringLiteral(".yara")};
const QString maxFileSizeKey = QStringLiteral("max_file_size");
const QString heuristicAlertsKey = QStringLiteral("heuristic_alerts");
const QString kindKey = QStringLiteral("kind");
const QString packageVersionKey = QStringLiteral("package_version");
const QString definitionTimeKey = QStringLiteral("definition_time");
const QString ignoreEicarKey = QStringLiteral("ignore_eicar_test");
const QString databaseKey = QStringLiteral("database");

// Texts the core's blocks show as the kernel says them.
const QString engineNotSupported = QStringLiteral("engine is not supported by this kernel");
const QString databaseDamaged = QStringLiteral("database is damaged");
const QString customNotSupported = QStringLiteral("custom engines are not supported by this kernel");
const QString testNotDetected = QStringLiteral("test file was not detected");
const QString noCloudEngine = QStringLiteral("no cloud-lookup engine");
// loadEngine() compares an error's text with this to recognise an abandoned command, so no other
// PackageError may carry it.
const QString timedOut = QStringLiteral("timed out");

// A refusal with its own result code, thrown inside a command.
struct PackageError
{
    qint16 code;
    // Left empty where there is no fixed wording for the failure; run() then answers with the
    // detail instead.
    QString text;
    // Logged beside the text; the answer carries the text alone.
    QString detail;
};

// The test file the engine must detect, put together at run time so that no
// file of the module holds it whole.
QByteArray eicar()
{
    return QByteArray("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-" + "ANTIVIRUS-TEST-FILE!$H+H*";
}

// A version that can name a folder: letters, digits, ".", "_", "+", "-",
// not starting with a dot.
bool plainVersion(const QString& version)
{
    // The first class leaves out the dot, which rules out ".", ".." and the incoming folders.
    // Neither class holds a slash, so a version joined to a folder names a direct child of it. One
    // character plus up to 63 more allows 64; an empty version fails.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_+-][A-Za-z0-9._+-]{0,63}$"));
    return pattern.match(version).hasMatch();
}

// A package name split into its folder part and its last component, the
// only part that is ever written.
struct SplitName
{
    // Empty for a file at the top of the package, whether it was recorded as "engine.json" or as
    // "./engine.json".
    QString folder;
    QString plain;
};

SplitName split(QString name)
{
    // Names written with backslashes are split like the others: "database\a.ndb" gives the folder
    // "database" and the plain name "a.ndb".
    name.replace(u'\\', u'/');
    const qsizetype slash = name.lastIndexOf(u'/');
    // Without a slash lastIndexOf() gives -1, so the folder is empty and mid(0) is the whole name.
    SplitName parts{slash < 0 ? QString() : name.left(slash), name.mid(slash + 1)};
    while (parts.folder.startsWith(QLatin1String("./")))
        parts.folder.remove(0, 2);
    // Comes after the loop because stripping can leave a lone dot: "././a.ndb" has the folder
    // "./.", which the loop turns into "." and this line into nothing.
    if (parts.folder == u'.')
        parts.folder.clear();
    return parts;
}

bool hasSuffix(const QString& plain, const QStringList& suffixes)
{
    for (const QString& suffix : suffixes) {
        // The name must be longer than the suffix, so a file called just ".ndb" is not taken. The
        // comparison minds case: "a.NDB" does not match ".ndb".
        if (plain.size() > suffix.size() && plain.endsWith(suffix))
            return true;
    }
    return false;
}

// What the module reads of a package descriptor: the core has verified it,
// and nothing of it is used as a path before it is reduced.
struct PackageFacts
{
    QString engineId;
    QString name;
    QString type;
    QString packageVersion;
    QString contentType;
    // The package stores its files under their hashes, and the record names are found only through
    // the descriptor's list.
    bool fileMethod = false;
    // The one folder besides the package's top level from which database files are taken. This
    // default holds when the descriptor has no such member; a null member makes it empty and
    // leaves the top level alone.
    QString databaseDir = QStringLiteral("database");
    bool ignoreEicarTest = false;
    // Record name to stored hash.
    QList<std::pair<QString, QString>> files;
};

QString yamlText(const YAML::Node& node)
{
    // A member that is absent or null reads as empty text. One that is a map or a list makes as()
    // throw, which readFacts() reports as a damaged descriptor.
    return node.IsDefined() && !node.IsNull() ? QString::fromStdString(node.as<std::string>()) : QString();
}

// Throws PackageError with the code given for a descriptor that cannot be read.
PackageFacts readFacts(const QString& path, qint16 damaged)
{
    // The code passed in also decides the wording: with DatabaseDamaged the caller hears the fixed
    // "database is damaged" text, with any other code the text stays empty and the detail is
    // answered.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw PackageError{damaged, damaged == rc::DatabaseDamaged ? databaseDamaged : QString(),
                           QStringLiteral("Could not read package descriptor \"%1\": %2").arg(path, file.errorString())};
    // At most 4 MiB are read, which bounds the memory that parsing can take whatever size the file
    // has.
    const QByteArray text = file.read(4 * qint64(MiB));
    try {
        // The data document is the stream's first; its signature follows.
        const YAML::Node root = YAML::Load(text.toStdString());
        PackageFacts facts;
        facts.engineId = yamlText(root["engine"]["id"]);
        facts.name = yamlText(root["engine"]["name"]);
        facts.type = yamlText(root["engine"]["type"]);
        facts.packageVersion = yamlText(root["package_version"]);
        facts.contentType = yamlText(root["content_type"]);
        facts.fileMethod = yamlText(root["update_method"]) == QLatin1String("file");
        if (root["database_dir"].IsDefined())
            facts.databaseDir = yamlText(root["database_dir"]);
        // Compared as text, so only the word "yes" counts; "true" leaves the test with the EICAR
        // file switched on.
        facts.ignoreEicarTest = yamlText(root["ignore-eicar-test"]) == QLatin1String("yes");
        const YAML::Node files = root["files"];
        // A "files" member that is no sequence leaves the list empty. unpack() then finds nothing
        // in a package folder or a file-method archive, while an ordinary archive is read without
        // the list.
        for (std::size_t i = 0; files.IsSequence() && i < files.size(); ++i)
            facts.files.append({yamlText(files[i]["name"]), yamlText(files[i]["hash"])});
        return facts;
    } catch (const YAML::Exception& e) {
        throw PackageError{damaged, damaged == rc::DatabaseDamaged ? databaseDamaged : QString(),
                           QStringLiteral("Could not read package descriptor \"%1\": %2")
                               .arg(path, QString::fromStdString(e.msg))};
    }
}

// Writes the whole text to the path, or nothing: 0600.
void writeWhole(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    // The permissions are set before the first byte is written, so the content never lies on disk
    // under wider ones. QSaveFile writes to a temporary file and renames it in commit(); when an
    // earlier link of this chain fails, that file is dropped and an older file at the path stays
    // as it was.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
        || file.write(bytes) != bytes.size() || !file.commit())
        throw StoreError{QStringLiteral("Could not write file \"%1\": %2").arg(path, file.errorString())};
}

QJsonObject readObject(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StoreError{QStringLiteral("Could not read file \"%1\": %2").arg(path, file.errorString())};
    // Text that is no JSON object gives an empty object rather than an error. Callers notice it by
    // the missing values, as when an empty version fails plainVersion().
    return QJsonDocument::fromJson(file.read(maxEngineJson)).object();
}

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A new folder of our own beside the installed versions, removed again
// unless it was taken into place.
class IncomingFolder
{
public:
    // The folder is made inside the parent that will hold the finished version, because a rename
    // only works within one file system.
    explicit IncomingFolder(const QString& parent)
    {
        if (!createPrivateFolder(parent))
            throw StoreError{QStringLiteral("Could not create folder \"%1\": %2").arg(parent, systemError(errno))};
        m_path = QDir(parent).filePath(
            incomingPrefix + QString::number(QRandomGenerator::global()->generate64(), 16));
        // mkdir() fails on a name that exists, so the folder is new and holds only what this
        // command puts there. Mode 0700 keeps other users out while it is filled.
        if (::mkdir(QFile::encodeName(m_path).constData(), 0700) != 0)
            throw StoreError{QStringLiteral("Could not create folder \"%1\": %2").arg(m_path, systemError(errno))};
    }
    // Runs on every way out of an install, thrown errors included, and takes half-written files
    // with it. An empty path means that the folder was moved into place.
    ~IncomingFolder()
    {
        if (!m_path.isEmpty())
            QDir(m_path).removeRecursively();
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // fills it.
    IncomingFolder(const IncomingFolder&) = delete;
    IncomingFolder& operator=(const IncomingFolder&) = delete;

    const QString& path() const { return m_path; }
    QString filePath(const QString& name) const { return QDir(m_path).filePath(name); }
    // Renames it to the path unless that exists; it is then no longer ours.
    void takeInto(const QString& target)
    {
        if (::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(target).constData()) != 0
            && !QFileInfo::exists(target))
            throw StoreError{QStringLiteral("Could not move folder \"%1\" to \"%2\": %3")
                                 .arg(m_path, target, systemError(errno))};
        // When the target was there already the rename has failed and our folder is still here.
        // The path is then kept, so that the destructor removes it.
        if (!QFileInfo::exists(m_path))
            m_path.clear();
    }

private:
    QString m_path;
};

// Copies what the read function gives into a new file of the folder, named
// by the plain name alone; false for a name that is there already.
template<typename Read>
bool copyInto(const IncomingFolder& folder, const QString& plain, quint64& budget, Read&& read)
{
    const QByteArray path = QFile::encodeName(folder.filePath(plain));
    // O_EXCL makes the call fail on any existing entry, a symbolic link included, so nothing is
    // overwritten or written through a link. The caller learns of such a name by the result false.
    const int out = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        if (errno == EEXIST)
            return false;
        throw StoreError{QStringLiteral("Could not create file \"%1\": %2").arg(folder.filePath(plain), systemError(errno))};
    }
    const Descriptor closing(out);
    std::vector<char> block(size_t(1) << 16);
    for (;;) {
        // The read function fills the block from its start and returns the byte count, 0 at the
        // end of the file, or a negative value on failure. An expired deadline is passed on as a
        // failure too.
        const la_ssize_t got = read(block);
        if (got == 0)
            return true;
        if (got < 0)
            throw PackageError{rc::Failed, QString(), QStringLiteral("Could not read \"%1\" from the package").arg(plain)};
        // The budget is shared by all files of one package and is checked before the subtraction,
        // since the unsigned value would wrap: with 100 bytes left, a block of 65536 is refused
        // before any of it reaches the disk.
        if (quint64(got) > budget)
            throw PackageError{rc::Failed, QString(),
                               QStringLiteral("The package unpacks to more than %1 bytes").arg(maxPackageBytes)};
        budget -= quint64(got);
        // write() may take fewer bytes than it was given, so the loop goes on from what was done:
        // of 65536 bytes with 40000 written, the next call gets the remaining 25536.
        for (la_ssize_t done = 0; done < got;) {
            const ssize_t wrote = ::write(out, block.data() + done, size_t(got - done));
            if (wrote < 0) {
                if (errno == EINTR)
                    continue;
                throw StoreError{QStringLiteral("Could not write file \"%1\": %2").arg(folder.filePath(plain), systemError(errno))};
            }
            done += wrote;
        }
    }
}

// Unpacks the files of the package (its archive, or its folder) that wanted
// takes, by their record names, into the folder under their plain names, or
// with byHash (file-method packages only) under their hash and suffix, one
// file per content. Returns the names written. Throws PackageError with code
// Failed for a package that cannot be read; the caller gives it its own code.
template<typename Wanted>
QStringList unpack(const QString& source, const PackageFacts& facts, const IncomingFolder& folder, const WorkLimit& limit,
                   Wanted&& wanted, const QString& byHash = QString())
{
    // Maps a stored hash back to its record name, for archives of file-method packages. Where two
    // records share a hash, the later one's name stands for the content.
    QHash<QString, QString> nameOfHash;
    for (const auto& [name, hash] : facts.files)
        nameOfHash.insert(hash, name);
    // May come back empty, which is no error here; both installs refuse an empty result in their
    // own words.
    QStringList written;
    quint64 budget = maxPackageBytes;
    // The common end of both package forms. The wanted test sees the record name with its folder,
    // while only the plain name or the hash goes into the written file's name.
    const auto take = [&](const QString& name, const QString& hash, auto&& read) {
        if (!wanted(split(name)))
            return;
        const bool hashed = facts.fileMethod && !byHash.isEmpty();
        // With the hash "ab12" and the suffix ".yar" the file is written as "ab12.yar"; without
        // byHash the record "database/a.ndb" becomes "a.ndb".
        const QString plain = hashed ? hash + byHash : split(name).plain;
        // Equal hashes mean equal content, so a second record of it is skipped here instead of
        // failing below as a duplicate name.
        if (hashed && written.contains(plain))
            return;
        // The slash test comes first, so a hash from the descriptor that holds one creates no
        // file. Dropping the folders can make two names equal: "a.ndb" and "database/a.ndb" both
        // become "a.ndb", and the package is refused rather than one file silently winning.
        if (plain.contains(u'/') || !copyInto(folder, plain, budget, read))
            throw PackageError{rc::Failed, QString(),
                               QStringLiteral("The package holds two files named \"%1\"").arg(plain)};
        written << plain;
    };

    const QFileInfo info(source);
    if (info.isDir()) {
        // A package folder: its files under their names, or under their
        // hashes in file-method packages.
        for (const auto& [name, hash] : facts.files) {
            // take() asks the same again, but testing here keeps files nobody wants from being
            // opened, so that one that is missing does not fail the install.
            if (!wanted(split(name)))
                continue;
            const QString stored = facts.fileMethod ? hash : name;
            // The path comes from the descriptor and is joined to the package folder, so it must
            // be relative and have no ".." component: "db/../../x" is refused, while "a..b" is an
            // ordinary name. An empty one would name the folder itself.
            if (stored.isEmpty() || stored.split(u'/').contains(QStringLiteral("..")) || QDir::isAbsolutePath(stored))
                throw PackageError{rc::Failed, QString(),
                                   QStringLiteral("The package file \"%1\" lies outside its folder").arg(name)};
            QString error;
            const int fd = openRegularFile(QDir(source).filePath(stored), error);
            if (fd < 0)
                throw PackageError{rc::Failed, QString(), error};
            const Descriptor closing(fd);
            take(name, hash, [&](std::vector<char>& block) -> la_ssize_t {
                // The deadline is looked at before each block. The negative result ends copyInto()
                // with an error, which run() answers as a time-out.
                if (limit.expired())
                    return -1;
                return ::read(fd, block.data(), block.size());
            });
        }
        return written;
    }

    QString error;
    const int fd = openRegularFile(source, error);
    if (fd < 0)
        throw PackageError{rc::Failed, QString(), error};
    const Descriptor closing(fd);
    ArchiveReader reader(fd, &limit, maxPackageBytes);
    if (!reader.open(false, QByteArray()))
        throw PackageError{rc::Failed, QString(),
                           QStringLiteral("Could not read package archive \"%1\": %2").arg(source, reader.errorText())};
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int read = archive_read_next_header(reader.get(), &entry);
        if (read == ARCHIVE_EOF)
            break;
        // libarchive numbers worse results lower. ARCHIVE_WARN still leaves a usable entry, while
        // ARCHIVE_FAILED and ARCHIVE_FATAL lie below it and end the install.
        if (read < ARCHIVE_WARN)
            throw PackageError{rc::Failed, QString(),
                               QStringLiteral("Could not read package archive \"%1\": %2").arg(source, reader.errorText())};
        // Folders, symbolic links and devices are passed over, so nothing but plain content is
        // ever created from an archive.
        if (archive_entry_filetype(entry) != AE_IFREG)
            continue;
        // libarchive gives no UTF-8 name when it cannot convert the stored one; the raw bytes are
        // used then.
        const char* utf8 = archive_entry_pathname_utf8(entry);
        QString name = QString::fromUtf8(utf8 ? utf8 : archive_entry_pathname(entry));
        // File-method archives hold each file under its hash.
        const QString hash = split(name).plain;
        if (facts.fileMethod) {
            // The entry "files/ab12" is looked up as "ab12". An entry whose hash no record lists
            // has no name to judge it by and is dropped.
            name = nameOfHash.value(hash);
            if (name.isEmpty())
                continue;
        }
        take(name, hash, [&](std::vector<char>& block) { return reader.readData(block); });
    }
    return written;
}

// The member of the configuration document that holds the engine's values.
QString configKey(const QString& engineId)
{
    return QStringLiteral("engine.%1.config").arg(engineId);
}

// The engine id without its interface number: "sigav_1_linux" is "sigav_linux".
QString configId(const QString& engineId)
{
    QString id = engineId;
    // An id without digits between underscores comes back unchanged; configOf() then just looks
    // under the same member name twice.
    static const QRegularExpression number(QStringLiteral("_[0-9]+_"));
    return id.replace(number, QStringLiteral("_"));
}

QString schemaText(const QString& engineId)
{
    // The limits are the constants that configOf() checks against, so any whole number this schema
    // allows is also accepted.
    const QJsonObject maxFileSize{{QStringLiteral("id"), maxFileSizeKey},
                                  {QStringLiteral("type"), QStringLiteral("number")},
                                  {QStringLiteral("display_name"), QStringLiteral("Largest file scanned (MiB)")},
                                  {QStringLiteral("min"), qint64(minFileSizeMiB)},
                                  {QStringLiteral("max"), qint64(maxFileSizeMiB)},
                                  {QStringLiteral("default_value"), qint64(defaultFileSizeMiB)}};
    const QJsonObject heuristics{{QStringLiteral("id"), heuristicAlertsKey},
                                 {QStringLiteral("type"), QStringLiteral("bool")},
                                 {QStringLiteral("display_name"), QStringLiteral("Heuristic alerts")},
                                 {QStringLiteral("min"), false},
                                 {QStringLiteral("max"), true},
                                 {QStringLiteral("default_value"), false}};
    // The cloud and YARA engines have no settings a configuration could change.
    const bool cloud = engineId == CloudEngine::engineId();
    const bool yara = engineId == YaraEngine::engineId();
    const QString name = cloud ? QStringLiteral("Cloud Engine")
                       : yara  ? QStringLiteral("YARA Engine")
                               : QStringLiteral("Signature Engine");
    // configOf() refuses settings it does not know, and configAnswer() writes them back by the
    // same keys. A setting added to this schema therefore has to be added to those two as well.
    return compact({{QStringLiteral("product"),
                     QJsonObject{{QStringLiteral("id"), configId(engineId)}, {QStringLiteral("display_name"), name}}},
                    {QStringLiteral("schema"), cloud || yara ? QJsonArray() : QJsonArray{maxFileSize, heuristics}},
                    {QStringLiteral("version"), 1}});
}

// Withdraws what an earlier run left half made in the folder.
void removeIncoming(const QString& folder)
{
    // QDir::Hidden is needed because the names begin with a dot. A folder that does not exist yet
    // gives an empty list.
    const QStringList left =
        QDir(folder).entryList({incomingPrefix + u'*'}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : left)
        QDir(QDir(folder).filePath(name)).removeRecursively();
}

} // namespace packagefiles
} // namespace

// What the caller of one command and its work share.
struct PackageStore::Job
{
    // Guards all members below. Commit also holds it while a step runs, so the caller cannot give
    // up in the middle of one.
    std::mutex mutex;
    std::condition_variable done;
    // Once set, the answer stands: a later delivery does not replace it.
    bool finished = false;
    // This and the next flag exclude each other. Commit sets this one only while the job is not
    // abandoned, and invoke() abandons only a job that has not committed, both under the mutex.
    bool committed = false;
    bool abandoned = false;
    QVariantMap answer;

    // The pool's one answer: the work's, or its own at shutdown. The context
    // is a share of the job, which this frees: the work that held the other
    // shares is gone by now, and the caller may have stopped waiting.
    static void deliver(QVariantMap* answer, void* context)
    {
        // Takes over the shared pointer that invoke() put on the heap. It is declared before the
        // lock, so on return the mutex is released first and only then the job, which may go with
        // this last share.
        const std::unique_ptr<std::shared_ptr<Job>> share(static_cast<std::shared_ptr<Job>*>(context));
        Job* job = share->get();
        std::lock_guard lock(job->mutex);
        if (!job->finished) {
            job->finished = true;
            job->answer = *answer;
        }
        job->done.notify_all();
    }
};

// Lets a command change what lasts only while its caller still waits.
class PackageStore::Commit
{
public:
    Commit(Job& job, const WorkLimit& limit)
        : m_job(job)
        , m_limit(limit)
    {
    }
    // The caller's deadline: work past it is abandoned anyway.
    const WorkLimit& limit() const { return m_limit; }
    // Runs the step unless the caller was told "timed out"; then throws.
    template<typename Step>
    void operator()(Step&& step)
    {
        // Held until the step has ended. A caller whose deadline passes meanwhile blocks on this
        // mutex, then finds the commit made and waits for the true answer.
        std::lock_guard lock(m_job.mutex);
        if (m_job.abandoned)
            throw packagefiles::PackageError{rc::Failed, packagefiles::timedOut, QStringLiteral("The command ran out of time and was abandoned")};
        // Set before the step, so that when the step throws the caller still waits for that
        // failure instead of hearing of a time-out.
        m_job.committed = true;
        step();
    }

private:
    Job& m_job;
    // A copy, because invoke() passes a temporary that is gone once the constructor returns.
    const WorkLimit m_limit;
};

PackageStore::PackageStore(const SignatureSettings& settings, const QStringList& knownEngines, EventChannel& channel,
                           RunningSignatures& running, RunningCloud& cloud, RunningYara& yara,
                           modules::HttpsClient& http, BookingPool& pool)
    : m_settings(settings)
    , m_knownEngines(knownEngines)
    , m_channel(channel)
    , m_running(running)
    , m_cloud(cloud)
    , m_yara(yara)
    , m_http(http)
    , m_pool(pool)
{
    // With an empty root the folders below would be relative to the process's working directory,
    // so nothing is searched. The four folders are those in which the two installs create incoming
    // folders. This must not run beside a command, whose folder it would remove.
    if (!m_settings.engineRootPath.isEmpty()) {
        packagefiles::removeIncoming(enginesFolder());
        packagefiles::removeIncoming(databasesFolder());
        packagefiles::removeIncoming(enginesFolder(CloudEngine::engineId()));
        packagefiles::removeIncoming(databasesFolder(YaraEngine::engineId()));
    }
}

bool PackageStore::isPackageCommand(int id)
{
    // Tests two closed ranges of command numbers, so it depends on their order: an id that lies
    // between two ends counts as a package command.
    return (id >= mid::InstallEngine && id <= mid::RemoveEngine)
        || (id >= mid::ScanReference && id <= mid::HandleEngineAssets);
}

QString PackageStore::engineFolder(const QString& engineId) const
{
    // The layout is <root>/<engine id>/engine/<version>/engine.json, <root>/<engine
    // id>/db/<version>/database.json and <root>/<engine id>/packages.json. The id becomes a path
    // component as it stands, so the commands compare it with the ids of known engines before they
    // come here.
    return QDir(m_settings.engineRootPath).filePath(engineId);
}

QString PackageStore::enginesFolder(const QString& engineId) const
{
    return QDir(engineFolder(engineId)).filePath(QStringLiteral("engine"));
}

QString PackageStore::databasesFolder(const QString& engineId) const
{
    return QDir(engineFolder(engineId)).filePath(QStringLiteral("db"));
}

QVariantMap PackageStore::invoke(int id, const QVariantMap& input)
{
    using namespace packagefiles;
    const QString engineId = input.value(key::engineId()).toString();
    // The commands answered in this switch need neither the pool nor the lock, so they return at
    // once even while a long install runs.
    switch (id) {
    case mid::InstallCustom:
        return commandFailure(rc::Unsupported, customNotSupported);
    case mid::UpdateEngine:
        return commandFailure(rc::Unsupported, noCloudEngine);
    case mid::ScanReference:
    case mid::CheckEngineDependency:
    case mid::HandleEngineAssets:
        // This list is the one given to the constructor, so it may hold engines that no package
        // command can install or load.
        if (!m_knownEngines.contains(engineId))
            return commandFailure(rc::BadRequest, QStringLiteral("Cannot find engine \"%1\"").arg(shownId(engineId)));
        // Our engines have no scan preferences, no dependencies and no assets.
        if (id == mid::ScanReference)
            return commandSuccess({{key::result(), prefresult::Unchanged}, {key::prefOut(), input.value(key::prefIn())}});
        if (id == mid::CheckEngineDependency)
            return commandSuccess({{key::error(), QString()}});
        return commandSuccess();
    default:
        break;
    }

    const qint64 asked = input.value(key::timeout()).toLongLong();
    // A time-out that is missing, zero or negative becomes the default of ten minutes.
    const quint64 timeout = asked > 0 ? quint64(asked) : defaultTimeoutMs;
    // Shared by the caller, the work and the delivery, since any of them may be the last to use
    // it: a caller that timed out leaves while the work goes on.
    auto job = std::make_shared<Job>();
    // Counted from here, so time spent queued in the pool or waiting for another command uses it
    // up too.
    const auto deadline = deadlineAfter(timeout);
    auto share = std::make_unique<std::shared_ptr<Job>>(job);
    // The pool's limit lies 2000 ms past the caller's: for an asked 5000 ms the caller gives up
    // after 5000 and the pool's watch steps in at 7000.
    const bool accepted = m_pool.submit(&Job::deliver, share.get(), engineId, timeout + watchGraceMs,
                                        [this, job, id, input, deadline](const std::atomic<bool>& stop) {
                                            Commit commit(*job, WorkLimit{deadline, &stop});
                                            // Commands run one after another, which keeps two
                                            // installs of one version apart and guards
                                            // m_runningConfig, read in configOf() and changed by
                                            // loads and removals. The deadline runs on while
                                            // waiting here.
                                            std::lock_guard serial(m_mutex);
                                            return run(id, input, commit);
                                        });
    // After a refused submit the context still belongs to this function, and the unique pointer
    // frees it on return. Only an accepted one is handed over to deliver().
    if (!accepted)
        return commandFailure(rc::NotRunning, QStringLiteral("The engine kernel is shutting down"));
    // Its one answer frees it.
    share.release();
    std::unique_lock lock(job->mutex);
    // False only when the deadline has passed and the answer is still missing; an answer that
    // arrives at the last moment is used.
    if (!job->done.wait_until(lock, deadline, [&] { return job->finished; })) {
        if (!job->committed) {
            job->abandoned = true;
            // Released before publishing, so that the work, which needs the mutex to learn that it
            // was abandoned, is not held up by the event channel.
            lock.unlock();
            // The load failed as far as its caller knows: the old engine runs on.
            if ((id == mid::LoadEngine || id == mid::ReloadEngine)
                && (engineId == SignatureEngine::engineId() || engineId == CloudEngine::engineId()
                    || engineId == YaraEngine::engineId()))
                m_channel.publish(event::EngineRestartFailed, {{key::engineId(), engineId}});
            return commandFailure(rc::Failed, timedOut);
        }
        // A command past its commit ends at once; the pool's watch bounds it.
        job->done.wait(lock, [&] { return job->finished; });
    }
    QVariantMap answer = job->answer;
    answer.remove(key::engineId());
    const int code = answer.value(key::rc()).toInt();
    // A failure without an output member is rebuilt through commandFailure(), so that refusals
    // have one form whether the work or the pool answered.
    if (code < 0 && !answer.contains(key::output()))
        return commandFailure(qint16(code), answer.value(key::error()).toString());
    return answer;
}

QVariantMap PackageStore::run(int id, const QVariantMap& input, Commit& commit)
{
    using namespace packagefiles;
    const QString engineId = input.value(key::engineId()).toString();
    // A step cut off by the deadline fails as whatever it was reading; its
    // caller set that deadline, so it hears that the time ran out.
    const auto failure = [&](qint16 code, const QString& text) {
        // An unpack stopped by the limit throws "Could not read ... from the package", which would
        // blame the package. Past the deadline every failure is answered as a time-out, while the
        // log keeps the cause that was thrown.
        return SteadyClock::now() >= commit.limit().deadline ? commandFailure(rc::Failed, timedOut)
                                                             : commandFailure(code, text);
    };
    try {
        QVariantMap answer;
        switch (id) {
        case mid::InstallEngine:
            answer = installEngine(input, commit);
            break;
        case mid::InstallDatabase:
            answer = installDatabase(input, commit);
            break;
        case mid::TestEngine:
            answer = testEngine(input);
            break;
        case mid::LoadEngine:
        case mid::ReloadEngine:
            answer = loadEngine(id, input, commit);
            break;
        case mid::RemoveEngine:
            answer = removeEngine(input, commit);
            break;
        default:
            return commandFailure(rc::BadRequest, QStringLiteral("Unknown command %1").arg(id));
        }
        return answer;
    } catch (const PackageError& e) {
        // Log and answer can differ: for a database package without signature files the log says
        // just that, while the caller hears "database is damaged".
        m_channel.log(LogLevel::Warning, packagelog::PackageFailed, QStringLiteral("Package command failed"),
                      {{key::mid(), id}, {key::engineId(), shownId(engineId)},
                       {key::error(), e.detail.isEmpty() ? e.text : e.detail}});
        return failure(e.code, e.text.isEmpty() ? e.detail : e.text);
    } catch (const StoreError& e) {
        // A StoreError carries no result code of its own, so trouble with files, folders or a
        // refused engine load is answered as Failed.
        m_channel.log(LogLevel::Warning, packagelog::PackageFailed, QStringLiteral("Package command failed"),
                      {{key::mid(), id}, {key::engineId(), shownId(engineId)}, {key::error(), e.text}});
        return failure(rc::Failed, e.text);
    }
}

QVariantMap PackageStore::installEngine(const QVariantMap& input, Commit& commit)
{
    using namespace packagefiles;
    const WorkLimit& limit = commit.limit();
    const PackageFacts facts = readFacts(input.value(key::descriptorPath()).toString(), rc::PackageDamaged);
    const bool cloud = facts.engineId == CloudEngine::engineId();
    // Comes before any folder is derived from the id, which the descriptor supplies.
    if (facts.engineId != SignatureEngine::engineId() && !cloud)
        throw PackageError{rc::EngineNotSupported, engineNotSupported,
                           QStringLiteral("This kernel runs no engine \"%1\"").arg(shownId(facts.engineId))};
    if (!plainVersion(facts.packageVersion))
        throw PackageError{rc::PackageDamaged, QString(),
                           QStringLiteral("Package version \"%1\" cannot name a folder").arg(shownId(facts.packageVersion))};
    const QString target = QDir(enginesFolder(facts.engineId)).filePath(facts.packageVersion);
    // Installing a version again succeeds without opening the archive. The record file is asked
    // for, not the folder alone, since the folder says nothing about its content.
    if (QFileInfo::exists(QDir(target).filePath(engineJson)))
        return commandSuccess();

    IncomingFolder incoming(enginesFolder(facts.engineId));
    QStringList written;
    try {
        // Only an "engine.json" at the package's top level is taken; other files are not unpacked.
        // A package that cannot be read becomes PackageDamaged, whereas a StoreError, such as a
        // failed write, passes through and is answered as Failed.
        written = unpack(input.value(key::archivePath()).toString(), facts, incoming, limit,
                         [](const SplitName& name) { return name.folder.isEmpty() && name.plain == engineJson; });
    } catch (const PackageError& e) {
        throw PackageError{rc::PackageDamaged, QString(), e.detail};
    }
    if (written.isEmpty())
        throw PackageError{rc::PackageDamaged, QString(), QStringLiteral("The engine package holds no \"engine.json\"")};
    QFile code(incoming.filePath(engineJson));
    QJsonParseError parsed{};
    // The size is checked before the content is read. A file that cannot be opened or is too large
    // gives an empty document, which the next test refuses like malformed JSON.
    const QJsonDocument document = code.open(QIODevice::ReadOnly) && code.size() <= maxEngineJson
                                     ? QJsonDocument::fromJson(code.readAll(), &parsed)
                                     : QJsonDocument();
    if (!document.isObject())
        throw PackageError{rc::PackageDamaged, QString(), QStringLiteral("The engine package's \"engine.json\" is no JSON object")};
    const QString kind = document.object().value(kindKey).toString();
    const QString expectedKind = cloud ? cloudprotocol::kind() : signatureKind;
    // Well-formed content of another kind is answered as not supported rather than damaged: it is
    // the kernel that lacks the code for it.
    if (kind != expectedKind)
        throw PackageError{rc::EngineNotSupported, engineNotSupported,
                           QStringLiteral("This kernel has no engine code of kind \"%1\" for engine \"%2\"")
                               .arg(shownId(kind), facts.engineId)};
    // The module's own record replaces what the package brought.
    QJsonObject record{{kindKey, expectedKind},
                       {QStringLiteral("name"), facts.name},
                       {QStringLiteral("type"), facts.type},
                       {packageVersionKey, facts.packageVersion}};
    if (cloud) {
        QString error;
        // The settings are parsed and written out again, so the record holds what CloudSettings
        // understood, and a package it cannot use fails now instead of at the load.
        const QJsonObject settings = CloudSettings::fromJson(document.object(), error).toJson();
        if (!error.isEmpty())
            throw PackageError{rc::PackageDamaged, QString(),
                               QStringLiteral("The cloud engine package's settings cannot serve: %1").arg(error)};
        // insert() replaces a member of the same name, so a setting must not be called like one of
        // the four members above; installedCloud() relies on "kind".
        for (auto member = settings.begin(); member != settings.end(); ++member)
            record.insert(member.key(), member.value());
    }
    // Holds the cloud engine's API key: 0600 like every file written here.
    writeWhole(incoming.filePath(engineJson), QJsonDocument(record).toJson(QJsonDocument::Compact));
    // The rename is the only lasting step. When the commit is refused or the rename fails, the
    // destructor of the incoming folder leaves no trace of the version.
    commit([&] { incoming.takeInto(target); });
    m_channel.log(LogLevel::Info, packagelog::PackageDone, QStringLiteral("Engine package installed"),
                  {{key::engineId(), facts.engineId}, {key::version(), facts.packageVersion}});
    return commandSuccess();
}

QVariantMap PackageStore::installDatabase(const QVariantMap& input, Commit& commit)
{
    using namespace packagefiles;
    const WorkLimit& limit = commit.limit();
    if (input.value(key::isCustomEngine()).toBool())
        return commandFailure(rc::Unsupported, customNotSupported);
    const PackageFacts facts = readFacts(input.value(key::descriptorPath()).toString(), rc::DatabaseDamaged);
    // The YARA engine's databases hold rule files instead of signatures.
    const bool yara = facts.engineId == YaraEngine::engineId();
    if (facts.engineId != SignatureEngine::engineId() && !yara)
        throw PackageError{rc::BadRequest, QString(),
                           QStringLiteral("Cannot find engine \"%1\"").arg(shownId(facts.engineId))};
    if (!plainVersion(facts.packageVersion))
        throw PackageError{rc::DatabaseDamaged, databaseDamaged,
                           QStringLiteral("Package version \"%1\" cannot name a folder").arg(shownId(facts.packageVersion))};
    const QString target = QDir(databasesFolder(facts.engineId)).filePath(facts.packageVersion);
    const QString selected = QDir(engineFolder(facts.engineId)).filePath(selectedJson);
    // Built before the early return below, since both ways through the function write it.
    const QByteArray selection = QJsonDocument(QJsonObject{{databaseKey, facts.packageVersion}}).toJson(QJsonDocument::Compact);
    if (QFileInfo::exists(QDir(target).filePath(databaseJson))) {
        // Installed again before a load: it is the one to load.
        commit([&] { writeWhole(selected, selection); });
        return commandSuccess();
    }

    IncomingFolder incoming(databasesFolder(facts.engineId));
    const QString databaseDir = facts.databaseDir;
    const QStringList& suffixes = yara ? ruleSuffixes : signatureSuffixes;
    // The core's generated rule packages list the files of every source
    // under "source<n>/<path>", where two sources may hold equal names: the
    // rule files of any folder are taken, each content once under its hash.
    const bool generatedRules = yara && facts.fileMethod;
    QStringList written;
    try {
        written = unpack(input.value(key::archivePath()).toString(), facts, incoming, limit,
                         [&](const SplitName& name) {
                             // For signature packages "a.ndb" and "database/a.ndb" are taken and
                             // "docs/a.ndb" is not. For generated rules the suffix alone decides.
                             return hasSuffix(name.plain, suffixes)
                                 && (generatedRules || name.folder.isEmpty() || name.folder == databaseDir);
                         },
                         generatedRules ? ruleSuffixes.first() : QString());
    } catch (const PackageError& e) {
        // Whatever made the package unreadable, the caller gets the database's own code and fixed
        // text; the cause goes to the log.
        throw PackageError{rc::DatabaseDamaged, databaseDamaged, e.detail};
    }
    if (written.isEmpty())
        throw PackageError{rc::DatabaseDamaged, databaseDamaged,
                           yara ? QStringLiteral("The database package holds no rule file")
                                : QStringLiteral("The database package holds no signature file")};
    QStringList files;
    for (const QString& name : std::as_const(written))
        files << incoming.filePath(name);
    // Compiled once on its own, so that a file the library refuses never
    // reaches a load.
    try {
        if (yara) {
            // The result is dropped at once: the call is made for the StoreError it throws on
            // rules that do not compile. The definition time of 0 therefore never shows anywhere.
            YaraEngine::load(YaraDatabase{facts.packageVersion, files, 0});
        } else {
            // Works on a copy without the extra files, so that the package is judged by its own
            // files alone. The engine built here is discarded and the running one is untouched.
            SignatureSettings scratch = m_settings;
            scratch.extraFiles.clear();
            SignatureEngine::load(scratch, m_channel, SignatureDatabase{QString(), facts.packageVersion, files, 0});
        }
    } catch (const StoreError& e) {
        // The compiler's messages tell the rules' author what to mend.
        throw PackageError{rc::DatabaseDamaged, yara ? databaseDamaged + QStringLiteral(": ") + e.text : databaseDamaged,
                           e.text};
    }
    // The definition time is the moment of this install in milliseconds since the epoch, not a
    // date from the package. The EICAR flag is kept for testEngine(), which no longer has the
    // descriptor.
    writeWhole(incoming.filePath(databaseJson),
               QJsonDocument(QJsonObject{{packageVersionKey, facts.packageVersion},
                                         {definitionTimeKey, QDateTime::currentMSecsSinceEpoch()},
                                         {ignoreEicarKey, facts.ignoreEicarTest}})
                   .toJson(QJsonDocument::Compact));
    commit([&] {
        // The folder goes into place before the selection names it, so the selection never points
        // at a version that is not there. If writing the selection fails, the version stays
        // installed, and installing it again takes the short way above and writes only the
        // selection.
        incoming.takeInto(target);
        writeWhole(selected, selection);
    });
    m_channel.log(LogLevel::Info, packagelog::PackageDone, QStringLiteral("Database package installed"),
                  {{key::engineId(), facts.engineId}, {key::version(), facts.packageVersion},
                   {QStringLiteral("signature_files"), written.size()}});
    return commandSuccess();
}

SignatureDatabase PackageStore::installed(const QString& engineVersion, bool* ignoreEicarTest) const
{
    using namespace packagefiles;
    // The version comes from the command's input and becomes part of a path right below, so it is
    // checked first.
    if (!plainVersion(engineVersion))
        throw PackageError{rc::BadRequest, QString(),
                           QStringLiteral("Version \"%1\" of engine \"%2\" is not installed")
                               .arg(shownId(engineVersion), SignatureEngine::engineId())};
    const QString engine = QDir(enginesFolder()).filePath(engineVersion);
    // The test for existence comes first because readObject() throws a StoreError for a file it
    // cannot open; a version that was never installed gets the clearer message.
    if (!QFileInfo::exists(QDir(engine).filePath(engineJson))
        || readObject(QDir(engine).filePath(engineJson)).value(kindKey).toString() != signatureKind)
        throw PackageError{rc::Failed, QString(),
                           QStringLiteral("Version \"%1\" of engine \"%2\" is not installed")
                               .arg(engineVersion, SignatureEngine::engineId())};
    // The selection is kept per engine and not per engine version, so every version loads with the
    // database installed last.
    const QString selected = QDir(engineFolder()).filePath(selectedJson);
    const QString databaseVersion =
        QFileInfo::exists(selected) ? readObject(selected).value(databaseKey).toString() : QString();
    // Catches a missing selection file, one that does not parse and one without a version alike,
    // as all three give an empty or unusable name.
    if (!plainVersion(databaseVersion))
        throw PackageError{rc::Failed, QString(),
                           QStringLiteral("No definition database of engine \"%1\" is installed")
                               .arg(SignatureEngine::engineId())};
    const QDir folder(QDir(databasesFolder()).filePath(databaseVersion));
    if (!QFileInfo::exists(folder.filePath(databaseJson)))
        throw PackageError{rc::Failed, QString(),
                           QStringLiteral("Definition database \"%1\" of engine \"%2\" is missing")
                               .arg(databaseVersion, SignatureEngine::engineId())};
    const QJsonObject facts = readObject(folder.filePath(databaseJson));
    SignatureDatabase database;
    database.engineVersion = engineVersion;
    database.databaseVersion = databaseVersion;
    database.definitionTime = quint64(facts.value(definitionTimeKey).toInteger());
    QStringList filters;
    for (const QString& suffix : signatureSuffixes)
        filters << u'*' + suffix;
    // Sorted by name, so each load hands over the files in the same order.
    for (const QString& name : folder.entryList(filters, QDir::Files, QDir::Name))
        database.files << folder.filePath(name);
    // The pointer may be null: loadEngine() has no use for the flag, only testEngine() asks for
    // it.
    if (ignoreEicarTest)
        *ignoreEicarTest = facts.value(ignoreEicarKey).toBool();
    return database;
}

PackageStore::ConfigValues PackageStore::configOf(const QVariantMap& input) const
{
    using namespace packagefiles;
    const QString text = input.value(key::engineConfig()).toString();
    // A command without a configuration keeps the values of the last committed load, so a plain
    // reload does not reset them.
    if (text.isEmpty())
        return m_runningConfig;
    const QString engineId = input.value(key::engineId()).toString();
    const auto refused = [&](const QString& reason) {
        return PackageError{rc::BadRequest, QString(),
                            QStringLiteral("Cannot use the configuration of engine \"%1\": %2").arg(shownId(engineId), reason)};
    };
    // Text that does not parse gives an empty object, which fails below because it holds no
    // values.
    const QJsonObject document = QJsonDocument::fromJson(text.toUtf8()).object();
    const QJsonObject config = document.value(QStringLiteral("config")).toObject();
    // Looks first under the full id, as "engine.sigav_1_linux.config", then under the id without
    // its interface number, as "engine.sigav_linux.config". The first one found is used even when
    // its content is then refused.
    QJsonValue member = config.value(configKey(engineId));
    if (member.isUndefined())
        member = config.value(configKey(configId(engineId)));
    if (!member.isObject() || !member.toObject().value(QStringLiteral("values")).isObject())
        throw refused(QStringLiteral("it holds no values for it"));
    const QJsonObject values = member.toObject().value(QStringLiteral("values")).toObject();
    // Starts with every value unset. A given configuration replaces the running one as a whole,
    // and what it leaves out falls back to the module's settings, not to the running values.
    ConfigValues result;
    for (auto value = values.begin(); value != values.end(); ++value) {
        if (value.key() == maxFileSizeKey) {
            // Text and other types are refused by isDouble(). The cast back and forth finds
            // fractions: 0.5 becomes 0 and differs, 256 stays equal. Both limits are allowed, so 1
            // and 4000 pass while 0 and 4001 do not.
            const double mib = value.value().toDouble(-1);
            if (!value.value().isDouble() || mib != double(qint64(mib)) || mib < double(minFileSizeMiB)
                || mib > double(maxFileSizeMiB))
                throw refused(QStringLiteral("\"%1\" must be a whole number of MiB from %2 to %3")
                                  .arg(maxFileSizeKey)
                                  .arg(minFileSizeMiB)
                                  .arg(maxFileSizeMiB));
            result.maxFileSizeMiB = quint64(mib);
        } else if (value.key() == heuristicAlertsKey) {
            if (!value.value().isBool())
                throw refused(QStringLiteral("\"%1\" must be true or false").arg(heuristicAlertsKey));
            result.heuristicAlerts = value.value().toBool();
        } else {
            // Unknown names are an error instead of being ignored, so a mistyped setting does not
            // look as if it had been applied.
            throw refused(QStringLiteral("it has no setting \"%1\"").arg(shownId(value.key())));
        }
    }
    return result;
}

SignatureSettings PackageStore::settingsFor(const ConfigValues& values) const
{
    // Starts from the module's settings and replaces only the values that are set. A limit of 256
    // MiB becomes 256 * 1048576 = 268435456 bytes.
    SignatureSettings settings = m_settings;
    if (values.maxFileSizeMiB)
        settings.maxFileSize = *values.maxFileSizeMiB * packagefiles::MiB;
    if (values.heuristicAlerts)
        settings.heuristicAlerts = *values.heuristicAlerts;
    return settings;
}

QVariantMap PackageStore::configAnswer(const QString& engineId, const ConfigValues& values)
{
    using namespace packagefiles;
    // Only values that were given are listed; the defaults are told by the schema. An engine
    // without settings gets an empty "values" object.
    QJsonObject given;
    if (values.maxFileSizeMiB)
        given.insert(maxFileSizeKey, qint64(*values.maxFileSizeMiB));
    if (values.heuristicAlerts)
        given.insert(heuristicAlertsKey, *values.heuristicAlerts);
    // Nested just as configOf() reads it, so a caller can send this document back as a
    // configuration and get the same values.
    const QJsonObject document{
        {QStringLiteral("schema-version"), 1},
        {QStringLiteral("config-serial"), 1},
        {QStringLiteral("config"), QJsonObject{{configKey(engineId), QJsonObject{{QStringLiteral("values"), given}}}}}};
    return {{key::config(), compact(document)}, {key::schema(), schemaText(engineId)}};
}

QVariantMap PackageStore::testEngine(const QVariantMap& input)
{
    using namespace packagefiles;
    const QString engineId = input.value(key::engineId()).toString();
    // The settings are read from the installed record, so a version that is missing or of another
    // kind fails here too. Nothing is swapped in, which is why this command takes no Commit.
    if (engineId == CloudEngine::engineId()) {
        // Settings that load are all there is to test: the service is not asked.
        CloudEngine::load(installedCloud(input.value(key::targetVersion()).toString()), QString(), m_http);
        return commandSuccess(configAnswer(engineId, {}));
    }
    if (engineId != SignatureEngine::engineId())
        return commandFailure(rc::BadRequest, QStringLiteral("Cannot find engine \"%1\"").arg(shownId(engineId)));
    const ConfigValues values = configOf(input);
    bool ignoreEicarTest = false;
    const SignatureDatabase database = installed(input.value(key::targetVersion()).toString(), &ignoreEicarTest);
    // Owned by this function alone and gone on return; the engine that scans keeps running beside
    // it, so both are in memory for a while.
    const std::unique_ptr<SignatureEngine> engine = SignatureEngine::load(settingsFor(values), m_channel, database);
    if (!ignoreEicarTest) {
        const QVariantMap scanned = engine->scan(eicar(), deadlineAfter(defaultTimeoutMs));
        // Anything but 1 fails the test, a scan that could not be completed included; the scan's
        // own description goes into the log.
        if (scanned.value(key::scanResult()).toInt() != 1)
            throw PackageError{rc::Failed, testNotDetected,
                               QStringLiteral("Database \"%1\" did not detect the test file: %2")
                                   .arg(database.databaseVersion, scanned.value(key::description()).toString())};
    }
    return commandSuccess(configAnswer(engineId, values));
}

QVariantMap PackageStore::loadEngine(int id, const QVariantMap& input, Commit& commit)
{
    using namespace packagefiles;
    const QString engineId = input.value(key::engineId()).toString();
    if (engineId != SignatureEngine::engineId() && engineId != CloudEngine::engineId()
        && engineId != YaraEngine::engineId())
        return commandFailure(rc::BadRequest, QStringLiteral("Cannot find engine \"%1\"").arg(shownId(engineId)));
    const QString target = input.value(key::targetVersion()).toString();
    // Only a reload may leave the version out, meaning the one that runs. The YARA engine has no
    // engine versions, so for it an empty one is accepted in both commands.
    if (id == mid::LoadEngine && target.isEmpty() && engineId != YaraEngine::engineId())
        return commandFailure(rc::BadRequest, QStringLiteral("Cannot load engine \"%1\": no version given").arg(engineId));
    // Starts after the checks of the input, so a request refused above publishes no
    // EngineRestartFailed event.
    try {
        if (engineId == CloudEngine::engineId())
            return loadCloud(target, commit);
        if (engineId == YaraEngine::engineId())
            return loadYara(commit);
        const ConfigValues values = configOf(input);
        // This share keeps the running engine alive while its database description is read below.
        const std::shared_ptr<const SignatureEngine> running = m_running.get();
        std::unique_ptr<SignatureEngine> loaded;
        if (target.isEmpty()) {
            // A reload of what runs, as a changed configuration asks.
            if (!running)
                throw PackageError{rc::Failed, QString(),
                                   QStringLiteral("Cannot reload engine \"%1\": it is not loaded").arg(engineId)};
            // An engine without a version was built from the module's settings alone and is
            // rebuilt that way. Any other reload uses the database the running engine already has,
            // not the selection file: a database installed since then takes effect only with a
            // load that names a version.
            loaded = running->engineVersion().isEmpty()
                       ? SignatureEngine::load(settingsFor(values), m_channel)
                       : SignatureEngine::load(settingsFor(values), m_channel, running->database());
        } else {
            loaded = SignatureEngine::load(settingsFor(values), m_channel, installed(target));
        }
        // This share stays with the function after the swap, so the engine can be reported below
        // whatever happens to the shared slot.
        std::shared_ptr<const SignatureEngine> engine(std::move(loaded));
        commit([&] {
            // The old engine goes with the last scan that holds it.
            m_running.swap(engine);
            // Changed in the same step as the engine, so the stored values describe the engine
            // that runs; an abandoned or failed load leaves both as they were.
            m_runningConfig = values;
        });
        // Follows the commit, so no status is announced for an engine that never went into
        // service.
        publishStatus(*engine);
        m_channel.log(LogLevel::Info, packagelog::PackageDone, QStringLiteral("Engine loaded"),
                      {{key::engineId(), engineId}, {key::version(), engine->engineVersion()},
                       {key::dbVersion(), engine->databaseVersion()}});
        return commandSuccess(configAnswer(engineId, values));
    } catch (const PackageError& e) {
        // An abandoned load was reported when its caller was answered.
        if (e.text != timedOut)
            m_channel.publish(event::EngineRestartFailed, {{key::engineId(), engineId}});
        throw;
    } catch (const StoreError&) {
        m_channel.publish(event::EngineRestartFailed, {{key::engineId(), engineId}});
        // run() logs the error and turns it into the answer.
        throw;
    }
}

QVariantMap PackageStore::removeEngine(const QVariantMap& input, Commit& commit)
{
    using namespace packagefiles;
    const QString engineId = input.value(key::engineId()).toString();
    const bool cloud = engineId == CloudEngine::engineId();
    if (engineId != SignatureEngine::engineId() && !cloud)
        return commandFailure(rc::BadRequest, QStringLiteral("Cannot find engine \"%1\"").arg(shownId(engineId)));
    const QString version = input.value(key::targetVersion()).toString();
    // The version names the folder that is removed with all its content. An empty one would name
    // the folder of all versions, and one with slashes could lead elsewhere.
    if (!plainVersion(version))
        return commandFailure(rc::BadRequest, QStringLiteral("Version \"%1\" of engine \"%2\" cannot be installed")
                                           .arg(shownId(version), engineId));
    const QString folder = QDir(enginesFolder(engineId)).filePath(version);
    bool unloaded = false;
    // Unloading and deleting are one step, so a caller that was told "timed out" still has both
    // the engine and its files.
    commit([&] {
        if (cloud) {
            const std::shared_ptr<const CloudEngine> running = m_cloud.get();
            // Removing a version other than the running one only deletes its folder; the engine
            // keeps scanning.
            if (running && running->engineVersion() == version) {
                m_cloud.swap(nullptr);
                unloaded = true;
            }
            // A folder that is not there is no error, so removing a version twice succeeds both
            // times.
            if (QFileInfo::exists(folder) && !QDir(folder).removeRecursively())
                throw StoreError{QStringLiteral("Could not remove folder \"%1\"").arg(folder)};
            return;
        }
        const std::shared_ptr<const SignatureEngine> running = m_running.get();
        if (running && running->engineVersion() == version) {
            m_running.swap(nullptr);
            // Without this a later load that brings no configuration would take over the values of
            // the removed engine.
            m_runningConfig = {};
            unloaded = true;
        }
        if (QFileInfo::exists(folder) && !QDir(folder).removeRecursively())
            throw StoreError{QStringLiteral("Could not remove folder \"%1\"").arg(folder)};
        // Databases serve no engine once its last version is gone.
        const QStringList left = QDir(enginesFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (left.isEmpty()) {
            QDir(databasesFolder()).removeRecursively();
            // The selection goes with the databases, so that a later load reports that none is
            // installed instead of naming one that is missing.
            QFile::remove(QDir(engineFolder()).filePath(selectedJson));
        }
    });
    // Reported only when the running engine was dropped; deleting an idle version changes no
    // engine's status.
    if (unloaded)
        m_channel.publish(event::EngineStatusChanged,
                          {{key::operation(), status::remove()}, {key::engineId(), engineId}});
    m_channel.log(LogLevel::Info, packagelog::PackageDone, QStringLiteral("Engine package removed"),
                  {{key::engineId(), engineId}, {key::version(), version}, {key::state(), input.value(key::state())}});
    return commandSuccess();
}

CloudSettings PackageStore::installedCloud(const QString& version) const
{
    using namespace packagefiles;
    const QString engineId = CloudEngine::engineId();
    const QString record = QDir(QDir(enginesFolder(engineId)).filePath(version)).filePath(engineJson);
    // The path above was only put together; the version is checked before the path is used to look
    // at a file.
    if (!plainVersion(version) || !QFileInfo::exists(record))
        throw PackageError{rc::Failed, QString(),
                           QStringLiteral("Version \"%1\" of engine \"%2\" is not installed").arg(shownId(version), engineId)};
    const QJsonObject document = readObject(record);
    QString error;
    CloudSettings settings = CloudSettings::fromJson(document, error);
    // A record that does not parse arrives as an empty object and is refused here as well. An
    // error from the settings is preferred in the message, and the wrong kind is named only when
    // there is none.
    if (document.value(kindKey).toString() != cloudprotocol::kind() || !error.isEmpty())
        throw PackageError{rc::Failed, QString(),
                           QStringLiteral("Cannot use version \"%1\" of engine \"%2\": %3")
                               .arg(version, engineId, error.isEmpty() ? QStringLiteral("it is of another kind") : error)};
    return settings;
}

QVariantMap PackageStore::loadCloud(const QString& target, Commit& commit)
{
    using namespace packagefiles;
    const QString engineId = CloudEngine::engineId();
    QString version = target;
    // A reload without a version reads the record of the running version from disk again, so it
    // fails if that version's files are gone by then.
    if (version.isEmpty()) {
        const std::shared_ptr<const CloudEngine> running = m_cloud.get();
        if (!running)
            throw PackageError{rc::Failed, QString(),
                               QStringLiteral("Cannot reload engine \"%1\": it is not loaded").arg(engineId)};
        version = running->engineVersion();
    }
    // Built before the commit: when the settings are refused, the engine in service stays.
    std::shared_ptr<const CloudEngine> engine = CloudEngine::load(installedCloud(version), version, m_http);
    commit([&] { m_cloud.swap(engine); });
    m_channel.publish(event::EngineStatusChanged, engineStatusPayload(engineId, engine->statusMap()));
    m_channel.log(LogLevel::Info, packagelog::PackageDone, QStringLiteral("Engine loaded"),
                  {{key::engineId(), engineId}, {key::version(), version}});
    return commandSuccess(configAnswer(engineId, {}));
}

YaraDatabase PackageStore::installedYara() const
{
    using namespace packagefiles;
    const QString engineId = YaraEngine::engineId();
    const QString selected = QDir(engineFolder(engineId)).filePath(selectedJson);
    // There is no engine package to check as in installed(): the selected database alone decides.
    // Without a selection the version is empty and is refused next.
    const QString version = QFileInfo::exists(selected) ? readObject(selected).value(databaseKey).toString() : QString();
    if (!plainVersion(version))
        throw PackageError{rc::Failed, QString(),
                           QStringLiteral("No definition database of engine \"%1\" is installed").arg(engineId)};
    const QDir folder(QDir(databasesFolder(engineId)).filePath(version));
    if (!QFileInfo::exists(folder.filePath(databaseJson)))
        throw PackageError{rc::Failed, QString(),
                           QStringLiteral("Definition database \"%1\" of engine \"%2\" is missing").arg(version, engineId)};
    YaraDatabase database;
    database.databaseVersion = version;
    // A record without the member gives 0.
    database.definitionTime = quint64(readObject(folder.filePath(databaseJson)).value(definitionTimeKey).toInteger());
    QStringList filters;
    for (const QString& suffix : ruleSuffixes)
        filters << u'*' + suffix;
    // Files of generated rule packages carry their hash as name, so for them the sorting gives a
    // fixed order and no meaning.
    for (const QString& name : folder.entryList(filters, QDir::Files, QDir::Name))
        database.files << folder.filePath(name);
    return database;
}

QVariantMap PackageStore::loadYara(Commit& commit)
{
    using namespace packagefiles;
    const QString engineId = YaraEngine::engineId();
    // The engine is built in: a load or reload takes the database installed last.
    std::shared_ptr<const YaraEngine> engine = YaraEngine::load(installedYara());
    // Scans running on the old set keep it until they end.
    commit([&] { m_yara.swap(engine); });
    // Sent after the swap, so whoever reacts to the event already finds the new rule set in
    // service.
    m_channel.publish(event::EngineStatusChanged, engineStatusPayload(engineId, engine->statusMap()));
    m_channel.log(LogLevel::Info, packagelog::PackageDone, QStringLiteral("Engine loaded"),
                  {{key::engineId(), engineId}, {key::dbVersion(), engine->database().databaseVersion}});
    return commandSuccess(configAnswer(engineId, {}));
}

void PackageStore::publishStatus(const SignatureEngine& engine)
{
    using namespace packagefiles;
    m_channel.publish(event::EngineStatusChanged, engineStatusPayload(SignatureEngine::engineId(), engine.statusMap()));
}

} // namespace tesk::ekm
