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

#include <mutex>

namespace tesk::ekm {

namespace {

const QString engineName = QStringLiteral("Signature scanner");

// The set as the module carries it; the manifest gives its version and date.
const QString setResources = QStringLiteral(":/ekm/signatures/");
const QStringList setFiles{QStringLiteral("quillon.ndb"), QStringLiteral("quillon.hsb")};
const QString manifest = QStringLiteral("set.json");

// Limits of one scan, archives libclamav unpacks itself included.
constexpr long long maxFileSize = 256LL << 20;
constexpr long long maxScanSize = 1024LL << 20;
constexpr long long maxRecursion = 16;
constexpr long long maxFiles = 10000;

namespace logid {
constexpr quint64 LibraryMessage = 7105;
} // namespace logid

// libclamav names the signatures of a set that carries no signature of its
// own with this suffix; the set's names are reported as the set spells them.
const QString unsignedSuffix = QStringLiteral(".UNOFFICIAL");

// libclamav's message callback is one for the process; its lines go to the
// channel of the engine loaded last.
std::mutex g_messageMutex;
EventChannel* g_messageChannel = nullptr;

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

// Leaves exactly the set's files in the folder.
void writeSet(const QString& folder)
{
    if (!QDir().mkpath(folder))
        loadFailure(QStringLiteral("Could not create signature folder \"%1\"").arg(folder));
    QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!setFiles.contains(name) && !dir.remove(name))
            loadFailure(QStringLiteral("Could not remove file \"%1\" from signature folder").arg(dir.filePath(name)));
    }
    for (const QString& name : setFiles) {
        QSaveFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(resource(name)) < 0 || !file.commit())
            loadFailure(QStringLiteral("Could not write signature file \"%1\": %2").arg(file.fileName(), file.errorString()));
    }
}

void setLimit(cl_engine* engine, cl_engine_field field, long long value)
{
    const cl_error_t code = cl_engine_set_num(engine, field, value);
    if (code != CL_SUCCESS)
        loadFailure(QStringLiteral("Could not set a limit of the signature engine: %1").arg(libraryError(code)));
}

struct EngineDeleter
{
    void operator()(cl_engine* engine) const { cl_engine_free(engine); }
};

} // namespace

QString SignatureEngine::engineId()
{
    return QStringLiteral("sigav_1_linux");
}

std::unique_ptr<SignatureEngine> SignatureEngine::load(const QString& engineRootPath, const QString& workingDirectory,
                                                       EventChannel& channel)
{
    if (engineRootPath.isEmpty())
        loadFailure(QStringLiteral("Cannot load the signature engine: \"engine_root_path\" is empty"));
    // Loading talks already; a failed load leaves no channel behind.
    struct ChannelInstall
    {
        EventChannel* channel;
        bool kept = false;
        explicit ChannelInstall(EventChannel* c)
            : channel(c)
        {
            std::lock_guard lock(g_messageMutex);
            g_messageChannel = channel;
        }
        ~ChannelInstall()
        {
            std::lock_guard lock(g_messageMutex);
            if (!kept && g_messageChannel == channel)
                g_messageChannel = nullptr;
        }
    } install(&channel);
    const cl_error_t initialised = initialiseLibrary();
    if (initialised != CL_SUCCESS)
        loadFailure(QStringLiteral("Could not initialise the signature library: %1").arg(libraryError(initialised)));

    const QString folder = QDir(engineRootPath).filePath(engineId());
    writeSet(folder);
    const QString temporary =
        QDir(workingDirectory.isEmpty() ? folder : workingDirectory).filePath(engineId() + QStringLiteral(".tmp"));
    if (!QDir().mkpath(temporary))
        loadFailure(QStringLiteral("Could not create folder \"%1\"").arg(temporary));

    std::unique_ptr<cl_engine, EngineDeleter> engine(cl_engine_new());
    if (!engine)
        loadFailure(QStringLiteral("Could not create the signature engine: out of memory"));
    const cl_error_t tmpSet = cl_engine_set_str(engine.get(), CL_ENGINE_TMPDIR, QFile::encodeName(temporary).constData());
    if (tmpSet != CL_SUCCESS)
        loadFailure(QStringLiteral("Could not set the signature engine's temporary folder: %1").arg(libraryError(tmpSet)));
    setLimit(engine.get(), CL_ENGINE_MAX_FILESIZE, maxFileSize);
    setLimit(engine.get(), CL_ENGINE_MAX_SCANSIZE, maxScanSize);
    setLimit(engine.get(), CL_ENGINE_MAX_RECURSION, maxRecursion);
    setLimit(engine.get(), CL_ENGINE_MAX_FILES, maxFiles);

    unsigned int signatures = 0;
    const cl_error_t loaded = cl_load(QFile::encodeName(folder).constData(), engine.get(), &signatures, 0);
    if (loaded != CL_SUCCESS)
        loadFailure(QStringLiteral("Could not load signature folder \"%1\": %2").arg(folder, libraryError(loaded)));
    const cl_error_t compiled = cl_engine_compile(engine.get());
    if (compiled != CL_SUCCESS)
        loadFailure(QStringLiteral("Could not compile the signature engine: %1").arg(libraryError(compiled)));

    const QJsonObject set = QJsonDocument::fromJson(resource(manifest)).object();
    std::unique_ptr<SignatureEngine> result(new SignatureEngine(engine.release(), channel));
    result->m_setVersion = set.value(QStringLiteral("version")).toString();
    const QDateTime date = QDateTime::fromString(set.value(QStringLiteral("date")).toString(), Qt::ISODate);
    result->m_definitionTime = date.isValid() ? quint64(date.toMSecsSinceEpoch()) : 0;
    result->m_signatureCount = signatures;
    install.kept = true;
    return result;
}

SignatureEngine::SignatureEngine(cl_engine* engine, EventChannel& channel)
    : m_engine(engine)
    , m_channel(channel)
{
}

SignatureEngine::~SignatureEngine()
{
    cl_engine_free(m_engine);
    std::lock_guard lock(g_messageMutex);
    if (g_messageChannel == &m_channel)
        g_messageChannel = nullptr;
}

QVariantMap SignatureEngine::statusMap() const
{
    return {
        {status::engineType(), 1},
        {status::engineName(), engineName},
        {status::engineVersion(), QString::fromLatin1(cl_retver())},
        {status::databaseVersion(), m_setVersion},
        {status::definitionTime(), m_definitionTime},
        {status::signCount(), QString::number(m_signatureCount)},
        {status::engineInterfaceVersion(), engineInterfaceVersion},
        {status::active(), true},
    };
}

QVariantMap SignatureEngine::scan(int fd) const
{
    QElapsedTimer clock;
    clock.start();
    struct cl_scan_options options{};
    options.parse = ~0u;
    const char* threat = nullptr;
    unsigned long scanned = 0;
    const cl_error_t code = cl_scandesc(fd, nullptr, &threat, &scanned, m_engine, &options);
    int verdict = 0;
    QString description;
    if (code == CL_VIRUS) {
        verdict = 1;
        description = QString::fromUtf8(threat);
        if (description.endsWith(unsignedSuffix))
            description.chop(unsignedSuffix.size());
    } else if (code != CL_CLEAN) {
        verdict = 3;
        description = libraryError(code);
    }
    return {
        {key::duration(), quint64(clock.elapsed())},
        {key::scanResult(), verdict},
        {key::description(), description},
        {key::engineProperties(), QVariantMap{{key::engineId(), engineId()},
                                              {key::name(), engineName},
                                              {key::version(), QString::fromLatin1(cl_retver())},
                                              {key::dbVersion(), m_setVersion},
                                              {key::dbTimestamp(), m_definitionTime}}},
    };
}

} // namespace tesk::ekm
