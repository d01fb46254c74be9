#include "signatureengine.h"

#include "eventchannel.h"
#include "filetypeengine.h"
#include "resourcestore.h"

#include "common/extension/ekmwire.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>

#include <clamav.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <vector>

namespace tesk::ekm {

namespace {

const QString engineName = QStringLiteral("Signature scanner");

// The set as the module carries it; the manifest gives its version and date.
const QString setResources = QStringLiteral(":/ekm/signatures/");
const QStringList setFiles{QStringLiteral("quillon.ndb"), QStringLiteral("quillon.hsb")};
const QString manifest = QStringLiteral("set.json");

// libclamav's names for content it left unscanned past a limit, and the
// setting each limit comes from.
const QString limitPrefix = QStringLiteral("Heuristics.Limits.Exceeded.");

namespace logid {
constexpr quint64 LibraryMessage = 7105;
} // namespace logid

// libclamav names the signatures of a set that carries no signature of its
// own with this suffix; the set's names are reported as the set spells them.
const QString unsignedSuffix = QStringLiteral(".UNOFFICIAL");

// libclamav's message callback is one for the process; its lines go to the
// channel of the engines alive (one module's), counted so that a scratch
// engine going leaves the running one's channel in place.
std::mutex g_messageMutex;
EventChannel* g_messageChannel = nullptr;
int g_messageUsers = 0;

void useChannel(EventChannel* channel)
{
    std::lock_guard lock(g_messageMutex);
    if (g_messageChannel == channel) {
        ++g_messageUsers;
    } else {
        g_messageChannel = channel;
        g_messageUsers = 1;
    }
}

void leaveChannel(EventChannel* channel)
{
    std::lock_guard lock(g_messageMutex);
    if (g_messageChannel == channel && --g_messageUsers <= 0) {
        g_messageChannel = nullptr;
        g_messageUsers = 0;
    }
}

void libraryMessage(enum cl_msg severity, const char*, const char* message, void*)
{
    const LogLevel level = severity >= CL_MSG_ERROR  ? LogLevel::Error
                         : severity >= CL_MSG_WARN   ? LogLevel::Warning
                                                     : LogLevel::Debug;
    std::lock_guard lock(g_messageMutex);
    if (g_messageChannel)
        g_messageChannel->log(level, logid::LibraryMessage, QStringLiteral("Signature library message"),
                              {{QStringLiteral("message"), QString::fromLocal8Bit(message).trimmed()}});
}

// cl_init() runs once per process; its outcome holds for every later set-up.
cl_error_t initialiseLibrary()
{
    static std::once_flag once;
    static cl_error_t outcome = CL_SUCCESS;
    std::call_once(once, [] {
        cl_set_clcb_msg(libraryMessage);
        outcome = cl_init(CL_INIT_DEFAULT);
    });
    return outcome;
}

[[noreturn]] void loadFailure(const QString& text)
{
    throw StoreError{text};
}

QString libraryError(cl_error_t code)
{
    return QString::fromLocal8Bit(cl_strerror(code));
}

QByteArray resource(const QString& name)
{
    QFile file(setResources + name);
    if (!file.open(QIODevice::ReadOnly))
        loadFailure(QStringLiteral("Cannot read signature file \"%1\": it is not part of the module").arg(name));
    return file.readAll();
}

// Writes the set's files into the folder, touching no other name there.
void writeSet(const QString& folder)
{
    struct stat info{};
    if (::lstat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISLNK(info.st_mode))
        loadFailure(QStringLiteral("Cannot use signature folder \"%1\": it is a symbolic link").arg(folder));
    // The folder is the module's own: one an earlier version left open is
    // closed too.
    if (!createPrivateFolder(folder) || ::chmod(QFile::encodeName(folder).constData(), 0700) != 0)
        loadFailure(QStringLiteral("Could not create signature folder \"%1\"").arg(folder));
    const QDir dir(folder);
    for (const QString& name : setFiles) {
        QSaveFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
            || file.write(resource(name)) < 0 || !file.commit())
            loadFailure(QStringLiteral("Could not write signature file \"%1\": %2").arg(file.fileName(), file.errorString()));
    }
}

void setLimit(cl_engine* engine, cl_engine_field field, quint64 value)
{
    const cl_error_t code =
        cl_engine_set_num(engine, field, (long long)qMin(value, quint64(std::numeric_limits<long long>::max())));
    if (code != CL_SUCCESS)
        loadFailure(QStringLiteral("Could not set a limit of the signature engine: %1").arg(libraryError(code)));
}

struct EngineDeleter
{
    void operator()(cl_engine* engine) const { cl_engine_free(engine); }
};

// What the callbacks of one scan share.
struct ScanContext
{
    // Held until libclamav has taken the engine's time limit into the scan.
    std::unique_lock<std::mutex>* start;
    // The first name libclamav alerted with: it leaves the scan's own name
    // unset for a file over the size limit.
    QString alert;
    const tesk::ekm::ScanLimits& limits;
    // The engine's own bound on one layer: libclamav unpacks a member no
    // further, and scans what it has without a word.
    quint64 maxLayerBytes;
    std::chrono::steady_clock::time_point started;
    quint64 members = 0;
    quint64 memberBytes = 0;
    // The descriptors of the layers being scanned, the file's own first: a
    // layer that reads the same one as an outer layer is a part of it.
    std::vector<int> open{};
    // The rule's limit that stopped the scan, as "\"setting\" (value)".
    QString limitHit{};
    // The size of the file scanned, set before the scan starts.
    quint64 fileBytes = 0;

    cl_error_t hit(const char* setting, const QString& value)
    {
        limitHit = QStringLiteral("\"%1\" (%2)").arg(QLatin1String(setting), value);
        return CL_VIRUS;
    }

    // The rule's time and size, and the engine's bound on one layer, with
    // bytes more of members; CL_CLEAN within them.
    cl_error_t within(quint64 bytes)
    {
        if (limits.maxTimeMs && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(*limits.maxTimeMs))
            // As the rule states it: minutes.
            return hit("timeout", QString::number(double(*limits.maxTimeMs) / 60000.0));
        if (limits.maxSize && memberBytes + bytes > *limits.maxSize)
            return hit("max_size_files", QString::number(*limits.maxSize >> 20));
        if (maxLayerBytes > 0 && bytes >= maxLayerBytes)
            return hit("max_file_size", QString::number(maxLayerBytes));
        return CL_CLEAN;
    }

    // The size of the innermost layer open, in which a member stored as it
    // is lies; none (the largest size) where it cannot be told.
    quint64 innermostLayerBytes() const
    {
        if (open.size() <= 1)
            return fileBytes;
        struct stat info{};
        if (open.back() >= 0 && ::fstat(open.back(), &info) == 0 && info.st_size >= 0)
            return quint64(info.st_size);
        return std::numeric_limits<quint64>::max();
    }
};

// A member an archive declares, before libclamav unpacks it: one whose
// declared size is already past a limit is not unpacked at all. A header
// that cannot be true counts no more than the layer that holds it: a member
// stored as it is (its size in the container is its size, as in cpio) is no
// larger than that layer, and one that claims more bytes in its container
// than the layer holds is not what its header says. Random bytes begin like
// a cpio header declaring gigabytes about once in 65,536 files, and about
// one 4 MiB file of a thousand holds a zip member's header by chance. What
// libclamav does unpack of such a member still meets every limit as a layer.
cl_error_t memberDeclared(const char*, unsigned long inContainer, const char*, unsigned long declared, int,
                          unsigned int, void* context)
{
    auto* scan = static_cast<ScanContext*>(context);
    if (!scan)
        return CL_CLEAN;
    if (!scan->limitHit.isEmpty())
        return CL_VIRUS;
    quint64 bytes = quint64(declared);
    const quint64 layer = scan->innermostLayerBytes();
    if (inContainer == declared || quint64(inContainer) > layer)
        bytes = std::min(bytes, layer);
    return scan->within(bytes);
}

// Every layer libclamav unpacks passes here before it is scanned; one past
// a rule's limit ends the scan with an alert, so that it is never clean.
// The nesting level is the number of layers open around it: libclamav
// hands a level only to a callback that first reads the whole layer into
// memory, which a bomb's member would fill.
cl_error_t layerStarted(int fd, const char*, void* context)
{
    auto* scan = static_cast<ScanContext*>(context);
    if (!scan)
        return CL_CLEAN;
    const size_t level = scan->open.size();
    const bool part = fd < 0 || std::find(scan->open.begin(), scan->open.end(), fd) != scan->open.end();
    scan->open.push_back(fd);
    if (!scan->limitHit.isEmpty())
        return CL_VIRUS;
    if (level == 0)
        return CL_CLEAN;
    const tesk::ekm::ScanLimits& limits = scan->limits;
    // A member of level L comes out of a container at nesting level L - 1.
    if (limits.maxDepth && quint64(level - 1) > *limits.maxDepth)
        return scan->hit("max_recursion_level", QString::number(*limits.maxDepth));
    if (limits.maxFiles && ++scan->members > *limits.maxFiles)
        return scan->hit("max_number_files", QString::number(*limits.maxFiles));
    // A part of an outer layer, read where it lies, unpacks nothing.
    struct stat info{};
    const quint64 bytes = !part && ::fstat(fd, &info) == 0 && info.st_size > 0 ? quint64(info.st_size) : 0;
    const cl_error_t within = scan->within(bytes);
    scan->memberBytes += bytes;
    return within;
}

// Only the innermost layer ends: an end of another leaves the count of
// those open as it is, so that a layer is never counted shallower.
cl_error_t layerEnded(int fd, int, const char*, void* context)
{
    auto* scan = static_cast<ScanContext*>(context);
    if (scan && !scan->open.empty() && scan->open.back() == fd)
        scan->open.pop_back();
    return CL_CLEAN;
}

// The first callback of a scan comes once libclamav has taken the engine's
// time limit into the scan; the next scan may set its own from then on.
cl_error_t scanStarted(int, const char*, void* context)
{
    auto* scan = static_cast<ScanContext*>(context);
    if (scan && scan->start->owns_lock())
        scan->start->unlock();
    return CL_CLEAN;
}

void alerted(int, const char* name, void* context)
{
    auto* scan = static_cast<ScanContext*>(context);
    if (scan && scan->alert.isEmpty() && name)
        scan->alert = QString::fromUtf8(name);
}

// The "scan_result" and "description" of libclamav's outcome; name is the
// threat libclamav named.
std::pair<int, QString> scanVerdict(cl_error_t code, const QString& name, const SignatureSettings& settings)
{
    if (code == CL_CLEAN)
        return {0, QString()};
    if (code == CL_ETIMEOUT)
        return {3, QStringLiteral("Not scanned whole: the time-out was hit")};
    if (code != CL_VIRUS)
        return {3, libraryError(code)};
    if (!name.startsWith(limitPrefix)) {
        QString threat = name;
        if (threat.endsWith(unsignedSuffix))
            threat.chop(unsignedSuffix.size());
        return {1, threat};
    }
    struct Limit
    {
        const char* name;
        const char* setting;
        quint64 value;
    };
    const Limit limits[] = {
        {"MaxFileSize", "max_file_size", settings.maxFileSize},
        {"MaxScanSize", "max_scan_size", settings.maxScanSize},
        {"MaxRecursion", "max_recursion", settings.maxRecursion},
        {"MaxFiles", "max_files", settings.maxFiles},
    };
    const QString hit = name.mid(limitPrefix.size());
    for (const Limit& limit : limits) {
        if (hit == QLatin1String(limit.name))
            return {3, QStringLiteral("Not scanned whole: the limit \"%1\" (%2) was hit")
                           .arg(QLatin1String(limit.setting))
                           .arg(limit.value)};
    }
    if (hit == QLatin1String("MaxScanTime"))
        return {3, QStringLiteral("Not scanned whole: the time-out was hit")};
    return {3, QStringLiteral("Not scanned whole: the limit \"%1\" was hit").arg(hit)};
}

cl_error_t scanMemory(const void* start, size_t length, const char** threat, unsigned long* scanned,
                      cl_engine* engine, cl_scan_options* options, ScanContext* context)
{
    cl_error_t code = CL_EMEM;
    if (cl_fmap_t* map = cl_fmap_open_memory(start, length)) {
        code = cl_scanmap_callback(map, nullptr, threat, scanned, engine, options, context);
        cl_fmap_close(map);
    }
    return code;
}

// The file's pages as they lie in the page cache: libclamav reads a
// descriptor into memory of its own, page by page, and pays a copy and the
// faults of that memory for every page. A small file is read into memory
// instead: its one copy costs less than a mapping, whose removal stops every
// CPU the process runs on to flush it. An empty file, or one that cannot be
// mapped or read, goes by its descriptor. size is the file's, 0 when empty or
// unknown: the caller has read it already.
cl_error_t scanMapped(int fd, quint64 size, const char** threat, unsigned long* scanned, cl_engine* engine,
                      cl_scan_options* options, ScanContext* context)
{
    void* start = MAP_FAILED;
    if (size > 0 && size <= quint64(SignatureEngine::readWholeUpTo)) {
        QByteArray bytes;
        if (readBytesAt(fd, 0, qint64(size), bytes) && !bytes.isEmpty())
            return scanMemory(bytes.constData(), size_t(bytes.size()), threat, scanned, engine, options, context);
    } else if (size > 0 && size <= std::numeric_limits<size_t>::max()) {
        start = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    }
    if (start == MAP_FAILED)
        return cl_scandesc_callback(fd, nullptr, threat, scanned, engine, options, context);
    const size_t length = size_t(size);
    const cl_error_t code = scanMemory(start, length, threat, scanned, engine, options, context);
    ::munmap(start, length);
    return code;
}

QString temporaryFolder(const SignatureSettings& settings)
{
    return settings.temporaryDirectory.isEmpty()
             ? QDir(settings.engineRootPath).filePath(SignatureEngine::engineId() + QStringLiteral(".tmp"))
             : QDir::cleanPath(settings.temporaryDirectory);
}

} // namespace

QString SignatureEngine::engineId()
{
    return QStringLiteral("sigav_1_linux");
}

std::unique_ptr<SignatureEngine> SignatureEngine::load(const SignatureSettings& settings, EventChannel& channel)
{
    if (settings.engineRootPath.isEmpty())
        loadFailure(QStringLiteral("Cannot load the signature engine: \"engine_root_path\" is empty"));
    const QString folder = QDir(settings.engineRootPath).filePath(engineId());
    writeSet(folder);
    // The set's files one by one: whatever else lies in the folder is not ours.
    QStringList files;
    for (const QString& name : setFiles)
        files << QDir(folder).filePath(name);
    std::unique_ptr<SignatureEngine> result = compile(settings, channel, files);
    const QJsonObject set = QJsonDocument::fromJson(resource(manifest)).object();
    result->m_databaseVersion = set.value(QStringLiteral("version")).toString();
    const QDateTime date = QDateTime::fromString(set.value(QStringLiteral("date")).toString(), Qt::ISODate);
    result->m_definitionTime = date.isValid() ? quint64(date.toMSecsSinceEpoch()) : 0;
    result->keepProperties();
    return result;
}

std::unique_ptr<SignatureEngine> SignatureEngine::load(const SignatureSettings& settings, EventChannel& channel,
                                                       const SignatureDatabase& database)
{
    if (database.files.isEmpty())
        loadFailure(QStringLiteral("Cannot load the signature engine: the database holds no signature file"));
    std::unique_ptr<SignatureEngine> result = compile(settings, channel, database.files);
    result->m_engineVersion = database.engineVersion;
    result->m_databaseVersion = database.databaseVersion;
    result->m_definitionTime = database.definitionTime;
    result->m_database = database;
    result->keepProperties();
    return result;
}

std::unique_ptr<SignatureEngine> SignatureEngine::compile(const SignatureSettings& settings, EventChannel& channel,
                                                          QStringList files)
{
    if (settings.engineRootPath.isEmpty())
        loadFailure(QStringLiteral("Cannot load the signature engine: \"engine_root_path\" is empty"));
    // Loading talks already; a failed load leaves the channel as it was.
    struct ChannelUse
    {
        EventChannel* channel;
        bool kept = false;
        explicit ChannelUse(EventChannel* c)
            : channel(c)
        {
            useChannel(channel);
        }
        ~ChannelUse()
        {
            if (!kept)
                leaveChannel(channel);
        }
    } use(&channel);
    const cl_error_t initialised = initialiseLibrary();
    if (initialised != CL_SUCCESS)
        loadFailure(QStringLiteral("Could not initialise the signature library: %1").arg(libraryError(initialised)));

    const QString temporary = temporaryFolder(settings);
    if (!createPrivateFolder(temporary))
        loadFailure(QStringLiteral("Could not create folder \"%1\"").arg(temporary));

    std::unique_ptr<cl_engine, EngineDeleter> engine(cl_engine_new());
    if (!engine)
        loadFailure(QStringLiteral("Could not create the signature engine: out of memory"));
    const cl_error_t tmpSet = cl_engine_set_str(engine.get(), CL_ENGINE_TMPDIR, QFile::encodeName(temporary).constData());
    if (tmpSet != CL_SUCCESS)
        loadFailure(QStringLiteral("Could not set the signature engine's temporary folder: %1").arg(libraryError(tmpSet)));
    setLimit(engine.get(), CL_ENGINE_MAX_FILESIZE, settings.maxFileSize);
    setLimit(engine.get(), CL_ENGINE_MAX_SCANSIZE, settings.maxScanSize);
    setLimit(engine.get(), CL_ENGINE_MAX_RECURSION, settings.maxRecursion);
    setLimit(engine.get(), CL_ENGINE_MAX_FILES, settings.maxFiles);
    // A clean answer libclamav remembers was reached under the engine's own
    // limits: a scan under a rule's lower ones must unpack again.
    const cl_error_t uncached = cl_engine_set_num(engine.get(), CL_ENGINE_DISABLE_CACHE, 1);
    if (uncached != CL_SUCCESS)
        loadFailure(QStringLiteral("Could not turn off the signature engine's cache: %1").arg(libraryError(uncached)));
    cl_engine_set_clcb_pre_cache(engine.get(), scanStarted);
    cl_engine_set_clcb_virus_found(engine.get(), alerted);
    cl_engine_set_clcb_pre_scan(engine.get(), layerStarted);
    cl_engine_set_clcb_post_scan(engine.get(), layerEnded);
    cl_engine_set_clcb_meta(engine.get(), memberDeclared);

    // Plain signatures only: no bytecode, which would be code of the package.
    unsigned int signatures = 0;
    files << settings.extraFiles;
    for (const QString& file : std::as_const(files)) {
        const cl_error_t loaded = cl_load(QFile::encodeName(file).constData(), engine.get(), &signatures, 0);
        if (loaded != CL_SUCCESS)
            loadFailure(QStringLiteral("Could not load signature file \"%1\": %2").arg(file, libraryError(loaded)));
    }
    const cl_error_t compiled = cl_engine_compile(engine.get());
    if (compiled != CL_SUCCESS)
        loadFailure(QStringLiteral("Could not compile the signature engine: %1").arg(libraryError(compiled)));

    SignatureSettings kept = settings;
    kept.temporaryDirectory = temporary;
    std::unique_ptr<SignatureEngine> result(new SignatureEngine(engine.release(), channel, kept));
    result->m_signatureCount = signatures;
    use.kept = true;
    return result;
}

SignatureEngine::SignatureEngine(cl_engine* engine, EventChannel& channel, const SignatureSettings& settings)
    : m_engine(engine)
    , m_channel(channel)
    , m_settings(settings)
    , m_temporaryPath(QFile::encodeName(settings.temporaryDirectory))
{
}

SignatureEngine::~SignatureEngine()
{
    cl_engine_free(m_engine);
    leaveChannel(&m_channel);
}

QString SignatureEngine::reportedVersion() const
{
    return m_engineVersion.isEmpty() ? QString::fromLatin1(cl_retver()) : m_engineVersion;
}

void SignatureEngine::keepProperties()
{
    m_properties = {{key::engineId(), engineId()},
                    {key::name(), engineName},
                    {key::version(), reportedVersion()},
                    {key::dbVersion(), m_databaseVersion},
                    {key::dbTimestamp(), m_definitionTime}};
}

QVariantMap SignatureEngine::statusMap() const
{
    return {
        {status::engineType(), 1},
        {status::engineName(), engineName},
        {status::engineVersion(), reportedVersion()},
        {status::databaseVersion(), m_databaseVersion},
        {status::definitionTime(), m_definitionTime},
        {status::signCount(), QString::number(m_signatureCount)},
        {status::engineInterfaceVersion(), engineInterfaceVersion},
        {status::active(), true},
    };
}

QVariantMap SignatureEngine::scan(int fd, std::chrono::steady_clock::time_point deadline, bool mapped,
                                  const ScanLimits& limits, std::optional<quint64> size) const
{
    return scanWith(deadline, limits, [&](const char** threat, unsigned long* scanned, cl_scan_options* options,
                                  ScanContext* context) {
        struct stat info{};
        context->fileBytes = size                                       ? *size
                           : ::fstat(fd, &info) == 0 && info.st_size > 0 ? quint64(info.st_size)
                                                                          : 0;
        return mapped ? scanMapped(fd, context->fileBytes, threat, scanned, m_engine, options, context)
                      : cl_scandesc_callback(fd, nullptr, threat, scanned, m_engine, options, context);
    });
}

QVariantMap SignatureEngine::scan(const QByteArray& bytes, std::chrono::steady_clock::time_point deadline,
                                  const ScanLimits& limits) const
{
    return scanWith(deadline, limits, [&](const char** threat, unsigned long* scanned, cl_scan_options* options,
                                  ScanContext* context) {
        context->fileBytes = quint64(bytes.size());
        return scanMemory(bytes.constData(), size_t(bytes.size()), threat, scanned, m_engine, options, context);
    });
}

template<typename Scan>
QVariantMap SignatureEngine::scanWith(std::chrono::steady_clock::time_point deadline, const ScanLimits& limits,
                                      Scan&& scan) const
{
    QElapsedTimer clock;
    clock.start();
    // libclamav's temporary copies of what it unpacks must fit.
    struct statvfs space{};
    if (::statvfs(m_temporaryPath.constData(), &space) != 0)
        throw StoreError{QStringLiteral("Cannot scan: could not read the free space of temporary folder \"%1\": %2")
                             .arg(m_settings.temporaryDirectory, systemError(errno))};
    const quint64 free = quint64(space.f_bavail) * quint64(space.f_frsize);
    if (free < m_settings.maxFileSize)
        throw StoreError{QStringLiteral("Cannot scan: temporary folder \"%1\" has %2 bytes free, less than "
                                        "\"max_file_size\" %3")
                             .arg(m_settings.temporaryDirectory)
                             .arg(free)
                             .arg(m_settings.maxFileSize)};

    struct cl_scan_options options{};
    options.parse = ~0u;
    // The alert on a limit hit stays whatever else is asked: content past a
    // limit is never answered clean.
    options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX;
    if (m_settings.heuristicAlerts) {
        options.general |= CL_SCAN_GENERAL_HEURISTICS;
        options.heuristic |= CL_SCAN_HEURISTIC_BROKEN | CL_SCAN_HEURISTIC_PHISHING_SSL_MISMATCH
                           | CL_SCAN_HEURISTIC_PHISHING_CLOAK | CL_SCAN_HEURISTIC_MACROS
                           | CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC
                           | CL_SCAN_HEURISTIC_PARTITION_INTXN | CL_SCAN_HEURISTIC_BROKEN_MEDIA;
    }
    const char* threat = nullptr;
    unsigned long scanned = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1: 0 would mean no limit.
    const long long limitMs = qBound(1LL, (long long)left.count(), (long long)std::numeric_limits<uint32_t>::max());
    std::unique_lock start(m_startMutex);
    ScanContext context{&start, QString(), limits, m_settings.maxFileSize, std::chrono::steady_clock::now()};
    cl_engine_set_num(m_engine, CL_ENGINE_MAX_SCANTIME, limitMs);
    const cl_error_t code = scan(&threat, &scanned, &options, &context);
    if (start.owns_lock())
        start.unlock();
    auto [result, description] = scanVerdict(code, threat ? QString::fromUtf8(threat) : context.alert, m_settings);
    if (!context.limitHit.isEmpty()) {
        result = 3;
        description = QStringLiteral("Not scanned whole: the limit %1 was hit").arg(context.limitHit);
    }
    return {
        {key::duration(), quint64(clock.elapsed())},
        {key::scanResult(), result},
        {key::description(), description},
        {key::engineProperties(), m_properties},
    };
}

} // namespace tesk::ekm
