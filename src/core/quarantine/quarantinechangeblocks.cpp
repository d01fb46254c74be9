/*
 * Two workflow blocks change stored quarantine data through the Quarantine service: one edits the
 * comment and pin of a single record, the other asks for old records to be deleted. Both check
 * their input before they look up the service, so a refused value does not reach the store. They
 * report a refusal differently: the edit writes a text into a context variable and still returns
 * true, while the clean-up leaves run() with a RestException.
 */
#include "core/quarantine/quarantinechangeblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/scandb/coredbprivate.h"
#include "core/logcategory.h"
#include "core/quarantine/modifyquarantinedfilevalidator.h"
#include "core/quarantine/quarantineitemblocks.h"
#include "core/results/scanhistorycleanupblock.h"
#include "core/storage/quarantine.h"
#include "rest/settingvalue.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>

namespace tesk::core {

namespace quarantinechange {

const QString ERROR_OPTION = QStringLiteral("error");

} // namespace quarantinechange

ModifyQuarantinedFileBlock::ModifyQuarantinedFileBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // run() takes this option's value as the name of the variable to write, not as an error text.
    workflow::declareVariableName(*this, quarantinechange::ERROR_OPTION);
    addBlockOption(QUARANTINE_FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
}

ModifyQuarantinedFileBlock::~ModifyQuarantinedFileBlock() = default;

bool ModifyQuarantinedFileBlock::run()
{
    const QString errorVariable = getBlockOptionValue(quarantinechange::ERROR_OPTION).toString();
    const QVariantMap changes = getBlockOptionValue(workflow::INPUT_OPTION).toMap();
    // The map is judged as a whole before anything is applied: a good comment sent along with the
    // pinned value "maybe" changes neither field.
    if (!ModifyQuarantinedFileValidator().validateModification(changes).isEmpty()) {
        m_context.insert(errorVariable, QUARANTINE_INVALID_INPUT);
        return true;
    }
    const QString fileId = getBlockOptionValue(QUARANTINE_FILE_ID_OPTION).toString();
    auto* quarantine = requiredService<Quarantine>(QStringLiteral("ModifyQuarantinedFileBlock"));
    if (!quarantine)
        return false;
    QuarantinedFile record;
    // The store is given back a full record, so the current one is loaded first; fields the map
    // does not name keep the values read here.
    if (!quarantine->getQuarantinedFile(fileId, &record, false)) {
        m_context.insert(errorVariable, QUARANTINE_FILE_MISSING);
        return true;
    }
    // contains() tells an absent key from an empty text: an empty comment clears the stored one, a
    // map without the key keeps it.
    if (changes.contains(QUARANTINE_COMMENT_KEY))
        record.comment = changes.value(QUARANTINE_COMMENT_KEY).toString();
    // The text form covers a bool true as well as "TRUE". The validator has already let through
    // nothing but the two words, so whatever is not "true" means false here.
    if (changes.contains(QUARANTINE_PINNED_KEY))
        record.pinned = changes.value(QUARANTINE_PINNED_KEY).toString().compare(QLatin1String("true"),
                                                                               Qt::CaseInsensitive) == 0;
    QString error;
    // The outcome comes back only through the error text; an empty one means the record was
    // written.
    quarantine->updateQuarantinedFile(record, error);
    return error.isEmpty();
}

QuarantineCleanupBlock::QuarantineCleanupBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // A body's number may come as text.
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::Number | BlockOption::String);
}

QuarantineCleanupBlock::~QuarantineCleanupBlock() = default;

bool QuarantineCleanupBlock::run()
{
    const QVariant input = getBlockOptionValue(workflow::INPUT_OPTION);
    qint64 hours = 0;
    // The store reads 0 as "everything": only an explicit 0 may mean it.
    if (!rest::toWholeNumber(input, &hours) || !cutoffAfterEpoch(hours, QDateTime::currentMSecsSinceEpoch())) {
        TESK_LOG(Log::WARNING, 9153, workflowLogCategory(),
                 QStringLiteral("Could not clean up the quarantine: the age \"%1\" is no whole number of hours "
                                "from 0 to the epoch")
                     .arg(input.toString()));
        throw RestException(400, INVALID_CLEANUP_RANGE);
    }
    auto* quarantine = requiredService<Quarantine>(QStringLiteral("QuarantineCleanupBlock"));
    if (!quarantine)
        return false;
    quarantine->cleanupQuarantinedFiles(hours);
    return true;
}

} // namespace tesk::core
