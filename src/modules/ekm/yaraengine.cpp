#include "yaraengine.h"

#include "filetypeengine.h"
#include "resourcestore.h"

#include "common/extension/ekmwire.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <yara.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk::ekm {

namespace {
// Helpers of this file alone: the library is compiled in unity batches.
namespace yarafiles {

const QString yaraEngineName = QStringLiteral("YARA engine");

// Outcomes of request 2051.
constexpr int YaraNoHit = 0;
constexpr int YaraFailed = 3;
constexpr int YaraRuleMatched = 21;

// Most messages of a refused compilation the error text carries.
constexpr int maxYaraMessages = 20;

// yr_initialize() runs once per process; the library stays for its life.
int initialiseYara()
{
    static std::once_flag once;
    static int outcome = ERROR_SUCCESS;
    std::call_once(once, [] { outcome = yr_initialize(); });
    return outcome;
}

struct YaraCompilerMessages
{
    QStringList lines;
};

void compilerMessage(int level, const char* fileName, int line, const YR_RULE*, const char* message, void* context)
{
    auto* messages = static_cast<YaraCompilerMessages*>(context);
    if (level != YARA_ERROR_LEVEL_ERROR || messages->lines.size() >= maxYaraMessages)
        return;
    messages->lines << QStringLiteral("%1(%2): %3")
                           .arg(QFile::decodeName(fileName ? fileName : ""))
                           .arg(line)
                           .arg(QString::fromUtf8(message ? message : ""));
}

struct YaraCompilerDeleter
{
    void operator()(YR_COMPILER* compiler) const { yr_compiler_destroy(compiler); }
};

QJsonObject ruleHit(const YR_RULE* rule)
{
    QJsonArray tags;
    const char* tag = nullptr;
    yr_rule_tags_foreach(rule, tag) tags.append(QString::fromUtf8(tag));
    QJsonObject meta;
    const YR_META* item = nullptr;
    yr_rule_metas_foreach(rule, item)
    {
        const QString name = QString::fromUtf8(item->identifier);
        if (item->type == META_TYPE_INTEGER)
            meta.insert(name, qint64(item->integer));
        else if (item->type == META_TYPE_BOOLEAN)
            meta.insert(name, item->integer != 0);
        else
            meta.insert(name, QString::fromUtf8(item->string ? item->string : ""));
    }
    return {{QStringLiteral("tags"), tags}, {QStringLiteral("meta"), meta}};
}

int ruleMatched(YR_SCAN_CONTEXT*, int message, void* data, void* context)
{
    if (message == CALLBACK_MSG_RULE_MATCHING) {
        const auto* rule = static_cast<const YR_RULE*>(data);
        static_cast<QJsonObject*>(context)->insert(QString::fromUtf8(rule->identifier), ruleHit(rule));
    }
    return CALLBACK_CONTINUE;
}

QString yaraError(int code)
{
    switch (code) {
    case ERROR_INSUFFICIENT_MEMORY:
        return QStringLiteral("out of memory");
    case ERROR_COULD_NOT_MAP_FILE:
        return QStringLiteral("could not map the file");
    case ERROR_TOO_MANY_MATCHES:
        return QStringLiteral("too many matches");
    case ERROR_SCAN_TIMEOUT:
        return QStringLiteral("the time-out was hit");
    default:
        return QStringLiteral("libyara error %1").arg(code);
    }
}

// The whole file, or an error text: it is larger than maxBytes or cannot be
// read.
QString readWholeFile(int fd, quint64 maxBytes, QByteArray& bytes)
{
    struct stat info{};
    if (::fstat(fd, &info) != 0)
        return systemError(errno);
    if (quint64(info.st_size) > maxBytes)
        return QStringLiteral("the file is larger than \"max_file_size\" (%1)").arg(maxBytes);
    bytes.resize(qsizetype(info.st_size));
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, size_t(bytes.size() - done), off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return systemError(errno);
        if (got == 0)
            break;
        done += got;
    }
    bytes.truncate(done);
    return QString();
}

} // namespace yarafiles
} // namespace

QString YaraEngine::engineId()
{
    return QStringLiteral("yara_5_linux");
}

std::unique_ptr<YaraEngine> YaraEngine::empty()
{
    return std::unique_ptr<YaraEngine>(new YaraEngine(nullptr, YaraDatabase(), 0));
}

std::unique_ptr<YaraEngine> YaraEngine::load(const YaraDatabase& database)
{
    using namespace yarafiles;
    const int initialised = initialiseYara();
    if (initialised != ERROR_SUCCESS)
        throw StoreError{QStringLiteral("Could not initialise the YARA library: %1").arg(yaraError(initialised))};
    if (database.files.isEmpty())
        throw StoreError{QStringLiteral("Cannot load the YARA engine: the database holds no rule file")};
    YR_COMPILER* created = nullptr;
    if (yr_compiler_create(&created) != ERROR_SUCCESS)
        throw StoreError{QStringLiteral("Could not create the YARA compiler: out of memory")};
    std::unique_ptr<YR_COMPILER, YaraCompilerDeleter> compiler(created);
    YaraCompilerMessages messages;
    yr_compiler_set_callback(compiler.get(), compilerMessage, &messages);
    // A rule file names no other file: a package brings all it needs.
    yr_compiler_set_include_callback(compiler.get(), nullptr, nullptr, nullptr);
    for (const QString& path : database.files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw StoreError{QStringLiteral("Could not read rule file \"%1\": %2").arg(path, file.errorString())};
        // The compiler cannot be used again once a file failed.
        if (yr_compiler_add_fd(compiler.get(), file.handle(), nullptr, QFile::encodeName(path).constData()) != 0)
            throw StoreError{QStringLiteral("Could not compile rule file \"%1\": %2")
                                 .arg(path, messages.lines.join(QStringLiteral("; ")))};
    }
    YR_RULES* rules = nullptr;
    const int got = yr_compiler_get_rules(compiler.get(), &rules);
    if (got != ERROR_SUCCESS)
        throw StoreError{QStringLiteral("Could not compile the YARA rules: %1").arg(yaraError(got))};
    int count = 0;
    const YR_RULE* rule = nullptr;
    yr_rules_foreach(rules, rule) ++count;
    return std::unique_ptr<YaraEngine>(new YaraEngine(rules, database, count));
}

YaraEngine::YaraEngine(YR_RULES* rules, const YaraDatabase& database, int ruleCount)
    : m_rules(rules)
    , m_database(database)
    , m_ruleCount(ruleCount)
{
}

YaraEngine::~YaraEngine()
{
    if (m_rules)
        yr_rules_destroy(m_rules);
}

QVariantMap YaraEngine::statusMap() const
{
    return {
        {status::engineType(), enginetype::Yara},
        {status::engineName(), yarafiles::yaraEngineName},
        {status::engineVersion(), QStringLiteral(YR_VERSION)},
        {status::databaseVersion(), m_database.databaseVersion},
        {status::definitionTime(), m_database.definitionTime},
        {status::signCount(), QString::number(m_ruleCount)},
        {status::engineInterfaceVersion(), engineInterfaceVersion},
        {status::active(), true},
    };
}

QVariantMap YaraEngine::scan(int fd, quint64 timeoutMs, bool fast, bool mapped, quint64 maxBytes) const
{
    using namespace yarafiles;
    QElapsedTimer clock;
    clock.start();
    QJsonObject hits;
    int code = ERROR_SUCCESS;
    QString error;
    if (m_rules) {
        // libyara counts whole seconds, 0 meaning none: at least one.
        const quint64 seconds = qBound<quint64>(1, (timeoutMs + 999) / 1000, quint64(INT_MAX));
        const int flags = fast ? SCAN_FLAGS_FAST_MODE : 0;
        if (mapped) {
            code = yr_rules_scan_fd(m_rules, fd, flags, ruleMatched, &hits, int(seconds));
        } else {
            QByteArray bytes;
            error = readWholeFile(fd, maxBytes, bytes);
            if (error.isEmpty())
                code = yr_rules_scan_mem(m_rules, reinterpret_cast<const uint8_t*>(bytes.constData()),
                                         size_t(bytes.size()), flags, ruleMatched, &hits, int(seconds));
        }
        if (error.isEmpty() && code != ERROR_SUCCESS)
            error = yaraError(code);
    }
    const bool complete = error.isEmpty();
    // Content not scanned whole is never answered clean.
    const int result = !hits.isEmpty() ? YaraRuleMatched : complete ? YaraNoHit : YaraFailed;
    QJsonObject description{{key::hits(), hits}};
    if (!complete)
        description.insert(key::error(), QStringLiteral("Not scanned whole: %1").arg(error));
    return {
        {key::description(), QString::fromUtf8(QJsonDocument(description).toJson(QJsonDocument::Compact))},
        {key::result(), result},
        {key::duration(), quint64(clock.elapsed())},
        {key::scanComplete(), complete},
    };
}

} // namespace tesk::ekm
