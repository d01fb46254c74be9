#pragma once

#include "common/foundation/exception.h"
#include "rest/settingvalue.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

namespace tesk::workflow {

// The option that names the variable a block writes its result to.
inline const QString OUTPUT_OPTION = QStringLiteral("output");
// The option that gives a block the value it works on.
inline const QString INPUT_OPTION = QStringLiteral("input");
// The option that names the configuration path a settings block reads or
// writes.
inline const QString CONFIG_OPTION = QStringLiteral("config");

// The most rows a route gives in one page: a larger page size is refused
// (400), so that one request cannot make the server read and send a whole
// table at once.
inline constexpr qint64 MAX_PAGE_SIZE = 1000;

// Declares an option that names a variable the block writes: a literal
// text, so that request data never chooses which variable is written.
inline void declareVariableName(BaseWorkflowBlock& block, const QString& name = OUTPUT_OPTION,
                                BlockOption::Ordinality ordinality = BlockOption::Required)
{
    block.addBlockOption(name, ordinality, BlockOption::Literal, BlockOption::String);
}

// The reply to an option value of the wrong kind.
inline QString invalidValueTypeText(const QString& option)
{
    return QStringLiteral("Invalid value type for option '%1'").arg(option);
}

// The option as a whole number from minimum to maximum, fallback when it
// yields no value. A number or a text holding one, as query parameters
// arrive; anything else is the caller's fault: RestException 400
// invalidValueTypeText(name). Run's thread.
inline qint64 wholeNumberOption(BaseWorkflowBlock& block, const QString& name, qint64 fallback, qint64 minimum,
                                qint64 maximum)
{
    const QVariant value = block.getBlockOptionValue(name);
    qint64 number = 0;
    if (!rest::toWholeNumber(value.isValid() ? value : QVariant(fallback), &number) || number < minimum
        || number > maximum)
        throw RestException(400, invalidValueTypeText(name));
    return number;
}

} // namespace tesk::workflow
