/*
 * Checks which instance a request names and removes single quarantine items. The two blocks do not
 * call each other: the check compares only the named instance id with the service's own and does
 * not look at an item, while the removal looks the file id up in the store itself. A failed check
 * leaves run() by exception, a failed removal by returning false.
 */
#include "core/quarantine/quarantineitemblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
#include "core/storage/quarantine.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

namespace quarantineitem {

// Does not return, which is why CheckInstanceIdBlock::run() may dereference its optional right
// after the test. The log line is the same for both callers; the exception's code and text tell
// them apart.
[[noreturn]] void refuse(int code, const QString& text)
{
    TESK_LOG(Log::ERROR, 4403, workflowLogCategory(),
             QStringLiteral("You are trying to perform action on quarantine item which does not belong to this "
                            "instance"));
    throw RestException(code, text);
}

} // namespace quarantineitem

std::optional<quint16> instanceIdOf(const QString& text)
{
    // toUInt() would take a sign and blanks around the digits.
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    // Only ASCII digits pass. Leading zeros are allowed within the five characters: "00007" gives
    // 7, "000007" is already refused for its length.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    // Five digits make at most 99999, so this conversion cannot overflow.
    const uint number = text.toUInt();
    // The cast below would wrap without this test: 65536 would become 0 and match instance 0.
    if (number > 65535)
        return std::nullopt;
    return quint16(number);
}

CheckInstanceIdBlock::CheckInstanceIdBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // An empty text is read too, so that run() refuses it with the others.
    addBlockOption(INSTANCE_ID_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
}

CheckInstanceIdBlock::~CheckInstanceIdBlock() = default;

bool CheckInstanceIdBlock::run()
{
    // An absent id is as malformed as an empty one: the item's instance is not named.
    const std::optional<quint16> asked = instanceIdOf(getBlockOptionValue(INSTANCE_ID_OPTION).toString());
    // Tested before the service lookup, so a malformed id gets its 400 even when there is no
    // quarantine.
    if (!asked)
        quarantineitem::refuse(400, workflow::invalidValueTypeText(INSTANCE_ID_OPTION));
    auto* quarantine = requiredService<Quarantine>(QStringLiteral("CheckInstanceIdBlock"));
    if (!quarantine)
        return false;
    if (*asked != quarantine->getInstanceId())
        quarantineitem::refuse(403, QUARANTINE_OTHER_INSTANCE);
    return true;
}

RemoveFromQuarantineBlock::RemoveFromQuarantineBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(QUARANTINE_FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

RemoveFromQuarantineBlock::~RemoveFromQuarantineBlock() = default;

bool RemoveFromQuarantineBlock::run()
{
    const QString fileId = getBlockOptionValue(QUARANTINE_FILE_ID_OPTION).toString();
    auto* quarantine = requiredService<Quarantine>(QStringLiteral("RemoveFromQuarantineBlock"));
    // A missing service, an unknown id and a failed removal all end as false; the result does not
    // tell them apart.
    if (!quarantine || !quarantine->isThereFileWithId(fileId, false))
        return false;
    return quarantine->removeFile(fileId);
}

} // namespace tesk::core
