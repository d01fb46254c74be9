#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

namespace tesk::workflow {

// The option that names the variable a block writes its result to.
inline const QString OUTPUT_OPTION = QStringLiteral("output");
// The option that gives a block the value it works on.
inline const QString INPUT_OPTION = QStringLiteral("input");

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

} // namespace tesk::workflow
