#include "core/intake/handlelocalfileblock.h"

#include "FrontendMsg.pb.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/textutils.h"
#include "core/intake/diskspace.h"
#include "core/logcategory.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <memory>
#include <optional>

#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace handlelocalfile {

const QString FILE_OPTION = QStringLiteral("file");
const QString MAX_SIZE_OPTION = QStringLiteral("max_size");
const QString ENABLED_OPTION = QStringLiteral("enabled");
const QString WHITELIST_OPTION = QStringLiteral("whitelist");
const QString PATHS_OPTION = QStringLiteral("paths");
const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString ERROR_OPTION = QStringLiteral("error");
const QString BLOCK_NAME = QStringLiteral("HandleLocalFileBlock");

// A checked path that was refused: the message for the log and the code,
// when the check has one of its own.
struct Refusal
{
    QString message;
    QString code;
};

// The form of the client's path that refusals carry.
QString shownPath(const QString& given)
{
    QString shortened;
    redactString(escapeControlCharacters(given), shortened);
    return shortened;
}

// The path with every link followed and "." and ".." removed; empty when
// it does not exist, runs through a dangling link or cannot be resolved for
// any other reason (a name too long, a folder that may not be searched).
QString canonicalOf(const QString& path)
{
    if (path.isEmpty())
        return {};
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(QFile::encodeName(path).constData(), nullptr),
                                                            &::free);
    return resolved ? QFile::decodeName(resolved.get()) : QString();
}

// The first entry of the list that takes the canonical path: a directory
// every path below it, a file only itself; an entry that does not resolve
// takes nothing. Comparisons are case-sensitive.
bool listed(const QString& canonical, const QStringList& entries)
{
    for (const QString& entry : entries) {
        QString resolved = canonicalOf(entry);
        if (resolved.isEmpty())
            continue;
        if (QFileInfo(resolved).isDir()) {
            if (!resolved.endsWith(QLatin1Char('/')))
                resolved.append(QLatin1Char('/'));
            if (canonical.startsWith(resolved))
                return true;
        } else if (canonical == resolved) {
            return true;
        }
    }
    return false;
}

// The checks of a given path and its canonical form, in their order; none
// when it passes.
std::optional<Refusal> checkPath(const QString& given, const QString& canonical, const QStringList& paths,
                                 bool whitelist, quint64 limit, void (*beforeOpen)(const QByteArray&))
{
    const QString shown = shownPath(given);
    if (canonical.isEmpty())
        return Refusal{QStringLiteral("The given file is a broken symlink: %1").arg(shown), {}};
    if (listed(canonical, paths) != whitelist)
        return Refusal{QStringLiteral("The given path is not allowed: %1").arg(shown), {}};
    if (QDir::isRelativePath(given))
        return Refusal{QStringLiteral("The given path is not absolute: %1").arg(shown), {}};

    const QByteArray encoded = QFile::encodeName(canonical);
    struct stat checked;
    if (::stat(encoded.constData(), &checked) != 0 || !S_ISREG(checked.st_mode))
        return Refusal{QStringLiteral("The given path not points to a file: %1").arg(shown), {}};
    if (quint64(checked.st_size) > limit) {
        return Refusal{QStringLiteral("The file pointed is bigger than the maximum size enabled: %1").arg(shown),
                       LOCAL_FILE_SIZE};
    }
    if (beforeOpen)
        beforeOpen(encoded);
    // Opened without following a link and without waiting on a device, and
    // only as the very file the checks above saw.
    const int fd = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat opened;
    const bool same = fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)
        && opened.st_dev == checked.st_dev && opened.st_ino == checked.st_ino;
    if (fd >= 0)
        ::close(fd);
    if (!same)
        return Refusal{QStringLiteral("Could not open file for reading: %1").arg(shown), {}};
    return std::nullopt;
}

// "max_size" MiB in bytes; a number below 1 admits only empty files, one too
// large to count in bytes every size.
quint64 sizeLimit(const QVariant& megabytes)
{
    bool ok = false;
    const qint64 whole = megabytes.toLongLong(&ok);
    if (ok && whole <= 0)
        return 0;
    const quint64 count = megabytes.toULongLong(&ok);
    return ok ? mebibytesToBytes(count) : 0;
}

} // namespace handlelocalfile

HandleLocalFileBlock::HandleLocalFileBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // Texts that may be empty: an empty path names no file, an empty data id
    // is this block's own refusal.
    const BlockOption::Types text = BlockOption::String | BlockOption::ConvertibleToString;
    addBlockOption(handlelocalfile::FILE_OPTION, BlockOption::Optional, BlockOption::Reference, text);
    addBlockOption(handlelocalfile::MAX_SIZE_OPTION, BlockOption::Required, BlockOption::Reference,
                   BlockOption::Number);
    addBlockOption(handlelocalfile::ENABLED_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(handlelocalfile::WHITELIST_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(handlelocalfile::PATHS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::List);
    workflow::declareVariableName(*this);
    addBlockOption(handlelocalfile::DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, text);
    workflow::declareVariableName(*this, handlelocalfile::ERROR_OPTION);
}

HandleLocalFileBlock::~HandleLocalFileBlock() = default;

void (*HandleLocalFileBlock::s_beforeOpen)(const QByteArray&) = nullptr;

bool HandleLocalFileBlock::run()
{
    const bool enabled = getBlockOptionValue(handlelocalfile::ENABLED_OPTION).toBool();
    const bool whitelist = getBlockOptionValue(handlelocalfile::WHITELIST_OPTION).toBool();
    const QByteArray encodedPath = getBlockOptionValue(handlelocalfile::FILE_OPTION).toString().toUtf8();
    const QString given = QString::fromUtf8(QByteArray::fromPercentEncoding(encodedPath));
    const QString errorName = getBlockOptionValue(handlelocalfile::ERROR_OPTION).toString();
    const QString dataId = getBlockOptionValue(handlelocalfile::DATA_ID_OPTION).toString();

    const auto noDataId = [&] {
        TESK_LOG(Log::WARNING, 1742, workflowLogCategory(), QStringLiteral("Data id empty or not set"),
                 Log::createLogParameter(QStringLiteral("block"), handlelocalfile::BLOCK_NAME));
        return false;
    };
    if (!enabled) {
        if (given.isEmpty())
            return true;
        if (dataId.isEmpty())
            return noDataId();
        TESK_LOG(Log::DEBUG, 1215, workflowLogCategory(),
                 QStringLiteral("Sent local file scan request, but feature is disabled"),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId));
        m_context.insert(errorName, LOCAL_FILE_DISABLED);
        return false;
    }
    if (dataId.isEmpty())
        return noDataId();
    if (given.isEmpty())
        return true;

    try {
        const std::unique_ptr<tesk::protocol::FrontendMsg_DataChunk> chunk(readBodyChunk());
        if (!chunk->data().empty()) {
            TESK_LOG(Log::WARNING, 2337, workflowLogCategory(),
                     QStringLiteral("Both file_path header and body data are present in request, declining"));
            m_context.insert(errorName, LOCAL_FILE_AMBIGUOUS);
            return true;
        }
    } catch (const tesk::Exception& e) {
        TESK_LOG(Log::DEBUG, 4826, workflowLogCategory(), QStringLiteral("Error while reading body chunk"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()),
                 Log::createLogParameter(QStringLiteral("dataId"), dataId),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("block"), handlelocalfile::BLOCK_NAME));
        m_context.insert(errorName, LOCAL_FILE_REFUSED);
        return false;
    }

    const QStringList paths = getBlockOptionValue(handlelocalfile::PATHS_OPTION).toStringList();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const quint64 limit = handlelocalfile::sizeLimit(getBlockOptionValue(handlelocalfile::MAX_SIZE_OPTION));

    // Resolved once: the path handed on is the one the checks saw.
    const QString canonical = handlelocalfile::canonicalOf(given);
    const std::optional<handlelocalfile::Refusal> refused =
        handlelocalfile::checkPath(given, canonical, paths, whitelist, limit, s_beforeOpen);
    if (!refused) {
        m_context.insert(output, true);
        m_context.insert(output + LOCAL_FILE_PATH_SUFFIX, QString::fromLatin1(QUrl::toPercentEncoding(canonical)));
        return true;
    }
    if (!refused->code.isEmpty())
        m_context.insert(errorName, refused->code);
    TESK_LOG(Log::WARNING, 1064, workflowLogCategory(), QStringLiteral("Issue occurred while handling local file"),
             Log::createLogParameter(QStringLiteral("reason"), refused->message),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("block"), handlelocalfile::BLOCK_NAME),
             Log::createLogParameter(QStringLiteral("dataId"), dataId));
    if (!m_context.m_variables.contains(errorName))
        m_context.insert(errorName, LOCAL_FILE_REFUSED);
    m_context.insert(output, false);
    return false;
}

} // namespace tesk::core
