#include "core/download/validatedownloadlinkblock.h"

#include "core/download/basedownloader.h"
#include "core/intake/diskspace.h"
#include "core/logcategory.h"

#include "FrontendMsg.pb.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/network/urlrules.h"

#include <QtCore/QUrl>

#include <memory>

namespace tesk::core {

namespace validatedownloadlink {

const QString URL_OPTION = QStringLiteral("url");
const QString OUTPUT_OPTION = QStringLiteral("output");
const QString FILE_SIZE_OPTION = QStringLiteral("file_size");
const QString MAX_PROCESS_SIZE_OPTION = QStringLiteral("max_process_size");
const QString MAX_DOWNLOAD_SIZE_OPTION = QStringLiteral("max_download_size");
const QString HAS_LOCAL_PATH_OPTION = QStringLiteral("hasLocalPath");
const QString AUTO_REDIRECT_OPTION = QStringLiteral("support_auto_redirect");

const QString FILE_NAME_HEADER = QStringLiteral("rest.header.filename");
const QString ERROR_CODE_VARIABLE = QStringLiteral("_errorCode");
const QString ERROR_MESSAGE_VARIABLE = QStringLiteral("_errorMsg");
const QString BLOCK = QStringLiteral("ValidateDownloadLinkBlock");

// The file name an attachment's Content-Disposition gives: the rest of the
// first part holding "filename=", without its quotes. The extended form
// "filename*=" holds no "filename=" and gives nothing.
QString dispositionFileName(const QString& disposition)
{
    const QStringList parts = disposition.split(QLatin1Char(';'));
    const QLatin1String marker("filename=");
    for (const QString& part : parts) {
        const qsizetype at = part.indexOf(marker);
        if (at < 0)
            continue;
        QString name = part.mid(at + marker.size());
        if (name.startsWith(QLatin1Char('"')) || name.startsWith(QLatin1Char('\'')))
            name = name.mid(1).chopped(name.size() > 1 ? 1 : 0);
        return name;
    }
    return {};
}

} // namespace validatedownloadlink

ValidateDownloadLinkBlock::ValidateDownloadLinkBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // A link may carry a password: the option reader logs its value masked.
    addBlockOption(validatedownloadlink::URL_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    addBlockOption(validatedownloadlink::OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(validatedownloadlink::FILE_SIZE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(validatedownloadlink::MAX_PROCESS_SIZE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(validatedownloadlink::MAX_DOWNLOAD_SIZE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(validatedownloadlink::HAS_LOCAL_PATH_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(validatedownloadlink::AUTO_REDIRECT_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
}

ValidateDownloadLinkBlock::~ValidateDownloadLinkBlock() = default;

void ValidateDownloadLinkBlock::addErrorResponse(int status, const QString& message)
{
    m_context.insert(validatedownloadlink::ERROR_CODE_VARIABLE, status);
    m_context.insert(validatedownloadlink::ERROR_MESSAGE_VARIABLE, message);
}

bool ValidateDownloadLinkBlock::run()
{
    const QVariant link = getBlockOptionValue(validatedownloadlink::URL_OPTION);
    if (!link.isValid())
        return true;

    const auto idParameter = [this] { return Log::createLogParameter(QStringLiteral("id"), workflowId()); };
    const auto blockParameter = [] { return Log::LogParameter(QStringLiteral("block"), validatedownloadlink::BLOCK); };
    if (getBlockOptionValue(validatedownloadlink::HAS_LOCAL_PATH_OPTION).toBool()) {
        TESK_LOG(Log::WARNING, 4134, workflowLogCategory(),
                 QStringLiteral("Both filepath and downloadfrom header present in request, declining"), idParameter(),
                 blockParameter());
        addErrorResponse(400, QStringLiteral("Both filepath and downloadfrom header were given."));
        return false;
    }
    {
        const std::unique_ptr<protocol::FrontendMsg_DataChunk> chunk(readBodyChunk());
        if (chunk && chunk->has_data()) {
            TESK_LOG(Log::WARNING, 4135, workflowLogCategory(),
                     QStringLiteral("Both downloadfrom header and body data present in request, declining"),
                     idParameter(), blockParameter());
            addErrorResponse(400, QStringLiteral("Both body data and download link were given."));
            return false;
        }
    }

    const QString linkText = link.toString();
    const QUrl url(linkText, QUrl::TolerantMode);
    // Logs and messages never show a password written into the link.
    const auto urlParameter = [&url] { return Log::LogParameter(QStringLiteral("url"), displayUrl(url)); };
    const auto refuse = [&](int id, const QString& logText, int status, const QString& message) {
        TESK_LOG(Log::WARNING, id, workflowLogCategory(), logText, urlParameter(), idParameter(), blockParameter());
        addErrorResponse(status, message);
        return false;
    };
    if (!url.isValid())
        return refuse(4136, QStringLiteral("Given download url is invalid"), 400, QStringLiteral("Invalid download url."));
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) {
        return refuse(4137, QStringLiteral("Given download url not start with http:// or https://"), 400,
                      QStringLiteral("Download url must start with http:// or https://."));
    }
    const bool followRedirects =
        getBlockOptionValue(validatedownloadlink::AUTO_REDIRECT_OPTION).toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    const QString clientFileName = m_context.m_variables.value(validatedownloadlink::FILE_NAME_HEADER).toString();

    const auto* downloader = requiredService<BaseDownloader>(validatedownloadlink::BLOCK);
    if (!downloader) {
        addErrorResponse(500, QStringLiteral("Failed to request scan. Try again later."));
        return false;
    }
    // Refused before anything is asked, with the reason; the probe and the
    // download check every address they connect to again.
    const OutboundTarget target = downloader->outboundPolicy().check(url, OutboundUse::Download);
    const DownloadMetadata probe = target.allowed()
                                       ? downloader->getDownloadMetadata(url, clientFileName.isEmpty(), followRedirects)
                                       : DownloadMetadata{};
    const QString refusal = target.allowed() ? probe.refusal : target.refusal;
    if (!refusal.isEmpty()) {
        TESK_LOG(Log::WARNING, 9461, workflowLogCategory(), QStringLiteral("Download address refused"), urlParameter(),
                 Log::LogParameter(QStringLiteral("reason"), refusal), idParameter(), blockParameter());
        addErrorResponse(400, QStringLiteral("Download url is not allowed: %1.").arg(refusal));
        return false;
    }
    if (probe.hasLocation)
        return refuse(4138, QStringLiteral("Redirect link detected"), 400, QStringLiteral("Redirect link not supported."));
    if (probe.statusCode != 200) {
        TESK_LOG(Log::WARNING, 4139, workflowLogCategory(), QStringLiteral("Failed to send HEAD request to download url"),
                 Log::LogParameter(QStringLiteral("headResult.statusCode"), QString::number(probe.statusCode)),
                 urlParameter(), idParameter(), blockParameter());
    }

    QString fileName = clientFileName;
    if (fileName.isEmpty()) {
        fileName = validatedownloadlink::dispositionFileName(probe.contentDisposition);
        if (fileName.isEmpty())
            fileName = url.fileName(QUrl::FullyDecoded);
        if (fileName.isEmpty()) {
            TESK_LOG(Log::WARNING, 4140, workflowLogCategory(),
                     QStringLiteral("File name is not obtainable from download url"), urlParameter(), idParameter(),
                     blockParameter());
        }
        m_context.insert(validatedownloadlink::FILE_NAME_HEADER, fileName);
    }

    qint64 size = -1;
    if (probe.contentLength.isValid()) {
        size = probe.contentLength.toLongLong();
        // Unsigned: a negative length counts as larger than any limit.
        const quint64 bytes = quint64(size);
        if (bytes > mebibytesToBytes(getBlockOptionValue(validatedownloadlink::MAX_DOWNLOAD_SIZE_OPTION).toULongLong())) {
            return refuse(4142, QStringLiteral("File size exceeded the configured maximum DOWNLOAD size"), 500,
                          QStringLiteral("File size exceeded the maximum DOWNLOAD size permitted by your configuration."));
        }
        if (bytes > mebibytesToBytes(getBlockOptionValue(validatedownloadlink::MAX_PROCESS_SIZE_OPTION).toULongLong())) {
            return refuse(
                4143, QStringLiteral("File size exceeded the configured maximum size"), 500,
                QStringLiteral("Failed to request scan. File size exceeded the maximum size permitted by your configuration."));
        }
        if (size == 0) {
            TESK_LOG(Log::WARNING, 4144, workflowLogCategory(),
                     QStringLiteral("Content-Length header from download url is zero"), urlParameter(), idParameter(),
                     blockParameter());
        }
    } else {
        TESK_LOG(Log::WARNING, 4141, workflowLogCategory(),
                 QStringLiteral("Content length is not obtainable by HEAD request to download url"), urlParameter(),
                 idParameter(), blockParameter());
    }

    m_context.insert(getBlockOptionValue(validatedownloadlink::FILE_SIZE_OPTION).toString(), size);
    m_context.insert(getBlockOptionValue(validatedownloadlink::OUTPUT_OPTION).toString(), linkText);
    TESK_LOG(Log::DEBUG, 4145, workflowLogCategory(), QStringLiteral("Download url is validated"), urlParameter(),
             Log::LogParameter(QStringLiteral("file name"), fileName));
    return true;
}

} // namespace tesk::core
