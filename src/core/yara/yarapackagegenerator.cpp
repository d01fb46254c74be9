/*
 * Builds a YARA database package out of the configured rule sources, one run at a time.
 * generatePackage() queues a start; its slot creates the run with a temporary folder and the
 * source list, and processNextSource_slot() then takes one source per call. Local folders are
 * copied, archives downloaded and unpacked, and accepted files are stored under their hash and
 * listed for the descriptor. With no source left, the update pool gets the folder and endRun()
 * drops the run. The write lock guards creating and dropping the run; in between, the slots of one
 * thread change its contents under the read lock.
 */
#include "core/yara/yarapackagegenerator.h"

#include "core/logcategory.h"
#include "core/update/coreupdatepool.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/systeminfo.h"
#include "common/foundation/util/fileutils.h"
#include "common/foundation/util/hashutils.h"
#include "update/ziparchive.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/unzip.h>

#include <yaml-cpp/yaml.h>

namespace tesk::core {

namespace {

const QString GENERATION_ENABLED = QStringLiteral("enabled");
const QString GENERATION_LOCAL_TYPE = QStringLiteral("local");
const QString GENERATION_HTTP_TYPE = QStringLiteral("http");
// Marks an issue that belongs to one source and lets the run go on; GENERAL_SEVERITY marks one
// that ends the run.
const QString SOURCE_SEVERITY = QStringLiteral("warning");
const QString GENERAL_SEVERITY = QStringLiteral("error");
// Lies in the run's temporary folder beside the hash-named rule files, so it has to be removed
// before the folder is handed over.
const QString DOWNLOAD_FILE = QStringLiteral("httpsource_downloaded");
const QString DESCRIPTOR_FILE = QStringLiteral("packagedescriptor.yml");

const QString NO_ROOT = QStringLiteral("Local sources are not allowed: no rules root is configured.");
const QString OUTSIDE_ROOT = QStringLiteral("The given local source is outside the rules root.");
const QString LINK_OUT = QStringLiteral("Link leads outside the rules root: %1");
const QString NOT_EXISTING = QStringLiteral("The given local source does not exists.");
const QString NOT_A_FOLDER = QStringLiteral("The given local source is not a folder.");
const QString CANNOT_HASH = QStringLiteral("Can not hash local file: %1");
const QString CANNOT_COPY = QStringLiteral("Can not copy file: %1");
const QString NOT_FETCHED = QStringLiteral("Could not fetch source.");
const QString NOT_A_ZIP = QStringLiteral("The given network source is not a ZIP format archive.");
const QString EXTRACTION_FAILED = QStringLiteral("Error while extracting network source.");
const QString CANNOT_OPEN_DESTINATION = QStringLiteral("Error while extracting network source. Can not open destination.");
const QString CANNOT_WRITE_DESTINATION =
    QStringLiteral("Error while extracting network source. Can not write to destination.");

// The failure texts of an archive entry (WARNING 3267's description).
const QString ENTRY_NOT_OPENED = QStringLiteral("source file can not be opened");
const QString ENTRY_NOT_READ = QStringLiteral("source file can not be read");
const QString ENTRY_NOT_WRITTEN = QStringLiteral("can not write to destination");
const QString ENTRY_NOT_LISTABLE = QStringLiteral("entry name can not be listed");

constexpr qint64 COPY_PIECE = 256;

// The quoting applies to the next value alone, so it is set for each one. It keeps number-like
// text such as "1" a string for YAML readers, and an empty value becomes "" instead of null.
void emitQuoted(YAML::Emitter& out, const char* key, const QString& value)
{
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value.toStdString();
}

// Refuses control characters (tab and line feed among them), the Unicode line and paragraph
// separators and the backslash. It looks at single UTF-16 units, so the two halves of a character
// beyond the basic plane are tested one by one and pass.
bool isListableCharacter(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        return c != u'\\';
    }
}

} // namespace

// Tests a relative path with "/" as separator, part by part. Empty parts are kept by the split:
// "a//b" gives "a", "" and "b", and "/a" gives "" and "a", so each of them has to pass
// isPlainFileName() too.
bool isListableRulePath(const QString& path)
{
    for (const QString& part : path.split(u'/')) {
        if (!isPlainFileName(part))
            return false;
        for (const QChar c : part) {
            if (!isListableCharacter(c))
                return false;
        }
    }
    return true;
}

// Builds the descriptor text in memory and touches no file. Entries keep the order of `files`, and
// several may carry the same hash when archive entries share their content.
QByteArray yaraPackageDescriptor(const QList<update::FileInfo>& files, const QString& platform,
                                 const QString& packageVersion)
{
    YAML::Emitter out;
    out << YAML::BeginMap;
    // The package has no archive: its three texts stay empty, as readers expect.
    out << YAML::Key << "archive" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "hash" << YAML::Value << YAML::Null;
    out << YAML::Key << "name" << YAML::Value << YAML::Null;
    out << YAML::Key << "url" << YAML::Value << YAML::Null;
    emitQuoted(out, "size", QStringLiteral("312"));
    out << YAML::EndMap;
    emitQuoted(out, "content_type", QStringLiteral("database"));
    emitQuoted(out, "update_method", QStringLiteral("file"));
    emitQuoted(out, "db_api", QStringLiteral("1"));
    out << YAML::Key << "engine" << YAML::Value << YAML::BeginMap;
    // The platform is lowered to form the id: "Linux" gives "yara_5_linux".
    emitQuoted(out, "id", QStringLiteral("yara_5_") + platform.toLower());
    emitQuoted(out, "name", QStringLiteral("Yara"));
    emitQuoted(out, "type", QStringLiteral("yara"));
    out << YAML::EndMap;
    out << YAML::Key << "files" << YAML::Value << YAML::BeginSeq;
    for (const update::FileInfo& file : files) {
        out << YAML::BeginMap;
        emitQuoted(out, "size", QString::number(file.size));
        emitQuoted(out, "hash", file.hash);
        emitQuoted(out, "name", file.name);
        emitQuoted(out, "url", QString());
        out << YAML::EndMap;
    }
    out << YAML::EndSeq;
    emitQuoted(out, "package_version", packageVersion);
    out << YAML::EndMap;
    // The emitter writes the map alone; the document start and end markers are put around it here.
    return QByteArray("---\n") + QByteArray(out.c_str(), qsizetype(out.size())) + QByteArray("\n...");
}

// Creates the temporary folder at once, with the X's replaced by a unique ending. A failure does
// not throw; generatePackage_slot() finds it through isValid(). The download path is derived from
// tempDir, so tempDir must be initialised before downloadFile.
YaraGenerationProcess::YaraGenerationProcess(const QDir& folder)
    : startTime(QDateTime::currentMSecsSinceEpoch())
    , tempDir(folder.path() + QStringLiteral("/yara_XXXXXX"))
    , downloadFile(tempDir.path() + u'/' + DOWNLOAD_FILE)
{
}

YaraPackageGenerator::YaraPackageGenerator(const QString& dataDirectory)
    : HttpDownloader(QString())
    , folder(dataDirectory + QStringLiteral("/filestore"))
{
    // Queued, so generatePackage() returns at once and the work runs in the thread this object
    // lives in, whichever thread called.
    connect(this, &YaraPackageGenerator::generatePackage_signal, this, &YaraPackageGenerator::generatePackage_slot,
            Qt::QueuedConnection);
    // Queued although sender and receiver are the same object: the emitting slot still holds the
    // read lock, and the next step may need the write lock. It also keeps a long list of sources
    // from nesting calls.
    connect(this, &YaraPackageGenerator::processNextSource_signal, this,
            &YaraPackageGenerator::processNextSource_slot, Qt::QueuedConnection);
    connect(this, &HttpDownloader::downloadDone_signal, this, &YaraPackageGenerator::httpSourceFetched_slot,
            Qt::QueuedConnection);
    // The strict policy holds from the start, until setOutboundPolicy() replaces it; passing null
    // there brings it back.
    checkAddresses(&strictOutboundPolicy(), OutboundUse::Source);
}

YaraPackageGenerator::~YaraPackageGenerator()
{
    // The run belongs to the thread: it must have ended before the run goes.
    if (isRunning())
        waitForeverForQuit();
    process.reset();
}

void YaraPackageGenerator::setContext(ServiceRegistry* registry)
{
    context = registry;
}

void YaraPackageGenerator::setOutboundPolicy(const OutboundPolicy* policy)
{
    checkAddresses(policy ? policy : &strictOutboundPolicy(), OutboundUse::Source);
}

// Read at the start of a run, which keeps its own resolved copy; a change made during a run counts
// from the next one. An empty root means that local sources are refused.
void YaraPackageGenerator::setLocalSourceRoot(const QString& root)
{
    localSourceRoot = root;
}

// Expects a path with its links already resolved, and a run in progress. The slash is added so
// that only whole folder names match: with root "/srv/rules", "/srv/rules/a" is inside and
// "/srv/rules2/a" is not. A root of "/" already ends in one and gets no second. An empty path,
// which Qt returns for a file that does not exist, counts as outside.
bool YaraPackageGenerator::insideRoot(const QString& canonical) const
{
    const QString& root = process->root;
    if (root.isEmpty() || canonical.isEmpty())
        return false;
    return canonical == root || canonical.startsWith(root.endsWith(u'/') ? root : root + u'/');
}

// Needs setContext() to have been called first. Without a store the generator still accepts a
// start, but the run ends with a general error.
void YaraPackageGenerator::initdb()
{
    rulesStore = context ? context->get<YaraRulesFeature>() : nullptr;
}

// May be called from any thread. The check here only refuses early: the run is created later, in
// the slot, so two quick calls can both pass and both log a start. The slot checks again and drops
// the second.
void YaraPackageGenerator::generatePackage()
{
    QReadLocker locker(&lock);
    if (process) {
        TESK_LOG(Log::WARNING, 3259, yaraGeneratorLogCategory(),
                 QStringLiteral("Can not start generating package. The process is already running."));
        return;
    }
    TESK_LOG(Log::INFO, 3258, yaraGeneratorLogCategory(), QStringLiteral("Start generating yara database package"));
    Q_EMIT generatePackage_signal();
}

// Stays true between generatePackage() and the moment its queued slot creates the run.
bool YaraPackageGenerator::isIdle() const
{
    QReadLocker locker(&lock);
    return !process;
}

// In milliseconds since the epoch; 0 when no run exists.
qint64 YaraPackageGenerator::startTime() const
{
    QReadLocker locker(&lock);
    return process ? process->startTime : 0;
}

void YaraPackageGenerator::generatePackage_slot()
{
    {
        QReadLocker locker(&lock);
        if (process) {
            TESK_LOG(Log::WARNING, 3260, yaraGeneratorLogCategory(),
                     QStringLiteral("Can not start generating package. The process is already running."));
            return;
        }
    }
    {
        // The write lock covers just the creation, so isIdle() and startTime() see either no run
        // or a complete one.
        QWriteLocker locker(&lock);
        process = std::make_unique<YaraGenerationProcess>(folder);
        // Resolved once per run, since insideRoot() compares resolved paths. A root that does not
        // exist resolves to an empty string and then acts like no root at all.
        if (!localSourceRoot.isEmpty())
            process->root = QFileInfo(localSourceRoot).canonicalFilePath();
    }
    // Issues of the previous run go before this one can report its own.
    if (rulesStore)
        rulesStore->resetIssues();
    {
        QReadLocker locker(&lock);
        if (!process->tempDir.isValid()) {
            // Ends the run at its first step: nothing is written anywhere.
            addGlobalError(GENERAL_SEVERITY, QStringLiteral("Could not create folder \"%1\": %2")
                                               .arg(process->tempDir.path(), process->tempDir.errorString()));
        } else if (!rulesStore) {
            addGlobalError(GENERAL_SEVERITY, QStringLiteral("Cannot read the YARA rule sources: no sources store"));
        } else {
            // Serves as the run's work queue: each step takes the first entry off it.
            process->sources = rulesStore->getSources();
        }
    }
    // Called directly, after the block above has released the read lock: this step takes the lock
    // itself and may go on to endRun(), whose write lock would wait forever for a reader in its
    // own thread.
    processNextSource_slot();
}

// One step of the run. It first stores the errors of the source handled before, then either ends
// the run, starts the next source or finishes the package. With sources A and B there are three
// steps: take A; store A's errors and take B; store B's errors and hand the package over.
void YaraPackageGenerator::processNextSource_slot()
{
    QReadLocker locker(&lock);
    if (!process) {
        TESK_LOG(Log::WARNING, 3261, yaraGeneratorLogCategory(),
                 QStringLiteral("Can not continue generating package. The process does not exists."));
        return;
    }
    // On the first step no source has been handled yet, so currentSource is empty and nothing is
    // stored.
    if (!process->currentSource.isEmpty() && !process->sourceErrors.isEmpty() && rulesStore) {
        YaraSource source;
        source.source = process->currentSource;
        rulesStore->setIssues(source, process->sourceErrors);
    }
    process->sourceErrors.clear();

    UpdatePool* pool = nullptr;
    // The pool is looked up only when the package is due. Its absence becomes a general error, so
    // the test below ends the run and `pool` is not null further down.
    if (process->globalErrors.isEmpty() && process->sources.isEmpty()) {
        pool = context ? context->get<UpdatePool>() : nullptr;
        if (!pool)
            addGlobalError(GENERAL_SEVERITY, QStringLiteral("Cannot hand over the YARA package: no update pool"));
    }
    // One general error is enough to give up the whole package: the remaining sources are not
    // visited and the pool gets nothing. The errors are stored under an empty source, as they
    // belong to the run itself.
    if (!process->globalErrors.isEmpty()) {
        if (rulesStore)
            rulesStore->setIssues(YaraSource(), process->globalErrors);
        // endRun() takes the write lock, which this thread could not get while still holding the
        // read lock.
        locker.unlock();
        endRun();
        return;
    }

    // Each branch has to lead to another step, or the run would never end. Local and unknown
    // sources emit the signal at once; a started download does so in httpSourceFetched_slot(). An
    // unknown type is logged and skipped without an issue.
    if (!process->sources.isEmpty()) {
        const YaraSource source = process->sources.takeFirst();
        process->currentSource = source.source;
        if (source.type == GENERATION_LOCAL_TYPE) {
            TESK_LOG(Log::DEBUG, 3262, yaraGeneratorLogCategory(), QStringLiteral("Process local source:"),
                     Log::createLogParameter(QStringLiteral("source.source"), source.source));
            handleLocalSource(source);
        } else if (source.type == GENERATION_HTTP_TYPE) {
            TESK_LOG(Log::DEBUG, 3263, yaraGeneratorLogCategory(), QStringLiteral("Process http source:"),
                     Log::createLogParameter(QStringLiteral("source.source"), source.source));
            handleHttpSource(source);
        } else {
            TESK_LOG(Log::WARNING, 3264, yaraGeneratorLogCategory(), QStringLiteral("Unknown source type"),
                     Log::createLogParameter(QStringLiteral("source.source"), source.source));
            Q_EMIT processNextSource_signal();
        }
        return;
    }

    generatePackageDescriptor(process->tempDir.path());
    // Returns once the pool holds its own copy of the folder.
    pool->packageGenerated(QDir(process->tempDir.path()));
    locker.unlock();
    endRun();
}

// Call it without holding the lock. Dropping the run deletes its temporary folder too, so the pool
// must be done with it by then; afterwards a new run can start.
void YaraPackageGenerator::endRun()
{
    QWriteLocker locker(&lock);
    process.reset();
}

// Prefixes the path with the number of sources still waiting, which differs for each source of a
// run and so keeps equal paths apart. Of three sources the first gets "source2/", the last
// "source0/": "a.yar" in the first is listed as "source2/a.yar".
QString YaraPackageGenerator::listedName(const QString& path) const
{
    return QStringLiteral("source%1/").arg(process->sources.size()) + path;
}

void YaraPackageGenerator::handleLocalSource(const YaraSource& source)
{
    if (source.state != GENERATION_ENABLED) {
        TESK_LOG(Log::DEBUG, 3265, yaraGeneratorLogCategory(), QStringLiteral("Skip disabled local source:"),
                 Log::createLogParameter(QStringLiteral("source"), source.source));
        Q_EMIT processNextSource_signal();
        return;
    }
    // Needs no null check: the source list is filled from rulesStore alone, so a source in hand
    // means there is a store.
    rulesStore->updateTime(source);
    const QFileInfo info(source.source);
    if (process->root.isEmpty()) {
        addError(SOURCE_SEVERITY, NO_ROOT);
    } else if (!info.exists()) {
        addError(SOURCE_SEVERITY, NOT_EXISTING);
    } else if (!insideRoot(info.canonicalFilePath())) {
        addError(SOURCE_SEVERITY, OUTSIDE_ROOT);
    } else if (!info.isDir()) {
        addError(SOURCE_SEVERITY, NOT_A_FOLDER);
    } else {
        const QDir root(info.absoluteFilePath());
        // Cleared for each source, so a folder shared by two sources is walked again; files whose
        // content is already stored are not listed a second time.
        process->walked.clear();
        copyFolder(root, root);
    }
    // Reached after success and after each refusal alike; the errors collected above are stored by
    // the next step.
    Q_EMIT processNextSource_signal();
}

// Copies the files of `current`, then descends into its subfolders. `root` stays the source's own
// folder throughout, so that relative names start there. Resolved paths serve the root and cycle
// checks only; listed names keep the path as walked, link names included.
void YaraPackageGenerator::copyFolder(const QDir& root, const QDir& current)
{
    // A folder met again through a link adds nothing new: its files are
    // already in (under the hash of their content), and a cycle ends here.
    const QString canonical = QFileInfo(current.path()).canonicalFilePath();
    if (canonical.isEmpty() || process->walked.contains(canonical))
        return;
    if (!insideRoot(canonical)) {
        addError(SOURCE_SEVERITY, LINK_OUT.arg(root.relativeFilePath(current.path())));
        return;
    }
    process->walked.insert(canonical);

    // Without QDir::Hidden in the filter, hidden files are left out; the folder listing below does
    // the same.
    const QFileInfoList files = current.entryInfoList(QDir::Files, QDir::NoSort);
    for (const QFileInfo& file : files) {
        const QString path = current.path() + u'/' + file.fileName();
        const QString relative = root.relativeFilePath(path);
        // Checked for each file as well, since a link inside an accepted folder may point
        // anywhere.
        if (!insideRoot(QFileInfo(path).canonicalFilePath())) {
            addError(SOURCE_SEVERITY, LINK_OUT.arg(relative));
            continue;
        }
        // Stays empty for a name that cannot be listed and for a file that cannot be read; both
        // are reported below with the same message, and the walk goes on.
        QString hash;
        // A name the descriptor cannot carry would spoil the whole package.
        if (isListableRulePath(relative)) {
            try {
                hash = hashFile(path, QCryptographicHash::Sha256);
            } catch (const Exception&) {
                hash.clear();
            }
        }
        if (hash.isEmpty()) {
            addError(SOURCE_SEVERITY, CANNOT_HASH.arg(file.fileName()));
            continue;
        }
        const QString destination = process->tempDir.path() + u'/' + hash;
        // The name is the content's hash, so an existing file has the same content. Two equal
        // files in a source give one stored file and one entry, under the name met first.
        if (QFileInfo::exists(destination))
            continue;
        // A failed copy concerns the temporary folder or the disk and not just this source, so it
        // is a general error. The return leaves this folder only; the run ends at its next step.
        if (!QFile::copy(path, destination)) {
            addGlobalError(GENERAL_SEVERITY, CANNOT_COPY.arg(path));
            return;
        }
        // QFile::copy() carries the source's permissions over; the copy gets the owner's read and
        // write rights instead.
        QFile::setPermissions(destination, QFile::ReadOwner | QFile::WriteOwner);
        update::FileInfo entry;
        entry.name = listedName(relative);
        entry.hash = hash;
        entry.size = QFileInfo(destination).size();
        process->files.append(entry);
    }

    const QFileInfoList folders = current.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& subfolder : folders)
        copyFolder(root, QDir(current.path() + u'/' + subfolder.fileName()));
}

void YaraPackageGenerator::handleHttpSource(const YaraSource& source)
{
    if (source.state != GENERATION_ENABLED) {
        TESK_LOG(Log::DEBUG, 3266, yaraGeneratorLogCategory(), QStringLiteral("Skip disabled http source:"),
                 Log::createLogParameter(QStringLiteral("source.source"), source.source));
        Q_EMIT processNextSource_signal();
        return;
    }
    rulesStore->updateTime(source);
    // Owned by the run and not by this method, because the download goes on writing to it after
    // the return.
    QFile& target = process->downloadFile;
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        addGlobalError(GENERAL_SEVERITY,
                       QStringLiteral("Could not create file \"%1\": %2").arg(target.fileName(), target.errorString()));
        Q_EMIT processNextSource_signal();
        return;
    }
    target.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    DownloadOptions options;
    options.verb = QByteArrayLiteral("GET");
    // No next step is requested here: the run waits until the finished download reaches
    // httpSourceFetched_slot().
    download(QUrl(source.source, QUrl::TolerantMode), &target, options);
}

void YaraPackageGenerator::httpSourceFetched_slot(DownloadResource* resource)
{
    // Takes ownership first, so that the resource is also freed on the early return.
    const std::unique_ptr<DownloadResource> owned(resource);
    QReadLocker locker(&lock);
    if (!process)
        return;
    // Closed before the archive is opened by name, so that all buffered data is in the file.
    process->downloadFile.close();
    // An error page is no archive of rules.
    const bool failed = resource->error
                     || (resource->httpStatus.isValid() && resource->httpStatus.toInt() >= 400);
    if (failed)
        addError(SOURCE_SEVERITY, NOT_FETCHED);
    else
        extractDownload();
    // Removed whatever the outcome, so the raw download does not end up in the package folder.
    process->downloadFile.remove();
    Q_EMIT processNextSource_signal();
}

// Goes through the downloaded archive entry by entry. A bad entry is reported and skipped, and the
// others are still unpacked. Each new content is read twice: once to find the hash that names its
// file, once to write it.
void YaraPackageGenerator::extractDownload()
{
    QuaZip zip(process->downloadFile.fileName());
    if (!zip.open(QuaZip::mdUnzip)) {
        TESK_LOG(Log::WARNING, 3268, yaraGeneratorLogCategory(),
                 QStringLiteral("Error opening http source file: not an archive"));
        addError(SOURCE_SEVERITY, NOT_A_ZIP);
        return;
    }
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        // The log gets the entry's name and the reason; the source's issue gets a fixed text, so
        // three bad entries give three equal issues.
        const auto failEntry = [&](const QString& description) {
            TESK_LOG(Log::WARNING, 3267, yaraGeneratorLogCategory(), QStringLiteral("Error extracting file from archive:"),
                     Log::createLogParameter(QStringLiteral("file"), name),
                     Log::createLogParameter(QStringLiteral("description"), description));
            addError(SOURCE_SEVERITY, EXTRACTION_FAILED);
        };
        // Archives mark folders by a trailing slash; they have no content to store, and the files
        // below them carry the full path in their names.
        if (name.endsWith(u'/'))
            continue;
        // The name only ever reaches the descriptor; the file is named by its hash.
        if (!isListableRulePath(name)) {
            failEntry(ENTRY_NOT_LISTABLE);
            continue;
        }
        QuaZipFile entry(&zip);
        QString hash;
        try {
            hash = hashDevice(&entry, name, QCryptographicHash::Sha256);
        } catch (const Exception& e) {
            // The exception may leave the entry open; it is closed before the loop moves on to
            // another one.
            if (entry.isOpen())
                entry.close();
            failEntry(e.message());
            continue;
        }
        // A checksum that does not match shows when the entry is closed.
        if (entry.getZipError() != UNZ_OK) {
            failEntry(ENTRY_NOT_READ);
            continue;
        }
        const QString destination = process->tempDir.path() + u'/' + hash;
        // The same content is there already: the entry is listed with it, and
        // a failure here could not spoil the earlier entry's file.
        if (!QFileInfo::exists(destination)) {
            if (!entry.open(QIODevice::ReadOnly)) {
                failEntry(ENTRY_NOT_OPENED);
                continue;
            }
            QFile out(destination);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                entry.close();
                // A general error as well as an entry failure: the loop still finishes the
                // archive, but the run ends at its next step without a package.
                addGlobalError(GENERAL_SEVERITY, CANNOT_OPEN_DESTINATION);
                failEntry(ENTRY_NOT_WRITTEN);
                continue;
            }
            out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            QString failure;
            switch (update::copyZipEntry(entry, out, COPY_PIECE)) {
            case update::ZipCopy::Copied:
                break;
            case update::ZipCopy::NotRead:
                failure = ENTRY_NOT_READ;
                break;
            case update::ZipCopy::NotWritten:
                addGlobalError(GENERAL_SEVERITY, CANNOT_WRITE_DESTINATION);
                failure = ENTRY_NOT_WRITTEN;
                break;
            }
            out.close();
            entry.close();
            // Asked after the close, so that a checksum mismatch in the second read is found too;
            // an earlier failure keeps its own text.
            if (failure.isEmpty() && entry.getZipError() != UNZ_OK)
                failure = ENTRY_NOT_READ;
            if (!failure.isEmpty()) {
                // No half-written file stays behind to be taken for the content.
                out.remove();
                failEntry(failure);
                continue;
            }
        }
        update::FileInfo file;
        // Unlike in copyFolder(), an entry with known content is still listed: two equal files in
        // an archive give one stored file and two entries with the same hash.
        file.name = listedName(name);
        file.hash = hash;
        file.size = QFileInfo(destination).size();
        process->files.append(file);
    }
    zip.close();
}

// Writes the descriptor beside the rule files. The version is the current time in milliseconds, so
// a later run gets a higher one as long as the clock is not set back.
bool YaraPackageGenerator::generatePackageDescriptor(const QString& folderPath)
{
    QFile file(folderPath + u'/' + DESCRIPTOR_FILE);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        TESK_LOG(Log::WARNING, 3269, yaraGeneratorLogCategory(), QStringLiteral("Error opening package descriptor file"));
        return false;
    }
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray text = yaraPackageDescriptor(process->files, SystemInfo::shortOperatingSystemName(),
                                                  QString::number(QDateTime::currentMSecsSinceEpoch()));
    // write() may only have filled the buffer; flush() brings out a failure such as a full disk
    // while it can still be returned.
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    return written;
}

// Collects an issue of the source in hand and needs a run in progress. It stops nothing by itself:
// the next step stores the list under that source and clears it.
void YaraPackageGenerator::addError(const QString& severity, const QString& message)
{
    TESK_LOG(Log::DEBUG, 3256, yaraGeneratorLogCategory(), QStringLiteral("Error occurred while processing yara source"),
             Log::createLogParameter(QStringLiteral("severity"), severity),
             Log::createLogParameter(QStringLiteral("message"), message));
    process->sourceErrors.append(
        QVariantMap{{QStringLiteral("severity"), severity}, {QStringLiteral("message"), message}});
}

// Like addError(), but for the run as a whole: the current source is finished first, then the next
// step finds the list not empty and ends the run.
void YaraPackageGenerator::addGlobalError(const QString& severity, const QString& message)
{
    TESK_LOG(Log::WARNING, 3257, yaraGeneratorLogCategory(), QStringLiteral("Error occurred while generating yara package"),
             Log::createLogParameter(QStringLiteral("severity"), severity),
             Log::createLogParameter(QStringLiteral("message"), message));
    process->globalErrors.append(
        QVariantMap{{QStringLiteral("severity"), severity}, {QStringLiteral("message"), message}});
}

} // namespace tesk::core
