/*
 * Decides whether a submitted file may enter scanning, from the engine and queue state that
 * CoreStatusManager gives. CheckCoreCompatibleBlock and AddPendingRequestBlock share one test of
 * the available engines: the first reports a shortage through its return value, the second throws
 * a 503 and otherwise stores a pending request when the file has a data id.
 * CheckIfEngineIdOnlineBlock also answers through its return value, while CheckScanQueueBlock
 * writes its answer to a variable. Each run() reads its options first and then asks for the
 * services it needs.
 */
#include "core/status/scanadmissionblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/coreconstants.h"
#include "core/logcategory.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/status/corestatusmanager.h"
#include "rest/configdb.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>

namespace tesk::core {

namespace {

constexpr int SERVICE_UNAVAILABLE = 503;
const QString MANDATORY_ENGINES_NOT_READY =
    QStringLiteral("Corvane Core is not ready for file submission (mandatory engine(s) are not available yet now), "
                   "please try again later");

const QString CHECK_MANDATORY_ENGINE_OPTION = QStringLiteral("check_mandatory_engine");
const QString MANDATORY_ENGINES_OPTION = QStringLiteral("mandatory_engines");
const QString ENGINE_ID_OPTION = QStringLiteral("engine_id");

} // namespace

CheckCoreCompatibleBlock::CheckCoreCompatibleBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareAvEngineOptions(*this);
}

CheckCoreCompatibleBlock::~CheckCoreCompatibleBlock() = default;

// Uses the status manager without a null test, so a caller must have checked that the service
// exists, as both run() methods do. With a minimum of 2, two available engines outside the
// excluded list pass and one fails; a minimum of 0 switches the test off just as the option does.
bool CheckCoreCompatibleBlock::_isCoreCompatible(bool checkAvEngine, int avEngineNumber,
                                                 const QStringList& excludedEngines)
{
    if (!checkAvEngine || avEngineNumber == 0) {
        TESK_LOG(Log::DEBUG, 4918, workflowLogCategory(), QStringLiteral("No workflow engine check in effect"));
        return true;
    }
    const auto* statusManager = m_context.m_services->get<CoreStatusManager>();
    if (statusManager->countAvailableAvEngines(excludedEngines) < avEngineNumber) {
        TESK_LOG(Log::DEBUG, 4919, workflowLogCategory(), QStringLiteral("Not enough active engine to start workflow"));
        return false;
    }
    return true;
}

bool CheckCoreCompatibleBlock::run()
{
    const QVariant check = getBlockOptionValue(CHECK_AV_ENGINE_OPTION);
    const QVariant number = getBlockOptionValue(AV_ENGINE_NUMBER_OPTION);
    const QVariant excluded = getBlockOptionValue(EXCLUDED_ENGINES_OPTION);
    if (!requiredService<CoreStatusManager>(QStringLiteral("CheckCoreCompatibleBlock")))
        return false;
    // A number that cannot be converted, such as the text "abc", becomes 0 and so means that no
    // minimum is asked for.
    bool isUnsigned = false;
    const uint asUnsigned = number.toUInt(&isUnsigned);
    // The types are tested because QVariant would convert: a text "true" does not turn the check
    // on here, and anything but a QStringList excludes no engine.
    return _isCoreCompatible(check.typeId() == QMetaType::Bool && check.toBool(), isUnsigned ? int(asUnsigned) : 0,
                             excluded.typeId() == QMetaType::QStringList ? excluded.toStringList() : QStringList());
}

AddPendingRequestBlock::AddPendingRequestBlock(workflow::WorkflowContext& context)
    : CheckCoreCompatibleBlock(context)
{
    using workflow::BlockOption;
    // The base constructor has already called declareAvEngineOptions(), so only the options this
    // block adds are declared here.
    addBlockOption(CALLBACK_URL_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    addBlockOption(SANITIZED_URL_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    addBlockOption(CHECK_MANDATORY_ENGINE_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(MANDATORY_ENGINES_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::List);
}

AddPendingRequestBlock::~AddPendingRequestBlock() = default;

bool AddPendingRequestBlock::_isMandatoryEnginesActive(const QStringList& mandatoryEngines)
{
    if (mandatoryEngines.isEmpty())
        return true;
    const QVariantMap online = m_context.m_services->get<CoreStatusManager>()->getOnlineEngines();
    // One absent engine is enough to refuse. The ids are looked up exactly as written, without the
    // lower-casing or the prefix match of the health checker, so "ab" is not met by a key "ab_1".
    for (const QString& engineId : mandatoryEngines) {
        if (!online.contains(engineId))
            return false;
    }
    return true;
}

bool AddPendingRequestBlock::run()
{
    const bool checkAvEngine = getBlockOptionValue(CHECK_AV_ENGINE_OPTION).toBool();
    const int avEngineNumber = getBlockOptionValue(AV_ENGINE_NUMBER_OPTION).toInt();
    const QStringList excludedEngines = getBlockOptionValue(EXCLUDED_ENGINES_OPTION).toStringList();
    const bool checkMandatoryEngine = getBlockOptionValue(CHECK_MANDATORY_ENGINE_OPTION).toBool();
    const QStringList mandatoryEngines = getBlockOptionValue(MANDATORY_ENGINES_OPTION).toStringList();
    const QString callbackUrl = getBlockOptionValue(CALLBACK_URL_OPTION).toString();
    const QString sanitizedUrl = getBlockOptionValue(SANITIZED_URL_OPTION).toString();
    if (!requiredService<CoreStatusManager>(QStringLiteral("AddPendingRequestBlock")))
        return false;

    // Both refusals come before anything is stored or inserted, so a refused submission leaves no
    // pending request and no timestamps behind. They throw instead of returning false so that the
    // caller gets the status and the text.
    if (!_isCoreCompatible(checkAvEngine, avEngineNumber, excludedEngines))
        throw RestException(SERVICE_UNAVAILABLE, TOO_FEW_AV_ENGINES);
    if (checkMandatoryEngine && !_isMandatoryEnginesActive(mandatoryEngines))
        throw RestException(SERVICE_UNAVAILABLE, MANDATORY_ENGINES_NOT_READY);

    // Without a data id there is nothing to record: the block has then only checked the engines,
    // and it succeeds without needing the scan database.
    const QString dataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    if (dataId.isEmpty())
        return true;
    auto* scanDb = requiredService<ScanDb>(QStringLiteral("AddPendingRequestBlock"));
    if (!scanDb)
        return false;
    // One clock reading serves the request and both variables; separate readings could differ by
    // milliseconds for the same upload.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    ScanRequest request = pendingScanRequest(m_context.m_variables, dataId, now);
    request.callbackUrl = callbackUrl;
    request.sanitizedCallbackUrl = sanitizedUrl;
    request.uploadTimestamp = quint64(now);
    m_context.insert(RECEIVE_DATA_TIMESTAMP_VARIABLE, quint64(now));
    m_context.insert(UPLOAD_TIMESTAMP_VARIABLE, quint64(now));
    addPendingScanRequest(*scanDb, request);
    return true;
}

CheckIfEngineIdOnlineBlock::CheckIfEngineIdOnlineBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(ENGINE_ID_OPTION, workflow::BlockOption::Required, workflow::BlockOption::Reference,
                   workflow::BlockOption::String);
}

CheckIfEngineIdOnlineBlock::~CheckIfEngineIdOnlineBlock() = default;

bool CheckIfEngineIdOnlineBlock::run()
{
    const QString engineId = getBlockOptionValue(ENGINE_ID_OPTION).toString();
    const auto* statusManager = requiredService<CoreStatusManager>(QStringLiteral("CheckIfEngineIdOnlineBlock"));
    // False stands for an offline engine as well as for an absent status manager. The match is on
    // the whole id, so "ab" does not find "ab_1".
    return statusManager && statusManager->getOnlineEngineIds().contains(engineId);
}

CheckScanQueueBlock::CheckScanQueueBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
    addBlockOption(IS_DISTRIBUTE_EXTRACTED_REQUEST_OPTION, workflow::BlockOption::Optional,
                   workflow::BlockOption::Literal | workflow::BlockOption::Reference, workflow::BlockOption::Bool);
}

CheckScanQueueBlock::~CheckScanQueueBlock() = default;

bool CheckScanQueueBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const QVariant distributed = getBlockOptionValue(IS_DISTRIBUTE_EXTRACTED_REQUEST_OPTION);
    bool full = false;
    // An extracted file handed on to another instance queues there, not here.
    if (!(distributed.typeId() == QMetaType::Bool && distributed.toBool())) {
        // Asked for only on this path, so a distributed request gets its answer, false, even
        // without these services. If one is absent here, the block fails and the output variable
        // is not set.
        auto* configDb = requiredService<rest::ConfigDb>(QStringLiteral("CheckScanQueueBlock"));
        const auto* statusManager = requiredService<CoreStatusManager>(QStringLiteral("CheckScanQueueBlock"));
        if (!configDb || !statusManager)
            return false;
        // Reaching the limit already counts as full: with a limit of 100, 99 waiting scans give
        // false and 100 give true.
        full = statusManager->getScanQueueInformation() >= quint32(maxQueuePerAgent(*configDb));
    }
    // A full queue is still a successful run; the workflow has to read the variable to act on it.
    m_context.insert(output, full);
    return true;
}

} // namespace tesk::core
