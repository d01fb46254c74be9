/*
 * Sets up the engine kernel on a private resource folder and serves two kinds of call on it.
 * invoke() answers a command at once on the calling thread, while book() either subscribes a
 * callback to the channel or turns a request into work for the pool, whose answer reaches the
 * callback later. Refusals travel as texts: an empty one means the booking was accepted. Work
 * holds its own copies or shares of the descriptor, the engine and the input values, so a file
 * release or an engine swap does not pull them away while it runs. create() must prepare the
 * folder before the module exists, and shutdown() stops cloud exchanges, then the pool, then the
 * channel.
 */
#include "ekmmodule.h"

#include "commandanswer.h"
#include "externalprogram.h"
#include "filetypeengine.h"

#include "common/extension/ekmwire.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tesk::ekm {

namespace {

// Upper end of workerCount(), whatever the setup asks for: a parallel count of 500 still gives 64
// workers.
constexpr int maxWorkers = 64;
// Between attempts to create a resource folder that is not there yet.
constexpr auto folderRetryPause = std::chrono::milliseconds(100);

// The module's own log lines.
namespace logid {
constexpr quint64 SetUp = 7101;
constexpr quint64 EngineLoaded = 7102;
constexpr quint64 BookingRefused = 7103;
constexpr quint64 EarlierFilesRemoved = 7104;
constexpr quint64 EngineNotLoaded = 7106;
constexpr quint64 WorkLeftBehind = 7107;
} // namespace logid

// Archive and cloud work answer their own time-out (archives with result 5,
// the cloud with the reason); the booking's own watch only catches work
// stuck past it.
constexpr quint64 ownTimeoutGraceMs = 2000;

// The rc here says that the request was carried out, not that its outcome was good. An archive
// that timed out or a program with a non-zero exit status still comes back with rc Ok and tells
// its story inside "result".
QVariantMap requestResult(const QVariantMap& result)
{
    return {{key::rc(), int(rc::Ok)}, {key::result(), result}};
}

// Creates the folder (0700, its parents as the umask says), retrying until
// the time-out while it cannot.
void createFolder(const QString& path, qint64 createTimeoutMs)
{
    // The folder is tried at least once, even with a time-out of zero or a negative one, because
    // the clock is read after a failed attempt. Failure is not reported here: openResourceFolder()
    // finds out when it opens the path.
    QElapsedTimer clock;
    clock.start();
    while (!createPrivateFolder(path) && clock.elapsed() < createTimeoutMs)
        std::this_thread::sleep_for(folderRetryPause);
}

// Why another account could swap what lies in the folder, or an empty text.
QString unsafeFolder(const QString& folder, const struct stat& info, bool itself)
{
    // Compares with the effective user, the one that file access is decided by. The superuser is
    // accepted as owner of a folder above, such as "/", but not of the resource folder itself,
    // where itself is true.
    const uid_t self = ::geteuid();
    if (info.st_uid != self && (itself || info.st_uid != 0))
        return QStringLiteral("\"%1\" is owned by another account").arg(folder);
    // With the sticky bit, other accounts can create entries but not rename or remove ours. So
    // mode 1777, as /tmp usually has, passes, and 0777 is refused.
    if ((info.st_mode & S_IWOTH) && !(info.st_mode & S_ISVTX))
        return QStringLiteral("\"%1\" is writable by others without the sticky bit").arg(folder);
    return QString();
}

// Creates the folder when it is missing; returns it open, following no
// symbolic link in its last part, or -1 with error. The folder must be ours
// and each folder above it ours or the superuser's, none writable by others
// without the sticky bit.
int openResourceFolder(const QString& path, qint64 createTimeoutMs, QString& error)
{
    createFolder(path, createTimeoutMs);
    // The folder is opened before it is checked, and fstat() below asks this descriptor. What was
    // checked is therefore the very folder the store goes on to use, even if the path names
    // another one later.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = QStringLiteral("Could not open resource folder \"%1\": %2").arg(path, systemError(errno));
        return -1;
    }
    struct stat info{};
    QString unsafe = ::fstat(fd, &info) == 0 ? unsafeFolder(path, info, true) : systemError(errno);
    // Walks up one folder at a time and stops at the first objection. For "/a/b/c" it looks at
    // "/a/b", "/a" and "/", and does not enter the loop when the folder itself was already
    // refused.
    for (QString above = QFileInfo(path).path(); unsafe.isEmpty();) {
        if (::stat(QFile::encodeName(above).constData(), &info) != 0) {
            unsafe = QStringLiteral("\"%1\": %2").arg(above, systemError(errno));
            break;
        }
        unsafe = unsafeFolder(above, info, false);
        const QString next = QFileInfo(above).path();
        // The parent of "/" is "/" again, which is how the top is recognised; without this test
        // the loop would not end.
        if (next == above)
            break;
        above = next;
    }
    if (!unsafe.isEmpty()) {
        ::close(fd);
        error = QStringLiteral("Cannot use resource folder \"%1\": %2").arg(path, unsafe);
        return -1;
    }
    return fd;
}

// A setup value that must be a positive whole number; the default when it
// is left out.
quint64 positive(const QVariantMap& setup, const char* key, quint64 fallback, QString* error)
{
    // The result is usable even on error, since the fallback stands in for a bad value. The caller
    // has to look at error to learn that the setup was wrong.
    const QString name = QString::fromLatin1(key);
    if (!setup.contains(name))
        return fallback;
    bool ok = false;
    const quint64 value = setup.value(name).toULongLong(&ok);
    // Keeps the first complaint: with two bad values, the one read first in fromSetup() is
    // reported. A zero counts as bad here, while a key that is left out does not.
    if ((!ok || value == 0) && error && error->isEmpty())
        *error = QStringLiteral("Cannot set up the engine kernel: \"%1\" must be a positive whole number, not \"%2\"")
                     .arg(name, setup.value(name).toString());
    return ok && value > 0 ? value : fallback;
}

// Each stored file stays open while it has ids: the process may hold as
// many files open as its hard limit allows.
void raiseOpenFileLimit()
{
    // Lifts the soft limit to the hard one, which needs no privilege, and does so for the whole
    // process. A failure is ignored, and the old limit then stays in force.
    struct rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Modules whose teardown left work running; they live on for it.
void keepForLeftWork(std::shared_ptr<EkmModule> module)
{
    // A function-local static is initialised once even when several threads arrive together; the
    // mutex then guards the vector, as two modules may be shut down at the same time.
    static std::mutex mutex;
    // Never destroyed: the work may outlast the process's static objects.
    static auto* kept = new std::vector<std::shared_ptr<EkmModule>>();
    // Nothing takes a module out of the list again, so one that lands here lives until the process
    // ends, along with its folder descriptor and store.
    std::lock_guard lock(mutex);
    kept->push_back(std::move(module));
}

// Removes the entries an earlier run left: only names the store makes,
// never a folder, and a symbolic link only as a link. How many went.
int removeEarlierFiles(int folderFd)
{
    // fdopendir() takes over the descriptor it is given and closedir() closes it. The duplicate is
    // spent that way, and folderFd stays open for the store.
    const int listFd = ::dup(folderFd);
    DIR* folder = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!folder) {
        // When fdopendir() fails, the duplicate still belongs to this function and has to be
        // closed by hand.
        if (listFd >= 0)
            ::close(listFd);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (!ResourceStore::isStoreName(QString::fromLatin1(entry->d_name)))
            continue;
        struct stat info{};
        // The entry is judged without following it, so a symbolic link to a folder is not taken
        // for a folder and is unlinked as a link, leaving its target alone.
        if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode))
            continue;
        if (::unlinkat(folderFd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(folder);
    return removed;
}

// The payload of one engine's status event. book() sends one per engine to a new subscriber, so
// that it starts from the full picture.
QVariantMap statusChange(const QString& engineId, const QVariantMap& statusMap)
{
    return {{key::event(), int(event::EngineStatusChanged)}, {key::payload(), engineStatusPayload(engineId, statusMap)}};
}

// A refusal for an engine id that is not the one the request goes to.
QString wrongEngine(const QVariantMap& input, const QString& engineId)
{
    // A request without "engine_id" yields an empty text here and is refused like one that names a
    // foreign engine; no engine is picked by default.
    const QString asked = input.value(key::engineId()).toString();
    return asked == engineId ? QString() : QStringLiteral("Cannot find engine \"%1\"").arg(shownId(asked));
}

// The rule's limits a scan request carries; an absent, non-numeric or
// negative one sets none.
ScanLimits scanLimits(const QVariantMap& input)
{
    // An absent key and a limit of 0 are kept apart: the first gives nullopt, the second an
    // optional holding 0.
    const auto limit = [&](const QString& name) -> std::optional<quint64> {
        bool ok = false;
        const qlonglong value = input.value(name).toLongLong(&ok);
        if (!input.contains(name) || !ok || value < 0)
            return std::nullopt;
        return quint64(value);
    };
    // The values fill ScanLimits by position, so this order has to follow the order of its fields.
    return {limit(key::maxDepth()), limit(key::maxFiles()), limit(key::maxSize()), limit(key::maxTime())};
}

// Requests the protocol names but no engine here serves. request() tests them first, so they get a
// text of their own instead of "Unknown request".
bool isUnbuiltRequest(int id)
{
    return id == event::SanitizeFile || id == event::PreventDataLeak || id == event::DetermineVulnerability;
}

// How a reader of a stored file reads it.
enum class Reading {
    // Only at offsets it names (pread(), a mapping).
    AtOffsets,
    // From the descriptor's offset, which it moves (read(), lseek()).
    FromOffset,
};

// A stored file as one request's work reads it: the descriptor, the file's
// size where the store knows it for certain, and what keeps the descriptor
// open while the work holds a copy.
struct StoredFile
{
    int fd = -1;
    std::optional<quint64> size;
    std::shared_ptr<const void> keep;
};

// Opens the stored file as it was registered, whatever its path names by
// the time the work runs; created tells whether the store made it. A reader
// of a created file reads through the store's descriptor: at offsets always,
// from the offset while no other such reader holds it; other readers get a
// descriptor of their own. The refusal text, or an empty text.
QString openStored(ResourceStore& store, const QString& fileId, Reading reading, StoredFile& file, bool& created)
{
    try {
        // Set before anything is opened, because the choice of descriptor below depends on it and
        // the scans are told it too. An id the store rejects with a StoreError ends in the refusal
        // text.
        created = store.created(fileId);
        std::shared_ptr<Descriptor> fd;
        if (created && reading == Reading::AtOffsets) {
            // The hold goes into keep, so the store's descriptor and the size recorded with it
            // stay valid as long as one copy of the StoredFile exists. Readers that name their
            // offsets can share one descriptor without disturbing each other.
            const std::shared_ptr<const ResourceStore::Held> held = store.hold(fileId);
            file = {held->fd, held->size, held};
            return QString();
        }
        // An empty result means another reader is moving the shared offset at the moment. Two of
        // them on one descriptor would each skip what the other has read, so the next step opens a
        // separate one.
        if (created)
            fd = store.shareOffset(fileId);
        if (!fd)
            fd = std::make_shared<Descriptor>(store.open(fileId).release());
        // The size is left open on this path, and the reader has to find it out for itself. The
        // shared Descriptor closes the file when the last copy of the work is gone.
        file = {fd->get(), std::nullopt, fd};
    } catch (const StoreError& e) {
        return e.text;
    }
    return QString();
}

// These events repeat for as long as the subscription stands and go through the channel. Other
// event ids are treated as one-time requests and go through request().
bool isSubscription(int id)
{
    return id == event::EngineStatusChanged || id == event::EngineRestartFailed || id == event::LogChannel;
}

// Runs on a pool worker. A StoreError becomes a Failed answer here, so the booking still gets its
// callback with the reason.
QVariantMap detectFileType(int fd)
{
    QElapsedTimer clock;
    clock.start();
    QString description;
    try {
        description = FileTypeEngine::detect(fd);
    } catch (const StoreError& e) {
        return {{key::rc(), int(rc::Failed)}, {key::error(), e.text}};
    }
    return requestResult({{key::description(), description}, {key::duration(), quint64(clock.elapsed())}});
}

} // namespace

EkmSettings EkmSettings::fromSetup(const QVariantMap& setup, QString* error)
{
    // A missing key reads as an empty text, 0 or false through QVariant and raises no complaint.
    // The values read with positive() are the ones that are checked, and they fall back on the
    // defaults ArchiveLimits, SignatureSettings and EkmSettings start with.
    EkmSettings s;
    s.workingDirectory = setup.value(QStringLiteral("working_directory")).toString();
    s.engineRootPath = setup.value(QStringLiteral("engine_root_path")).toString();
    s.resourceRootPath = setup.value(QStringLiteral("resource_root_path")).toString();
    s.engineProcessPath = setup.value(QStringLiteral("engineprocess_path")).toString();
    s.engineProcess32Path = setup.value(QStringLiteral("engineprocess32_path")).toString();
    s.engineLogsDirectory = setup.value(QStringLiteral("engine_logs_directory")).toString();
    s.socketPath = setup.value(QStringLiteral("socket_path")).toString();
    s.parallelCounts = setup.value(QStringLiteral("parallel_counts")).toInt();
    s.customParallelCounts = setup.value(QStringLiteral("custom_parallel_counts")).toMap();
    s.resourceRootPathCreateTimeout = setup.value(QStringLiteral("resource_root_path_create_timeout")).toLongLong();
    s.cleanupFrequency = setup.value(QStringLiteral("cleanup_frequency")).toULongLong();
    s.enableEngineDebug = setup.value(QStringLiteral("enable_engine_debug")).toBool();
    s.staticContentPath = setup.value(QStringLiteral("static_content_path")).toString();
    s.programEnvironment = setup.value(QStringLiteral("program_environment")).toMap();
    SignatureSettings& sig = s.signature;
    sig.engineRootPath = s.engineRootPath;
    sig.temporaryDirectory = setup.value(QStringLiteral("temporary_directory")).toString();
    sig.extraFiles = setup.value(QStringLiteral("signature_files")).toStringList();
    sig.maxFileSize = positive(setup, "max_file_size", sig.maxFileSize, error);
    sig.maxScanSize = positive(setup, "max_scan_size", sig.maxScanSize, error);
    sig.maxRecursion = positive(setup, "max_recursion", sig.maxRecursion, error);
    sig.maxFiles = positive(setup, "max_files", sig.maxFiles, error);
    ArchiveLimits& archive = s.archive;
    archive.maxSessions = positive(setup, "archive_max_sessions", archive.maxSessions, error);
    archive.sessionIdleMs = positive(setup, "archive_session_idle_timeout", archive.sessionIdleMs, error);
    archive.maxPassBytes = positive(setup, "archive_max_pass_size", archive.maxPassBytes, error);
    s.teardownGraceMs = positive(setup, "teardown_grace_period", s.teardownGraceMs, error);
    return s;
}

int EkmSettings::workerCount() const
{
    // The largest count wins, as one pool serves all engines: 4 with custom counts of 8 and 2
    // gives 8 workers. With nothing set the maximum is 0 and is raised to 1, so that the pool can
    // work at all.
    int count = parallelCounts;
    for (const QVariant& custom : customParallelCounts)
        count = qMax(count, custom.toInt());
    return qBound(1, count, maxWorkers);
}

std::shared_ptr<EkmModule> EkmModule::create(const QVariantMap& setup, QVariantMap* answer)
{
    // Settings are checked before the disk is touched, so a wrong setup neither creates a folder
    // nor removes files. After a failure answer the caller gets a null pointer and no module
    // exists.
    QString settingError;
    const EkmSettings settings = EkmSettings::fromSetup(setup, &settingError);
    const auto fail = [answer](const QString& text) {
        *answer = {{key::rc(), int(rc::BadRequest)}, {key::error(), text}};
        return nullptr;
    };
    if (!settingError.isEmpty())
        return fail(settingError);
    if (settings.resourceRootPath.isEmpty())
        return fail(QStringLiteral("Cannot set up the engine kernel: \"resource_root_path\" is empty"));
    const QString environmentError = programEnvironmentError(settings.programEnvironment);
    if (!environmentError.isEmpty())
        return fail(environmentError);
    // Without a trailing slash, so that a symbolic link in the last part is
    // not followed.
    const QString folder = QDir::cleanPath(settings.resourceRootPath);
    QString error;
    const int folderFd = openResourceFolder(folder, settings.resourceRootPathCreateTimeout, error);
    if (folderFd < 0)
        return fail(error);
    // Has to come before the store is built: the removal goes by name, and a file made by this
    // module's own store would match as well.
    const int removed = removeEarlierFiles(folderFd);
    raiseOpenFileLimit();
    // From here on the module owns folderFd and closes it in its destructor, so no later step in
    // this function may close it.
    std::shared_ptr<EkmModule> module(new EkmModule(settings, folderFd));
    // A weak reference, as shutdown() shows by locking it. A strong one would keep the module
    // alive through itself, and its destructor would not run.
    module->m_self = module;
    try {
        // A failed load does not fail the set-up. The module goes on without this engine:
        // engines() leaves it out and request() refuses scans until an engine is put in the slot.
        module->m_signatures.swap(SignatureEngine::load(settings.signature, module->m_channel));
    } catch (const StoreError& e) {
        module->m_channel.log(LogLevel::Error, logid::EngineNotLoaded, QStringLiteral("Engine not loaded"),
                              {{key::engineId(), SignatureEngine::engineId()}, {key::error(), e.text}});
    }
    if (removed > 0)
        module->m_channel.log(LogLevel::Info, logid::EarlierFilesRemoved, QStringLiteral("Removed files of an earlier run"),
                              {{QStringLiteral("folder"), folder}, {QStringLiteral("count"), removed}});
    module->m_channel.log(LogLevel::Info, logid::SetUp, QStringLiteral("Engine kernel set up"),
                          {{QStringLiteral("resource_root_path"), folder},
                           {QStringLiteral("workers"), module->m_pool.workerCount()}});
    // engines() lists an optional engine only when its slot is filled, so a signature engine that
    // failed to load gets no "Engine loaded" line after its error line.
    for (const QString& engineId : module->engines().keys())
        module->m_channel.log(LogLevel::Info, logid::EngineLoaded, QStringLiteral("Engine loaded"),
                              {{key::engineId(), engineId}});
    *answer = {{key::rc(), int(rc::Ok)}, {key::module(), moduleName()}};
    return module;
}

EkmModule::EkmModule(const EkmSettings& settings, int folderFd)
    : m_settings(settings)
    , m_folderFd(folderFd)
    , m_store(folderFd, QDir::cleanPath(settings.resourceRootPath))
    , m_archives(m_store, settings.archive)
    , m_compression(m_store)
    , m_packages(settings.signature,
                 {FileTypeEngine::engineId(), SignatureEngine::engineId(), ArchiveEngine::engineId(),
                  CompressEngine::engineId(), CloudEngine::engineId(), YaraEngine::engineId()},
                 m_channel, m_signatures, m_cloud, m_yara, m_http, m_pool)
    , m_pool(settings.workerCount())
    , m_programEnvironment(programEnvironment(settings.programEnvironment))
{
    // yaraRequest() uses what m_yara.get() returns without testing it, so the slot needs an engine
    // from the very start, even one without rules.
    m_yara.swap(YaraEngine::empty());
}

EkmModule::~EkmModule()
{
    // The descriptor is closed after the pool has been told to stop, since work may still reach
    // files through the store. By the time a destructor runs, m_self can no longer be locked, so
    // keeping the module for left work depends on shutdown() being called while somebody still
    // owns it.
    shutdown();
    ::close(m_folderFd);
}

void EkmModule::shutdown()
{
    // Cloud exchanges in flight end now, so their work leaves the pool.
    m_http.stop();
    // The grace period is capped before it becomes a signed millisecond count. The returned number
    // is the work that had not ended when the grace period was over.
    const int left = m_pool.shutdown(std::chrono::milliseconds(qMin(m_settings.teardownGraceMs, longestTimeoutMs)));
    if (left > 0) {
        m_channel.log(LogLevel::Warning, logid::WorkLeftBehind, QStringLiteral("Teardown left work running"),
                      {{QStringLiteral("count"), left}, {QStringLiteral("grace_period"), m_settings.teardownGraceMs}});
        // That work may still use this module through captured pointers, such as the compression
        // task with its this. One more owner in the list keeps the members in place for it.
        if (const std::shared_ptr<EkmModule> self = m_self.lock())
            keepForLeftWork(self);
    }
    // Comes last so that the warning about left work can still go out through the channel.
    m_channel.shutdown();
}

QVariantMap EkmModule::invoke(const QVariantMap& message)
{
    // A missing or non-numeric command id becomes 0 and ends as an unknown command, unless the
    // package store claims it.
    const int id = message.value(key::mid()).toInt();
    const QVariantMap input = message.value(key::input()).toMap();
    try {
        if (PackageStore::isPackageCommand(id))
            return m_packages.invoke(id, input);
        return command(id, input);
    } catch (const StoreError& e) {
        // A full disk has its own code, so the caller can tell it from other failures. Exceptions
        // other than StoreError pass through to the entry point, which answers that the module
        // failed unexpectedly.
        return commandFailure(e.noSpace ? rc::NoSpace : rc::Failed, e.text);
    }
}

QVariantMap EkmModule::command(int id, const QVariantMap& input)
{
    // Both ids are read for every command, though each command uses at most one of them. One that
    // is absent is an empty text, and it is left to the store to reject it.
    const QString resourceId = input.value(key::resourceId()).toString();
    const QString fileId = input.value(key::fileId()).toString();
    switch (id) {
    case mid::CreateResource:
        return commandSuccess({{key::resourceId(), m_store.create()}});
    case mid::AppendResource:
        m_store.append(resourceId, input.value(key::chunk()).toByteArray());
        return commandSuccess();
    case mid::CloseResource:
        m_store.close(resourceId);
        return commandSuccess();
    case mid::DestroyResource:
        // The presence of the key decides, not its value: a "file_id" that is present but empty
        // still goes to releaseFile() and does not fall back on the resource.
        if (input.contains(key::fileId()))
            m_store.releaseFile(fileId);
        else
            m_store.destroyResource(resourceId);
        return commandSuccess();
    case mid::AddLocalResource:
        return commandSuccess({{key::resourceId(), m_store.addLocal(input.value(key::filePath()).toString(),
                                                             input.value(key::isDownloadFile()).toBool())}});
    case mid::GetResourceInfo: {
        const quint64 size = m_store.size(fileId);
        QVariantMap info{{key::fileSize(), size}};
        const quint32 chunkSize = input.value(key::chunkSize()).toUInt();
        // Without a chunk size there is nothing to divide by, and the count is left out of the
        // answer. Otherwise it is rounded up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3, and
        // an empty file gives 0.
        if (chunkSize != 0)
            info.insert(key::chunkNumber(), quint64((size + chunkSize - 1) / chunkSize));
        return commandSuccess(info);
    }
    case mid::GetResourceChunk:
        return commandSuccess({{key::data(), m_store.readChunk(fileId, input.value(key::chunkSize()).toUInt(),
                                                         input.value(key::chunkIndex()).toULongLong())}});
    case mid::MarkResourceUsage:
        m_store.markUsage(fileId);
        return commandSuccess();
    case mid::GetResourcePath:
        return commandSuccess({{key::resourcePath(), m_store.path(fileId)}});
    case mid::HashFile: {
        QString newFileId;
        // newFileId is filled by this call, so the answer can be put together only afterwards. The
        // time-out is 0 when the request carries none.
        const Digests digests = m_store.hash(resourceId, input.value(key::timeout()).toULongLong(), newFileId);
        return commandSuccess({{key::md5(), digests.md5},
                        {key::sha1(), digests.sha1},
                        {key::sha256(), digests.sha256},
                        {key::fileId(), newFileId}});
    }
    case mid::StopHashFile:
        m_store.stopHash(resourceId);
        return commandSuccess();
    case mid::EngineStatus:
        return engineStatus(input);
    default:
        return commandFailure(rc::BadRequest, QStringLiteral("Unknown command %1").arg(id));
    }
}

QVariantMap EkmModule::engines() const
{
    // Built anew on each call. The first three engines are always listed; the others can be
    // swapped at run time, and each is held by a shared pointer while its status is read, so a
    // swap in between does not free it.
    QVariantMap engines{{FileTypeEngine::engineId(), FileTypeEngine::statusMap()},
                        {ArchiveEngine::engineId(), ArchiveEngine::statusMap()},
                        {CompressEngine::engineId(), CompressEngine::statusMap()}};
    if (const std::shared_ptr<const SignatureEngine> signatures = m_signatures.get())
        engines.insert(SignatureEngine::engineId(), signatures->statusMap());
    if (const std::shared_ptr<const CloudEngine> cloud = m_cloud.get())
        engines.insert(CloudEngine::engineId(), cloud->statusMap());
    if (const std::shared_ptr<const YaraEngine> yara = m_yara.get())
        engines.insert(YaraEngine::engineId(), yara->statusMap());
    return engines;
}

QVariantMap EkmModule::engineStatus(const QVariantMap& input) const
{
    const QVariantMap engines = this->engines();
    // Without an engine id the answer maps every engine to its status. With one it has the same
    // shape but a single entry, so a caller can read both alike.
    if (!input.contains(key::engineId()))
        return commandSuccess(engines);
    const QString engineId = input.value(key::engineId()).toString();
    if (!engines.contains(engineId))
        return commandFailure(rc::BadRequest, QStringLiteral("Cannot find engine \"%1\"").arg(shownId(engineId)));
    return commandSuccess({{engineId, engines.value(engineId)}});
}

QVariantMap EkmModule::book(const QVariantMap& message, yvo_callback callback, void* context)
{
    const int id = message.value(key::event()).toInt();
    const QVariantMap input = message.value(key::input()).toMap();
    QString refusal;
    // Tested before anything is booked, since work without a callback would have nobody to answer
    // to.
    if (!callback) {
        refusal = QStringLiteral("Cannot book %1 without a callback").arg(id);
    } else if (isSubscription(id)) {
        QList<QVariantMap> first;
        // The other two subscriptions start with no messages; this one is given the present state
        // of each engine, because later events report changes.
        if (id == event::EngineStatusChanged) {
            const QVariantMap engines = this->engines();
            for (auto engine = engines.cbegin(); engine != engines.cend(); ++engine)
                first << statusChange(engine.key(), engine.value().toMap());
        }
        // The first messages are handed over together with the subscription instead of being sent
        // separately, which leaves their order against later events to the channel.
        m_channel.subscribe(id, callback, context, first);
        return {{key::rc(), int(rc::Ok)}};
    } else {
        // Rc Ok means that the request was taken on. Its result, or its failure, reaches the
        // callback separately, possibly before book() has returned.
        refusal = request(id, input, callback, context);
        if (refusal.isEmpty())
            return {{key::rc(), int(rc::Ok)}};
    }
    m_channel.log(LogLevel::Warning, logid::BookingRefused, QStringLiteral("Booking refused"),
                  {{key::event(), id}, {key::error(), refusal}});
    return {{key::rc(), int(rc::BadRequest)}, {key::error(), refusal}};
}

QString EkmModule::request(int id, const QVariantMap& input, yvo_callback callback, void* context)
{
    const QString fileId = input.value(key::fileId()).toString();
    // A request without a time-out gets 0, which gives a deadline that is due at once rather than
    // none as far as this function is concerned; it sets no default.
    const quint64 timeout = input.value(key::timeout()).toULongLong();
    if (isUnbuiltRequest(id))
        return QStringLiteral("Request %1 is not supported by this engine kernel: it has no such engine").arg(id);
    if (id == event::CloudResult)
        return cloudRequest(input, callback, context);
    if (id == event::ApplyYaraRule)
        return yaraRequest(input, callback, context);
    if (id == event::Archive || id == event::Compress) {
        const QString engineId = id == event::Archive ? ArchiveEngine::engineId() : CompressEngine::engineId();
        QString refusal = wrongEngine(input, engineId);
        if (!refusal.isEmpty())
            return refusal;
        BookingPool::Work task;
        // Adds the grace without wrapping round: 5000 gives 7000, and a time-out at the largest
        // value gets 0 added. A plain sum would wrap to a tiny number there and the watch would
        // end the work at once.
        const quint64 watch = timeout + qMin(ownTimeoutGraceMs, std::numeric_limits<quint64>::max() - timeout);
        if (id == event::Archive) {
            std::optional<QVariantMap> ready;
            BookingPool::Work ahead;
            BookingPool::Work spares;
            // Leaves either a task to run or, in ready, a result that is already there. ahead and
            // spares are extra work for later requests and may be empty.
            refusal = m_archives.book(input, timeout, task, ready, ahead, spares);
            if (!refusal.isEmpty())
                return refusal;
            // Nobody waits for their answers; dropped at shutdown like any work.
            for (BookingPool::Work* background : {&ahead, &spares}) {
                // An empty function must not be submitted. Whether the pool takes this work does
                // not matter to the request, so the return value is not looked at.
                if (*background)
                    m_pool.submit([](QVariantMap*, void*) {}, nullptr, engineId, watch, std::move(*background));
            }
            if (ready) {
                // Extracted ahead: answered here, on the booking thread. Its
                // resource then belongs to the caller, as any entry's.
                if (m_pool.answerNow(callback, context, engineId, requestResult(*ready)))
                    return QString();
                // Since the answer was not delivered, no caller will ever learn this id or destroy
                // the resource, so it is given back to the store here.
                const QString resourceId = ready->value(key::resourceId()).toString();
                if (!resourceId.isEmpty())
                    m_store.discard(resourceId);
                return QStringLiteral("The engine kernel is shutting down");
            }
        } else {
            // Taken at booking time, so time spent waiting for a worker counts: a request with
            // 5000 ms that waits 2000 has 3000 left to compress.
            const auto deadline = deadlineAfter(timeout);
            task = [this, input, deadline](const std::atomic<bool>& stop) {
                return m_compression.compress(input, WorkLimit{deadline, &stop});
            };
        }
        const bool accepted = m_pool.submit(callback, context, engineId, watch,
                                            [task](const std::atomic<bool>& stop) { return requestResult(task(stop)); });
        return accepted ? QString() : QStringLiteral("The engine kernel is shutting down");
    }
    if (id == event::ScanFile) {
        // A missing engine is reported under the id the request asked for. The comparison with the
        // signature engine's id is made only when that engine is loaded.
        const QString refusal = m_signatures.get() ? wrongEngine(input, SignatureEngine::engineId())
                                             : QStringLiteral("Cannot find engine \"%1\"")
                                                   .arg(shownId(input.value(key::engineId()).toString()));
        if (!refusal.isEmpty())
            return refusal;
    } else if (id != event::DetectFileType && id != event::ExternalScan && id != event::ExternalAction) {
        return QStringLiteral("Unknown request %1").arg(id);
    }
    // Gives an unknown file a refusal at booking time instead of a failed answer later. The file
    // can still go between this test and the opening, and openStored() then reports it.
    if (!m_store.contains(fileId))
        return QStringLiteral("Cannot find resource or file \"%1\"").arg(shownId(fileId));
    bool accepted = false;
    if (id == event::ScanFile || id == event::DetectFileType) {
        const QString refusal = id == event::ScanFile ? QString() : wrongEngine(input, FileTypeEngine::engineId());
        if (!refusal.isEmpty())
            return refusal;
        StoredFile file;
        bool created = false;
        // The signature scan reads a created file by pread() or a mapping.
        const Reading reading = id == event::ScanFile ? Reading::AtOffsets : Reading::FromOffset;
        if (QString failure = openStored(m_store, fileId, reading, file, created); !failure.isEmpty())
            return failure;
        if (id == event::ScanFile) {
            // A share of the engine the scan starts on: a load may swap it meanwhile.
            std::shared_ptr<const SignatureEngine> engine = m_signatures.get();
            // This is a second read of the slot, separate from the check further up, so its result
            // is tested on its own.
            if (!engine)
                return QStringLiteral("Cannot find engine \"%1\"").arg(SignatureEngine::engineId());
            const auto deadline = deadlineAfter(timeout);
            const ScanLimits limits = scanLimits(input);
            // The file, captured by copy, keeps its descriptor open until the work is dropped, and
            // the engine share keeps the signatures loaded. The StoreError is caught inside so
            // that it becomes the booking's answer.
            accepted = m_pool.submit(callback, context, SignatureEngine::engineId(), timeout,
                                     [engine, file, deadline, created, limits](const std::atomic<bool>&) {
                                         try {
                                             return requestResult(
                                                 engine->scan(file.fd, deadline, created, limits, file.size));
                                         } catch (const StoreError& e) {
                                             return QVariantMap{{key::rc(), int(rc::Failed)}, {key::error(), e.text}};
                                         }
                                     });
        } else {
            accepted = m_pool.submit(callback, context, FileTypeEngine::engineId(), timeout,
                                     [file](const std::atomic<bool>&) { return detectFileType(file.fd); });
        }
    } else {
        // A program is given a path, unlike the engines, which read through a descriptor.
        const QString path = m_store.path(fileId);
        const QString name = input.value(key::name()).toString();
        const std::optional<QStringList> words = splitCommandLine(input.value(key::command()).toString());
        if (!words || words->isEmpty())
            return QStringLiteral("Cannot run \"%1\": its command line is empty or has an open quote").arg(shownId(name));
        const QByteArray cmdInput = input.value(key::cmdInput()).toString().toUtf8();
        // The path is added after the splitting, so one with spaces stays a single argument: "scan
        // --fast" becomes "scan", "--fast" and the path.
        const QStringList arguments = *words + QStringList{path};
        // Copied into locals so that the [=] below captures the values themselves. The work then
        // needs no access to the module's members.
        const QString folder = m_settings.workingDirectory;
        const QStringList environment = m_programEnvironment;
        // The pool's watch runs from now: a program that waited for a worker
        // has that much less time, so that it is still killed before the watch.
        const auto killAt = std::chrono::steady_clock::now() + programTimeout(qMin(timeout, longestTimeoutMs));
        accepted = m_pool.submit(callback, context, name, timeout,
                                 [=](const std::atomic<bool>& stop) {
                                     // Turns the fixed end time back into a duration once a worker
                                     // is free. With 10 s allowed and 4 s spent waiting, 6 s are
                                     // left; after too long a wait it is held at 0 instead of
                                     // going negative.
                                     const auto left = std::max(std::chrono::milliseconds(0),
                                                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    killAt - std::chrono::steady_clock::now()));
                                     const ProgramRun run = runProgram(arguments, cmdInput, left, stop, folder,
                                                                       environment);
                                     // The exit status is passed on without being judged. After a
                                     // time-out the fixed text takes the place of the program's
                                     // error output, while whatever it had written to its output
                                     // is still returned.
                                     return requestResult({{key::name(), name},
                                                           {key::duration(), quint64(run.durationMs)},
                                                           {key::returnValue(), run.exitStatus},
                                                           {key::output(), QString::fromUtf8(run.output)},
                                                           {key::error(), run.timedOut ? QStringLiteral("timed out")
                                                                                       : QString::fromUtf8(run.error)}});
                                 });
    }
    return accepted ? QString() : QStringLiteral("The engine kernel is shutting down");
}

QString EkmModule::cloudRequest(const QVariantMap& input, yvo_callback callback, void* context)
{
    const std::shared_ptr<const CloudEngine> engine = m_cloud.get();
    if (!engine)
        return QStringLiteral("Cannot find engine \"%1\"").arg(shownId(input.value(key::engineId()).toString()));
    QString refusal = wrongEngine(input, CloudEngine::engineId());
    if (!refusal.isEmpty())
        return refusal;
    // The engine is given the capped time-out itself and the pool a later watch, 7000 ms for 5000,
    // so the engine has time to answer with its own reason first.
    const quint64 timeout = qMin(input.value(key::timeout()).toULongLong(), longestTimeoutMs);
    const quint64 watch = timeout + ownTimeoutGraceMs;
    bool known = false;
    // A text that is no number converts to 0, which could pass for a task. known keeps the two
    // apart.
    const int task = input.value(key::taskType()).toInt(&known);
    BookingPool::Work work;
    if (known && task == cloudtask::Submit) {
        const QString fileId = input.value(key::fileId()).toString();
        if (!m_store.contains(fileId))
            return QStringLiteral("Cannot find resource or file \"%1\"").arg(shownId(fileId));
        std::shared_ptr<Descriptor> fd;
        try {
            // Opened while booking, so the upload reads the file as it was then, even if the
            // resource is released before a worker is free. The descriptor is shared because the
            // work may be copied, and it closes with the last copy.
            fd = std::make_shared<Descriptor>(m_store.open(fileId).release());
        } catch (const StoreError& e) {
            return e.text;
        }
        work = [engine, fd, timeout](const std::atomic<bool>&) { return engine->submit(fd->get(), timeout); };
    } else if (known && task == cloudtask::Status) {
        const QString dataId = input.value(key::id()).toString();
        // A status query is about an earlier submission and needs just its id, so no stored file
        // is looked up or opened.
        work = [engine, dataId, timeout](const std::atomic<bool>&) { return engine->status(dataId, timeout); };
    } else {
        return QStringLiteral("Unknown cloud task \"%1\"").arg(shownId(input.value(key::taskType()).toString()));
    }
    return m_pool.submit(callback, context, CloudEngine::engineId(), watch, std::move(work))
             ? QString()
             : QStringLiteral("The engine kernel is shutting down");
}

QString EkmModule::yaraRequest(const QVariantMap& input, yvo_callback callback, void* context)
{
    QString refusal = wrongEngine(input, YaraEngine::engineId());
    if (!refusal.isEmpty())
        return refusal;
    const QString fileId = input.value(key::fileId()).toString();
    if (!m_store.contains(fileId))
        return QStringLiteral("Cannot find resource or file \"%1\"").arg(shownId(fileId));
    StoredFile file;
    bool created = false;
    // A created file is mapped, any other read whole by pread().
    refusal = openStored(m_store, fileId, Reading::AtOffsets, file, created);
    if (!refusal.isEmpty())
        return refusal;
    // Options other than "fast" mean nothing to this engine.
    const QJsonObject preference =
        QJsonDocument::fromJson(input.value(key::preference()).toString().toUtf8()).object();
    // Absent, malformed or non-object JSON gives an empty object, and fast is then false; a bad
    // preference does not refuse the request.
    const bool fast = preference.value(QStringLiteral("fast")).toBool();
    // The rule set the scan starts on: a load may swap it meanwhile.
    const std::shared_ptr<const YaraEngine> engine = m_yara.get();
    const quint64 timeout = qMin(input.value(key::timeout()).toULongLong(), longestTimeoutMs);
    // "max_file_size" from the setup thus bounds rule scans as well as signature scans.
    const quint64 maxBytes = m_settings.signature.maxFileSize;
    // libyara answers its own time-out, rounded up to whole seconds.
    const quint64 watch = timeout + 1000 + ownTimeoutGraceMs;
    // The extra second in the watch covers the rounding: 1500 ms may run as 2 s in libyara, and
    // the watch ends at 4500 ms, after the engine's own answer is due.
    return m_pool.submit(callback, context, YaraEngine::engineId(), watch,
                         [engine, file, timeout, fast, created, maxBytes](const std::atomic<bool>&) {
                             return requestResult(engine->scan(file.fd, timeout, fast, created, maxBytes));
                         })
             ? QString()
             : QStringLiteral("The engine kernel is shutting down");
}

QVariantMap EkmModule::unbook(const QVariantMap& message, yvo_callback callback, std::optional<void*> context)
{
    // Ends subscriptions on the channel; requests already handed to the pool are not touched. The
    // answer is Ok whether or not a subscription matched.
    m_channel.unsubscribe(message.value(key::event()).toInt(), callback, context);
    return {{key::rc(), int(rc::Ok)}};
}

} // namespace tesk::ekm
