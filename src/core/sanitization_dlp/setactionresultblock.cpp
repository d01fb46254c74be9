#include "core/sanitization_dlp/setactionresultblock.h"

#include "common/foundation/util/verdict.h"
#include "core/coreconstants.h"
#include "core/optionalservice.h"
#include "core/scandb/scandb.h"

namespace tesk::core {

namespace setactionresult {

const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString RESULT_OPTION = QStringLiteral("post_action_result");
const QString MODE_OPTION = QStringLiteral("post_action_mode");
const QString CLASSIFICATION_OPTION = QStringLiteral("sanitize_classification");

const QString NON_PERSISTENT_VARIABLE = QStringLiteral("non_persistent_enabled");
const QString CLASSIFICATION_VARIABLE = QStringLiteral("_sanitize_classification");

// The one post-processing mode the block knows: sanitization.
const QString SANITIZATION_MODE = QStringLiteral("ds");

// Sanitization classifications: 0 and 1 partially, 2 fully sanitized.
enum SanitizeStatus : qint32 {
    PartiallySanitized = 1,
    FullySanitized = 2,
};

} // namespace setactionresult

SetActionResultBlock::SetActionResultBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(setactionresult::DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(setactionresult::RESULT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(setactionresult::MODE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(setactionresult::CLASSIFICATION_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::Number);
}

SetActionResultBlock::~SetActionResultBlock() = default;

bool SetActionResultBlock::run()
{
    const QString dataId = getBlockOptionValue(setactionresult::DATA_ID_OPTION).toString();
    bool success = m_context.m_variables.value(setactionresult::NON_PERSISTENT_VARIABLE).toBool();
    if (!success)
        success = getBlockOptionValue(setactionresult::RESULT_OPTION).toBool();
    if (getBlockOptionValue(setactionresult::MODE_OPTION).toString() != setactionresult::SANITIZATION_MODE)
        return false;
    if (!requiredService<ScanDb>(blockName()))
        return false;
    const QVariant given = getBlockOptionValue(setactionresult::CLASSIFICATION_OPTION);
    const bool whole = given.typeId() == QMetaType::Int || given.typeId() == QMetaType::UInt
                       || given.typeId() == QMetaType::LongLong || given.typeId() == QMetaType::ULongLong;
    _handleSetDSResult(dataId, success, whole ? given.toLongLong() : qint64(setactionresult::FullySanitized));
    return true;
}

void SetActionResultBlock::_handleSetDSResult(const QString& dataId, bool success, qint64 classification)
{
    ScanDb* const scanDb = optionalService<ScanDb>(m_context);
    if (!scanDb)
        return;
    QString action;
    if (success) {
        qint32 kept = 0;
        if (classification == 0 || classification == 1) {
            action = ACTION_SANITIZE_PARTIALLY;
            kept = setactionresult::PartiallySanitized;
        } else if (classification == 2) {
            action = ACTION_SANITIZE;
            kept = setactionresult::FullySanitized;
        }
        if (kept != 0) {
            m_context.insert(setactionresult::CLASSIFICATION_VARIABLE, kept);
            scanDb->updateCachedSanitizeClassification(dataId, kept);
        }
        scanDb->finishScanRequest(dataId, Verdict::Sanitized, Verdict::InProgress);
    } else {
        action = ACTION_SANITIZE_FAILED;
    }
    // A classification no sanitization gives has no action to name.
    if (!action.isEmpty())
        scanDb->addAction(dataId, action, success);
}

} // namespace tesk::core
