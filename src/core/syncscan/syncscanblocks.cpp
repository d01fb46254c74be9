// The two workflow blocks of a synchronous scan: the hand-over of the client
// to the monitor and the reply through it.

#include "core/syncscan/responsesyncfilescanresultblock.h"
#include "core/syncscan/setsyncfilescantimeoutblock.h"

#include "core/syncscan/syncfilescanmonitor.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "communication/frontendhold.h"
#include "communication/restchannel.h"
#include "workflow/logcategory.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <memory>
#include <optional>

namespace tesk::core {

namespace {

const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString CODE_OPTION = QStringLiteral("response.code");
const QString BODY_OPTION = QStringLiteral("response.body");

const QString FILE_PATH_KEY = QStringLiteral("rest.header.filepath");
const QString FILE_NAME_KEY = QStringLiteral("rest.header.filename");
const QString DOWNLOAD_FROM_KEY = QStringLiteral("rest.header.downloadfrom");
const QString IS_SET_KEY = QStringLiteral("is_set_syncfilescan_timeout");

// The front end waits this much longer than the monitor, so the monitor's
// 408 always reaches the client first.
constexpr qint64 HOLD_MARGIN_MS = 30000;

// Both blocks of one run pass the same number: the run's executor.
quint64 workflowNumber(const QObject* executor)
{
    return quint64(quintptr(executor));
}

// The compact JSON of a body that is an object or an array; none for any
// other kind. Maps and lists, what the definitions give, are written
// straight from the variants, the rest through Qt's conversion.
std::optional<QByteArray> replyBody(const QVariant& value)
{
    if (value.typeId() == QMetaType::QVariantMap)
        return compactJson(*static_cast<const QVariantMap*>(value.constData()));
    if (value.typeId() == QMetaType::QVariantList)
        return compactJson(*static_cast<const QVariantList*>(value.constData()));
    const QJsonValue body = QJsonValue::fromVariant(value);
    if (body.isObject())
        return QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    if (body.isArray())
        return QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    return std::nullopt;
}

QString headerOf(const workflow::WorkflowContext& context, const QString& key)
{
    return context.m_variables.value(key).toString();
}

} // namespace

SetSyncFileScanTimeoutBlock::SetSyncFileScanTimeoutBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

SetSyncFileScanTimeoutBlock::~SetSyncFileScanTimeoutBlock() = default;

bool SetSyncFileScanTimeoutBlock::run()
{
    const QString dataId = getBlockOptionValue(DATA_ID_OPTION).toString();
    communication::RestChannel*& restChannel = m_context.m_restChannel;
    if (!restChannel || restChannel->socketDescriptor() == -1)
        return true;
    SyncFileScanMonitor* const monitor = requiredService<SyncFileScanMonitor>(blockName());
    if (!monitor)
        return false;

    const qint64 holdMs = monitor->getTimeout() + HOLD_MARGIN_MS;
    try {
        sendRestMessage(communication::frontendHoldCode, "{}", true,
                        {{QString::fromLatin1(communication::frontendHoldTimeoutHeader), QString::number(holdMs)}});
    } catch (const tesk::Exception&) {
        // A client already gone is the monitor's to see at the hand-over:
        // it cancels the scan there.
    }

    const LogInfo info{headerOf(m_context, FILE_NAME_KEY), headerOf(m_context, FILE_PATH_KEY),
                       headerOf(m_context, DOWNLOAD_FROM_KEY)};
    monitor->addItem(info, workflowNumber(workflowId()), dataId, restChannel->handOver().release());

    // The run's own context (depth 2) deletes the emptied channel object;
    // deeper ones only drop their pointer.
    if (m_context.m_depth == 2)
        workflow::WorkflowContext::deleteChannel(restChannel);
    restChannel = nullptr;
    m_context.insert(IS_SET_KEY, true);
    return true;
}

ResponseSyncFileScanResultBlock::ResponseSyncFileScanResultBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(CODE_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Number);
    // Any kind passes the option reader: the block itself refuses what is
    // neither a map nor a list, with its own warning.
    addBlockOption(BODY_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Any);
}

ResponseSyncFileScanResultBlock::~ResponseSyncFileScanResultBlock() = default;

bool ResponseSyncFileScanResultBlock::run()
{
    const int code = getBlockOptionValue(CODE_OPTION).toInt();
    const QVariant value = getBlockOptionValue(BODY_OPTION);
    const std::optional<QByteArray> body = replyBody(value);
    if (!body) {
        TESK_LOG(Log::WARNING, 4480, workflow::logCategory(),
                 QStringLiteral("Option response.body is not object or array"),
                 Log::createLogParameter(QStringLiteral("workflow"), workflowId()),
                 Log::LogParameter(QStringLiteral("block"), QStringLiteral("SyncFileScanHandleReplyBlock")));
        return false;
    }
    SyncFileScanMonitor* const monitor = requiredService<SyncFileScanMonitor>(blockName());
    if (!monitor)
        return false;
    monitor->sendResult(workflowNumber(workflowId()), code, body->toStdString(), true, {});
    return true;
}

} // namespace tesk::core
