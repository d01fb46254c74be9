/*
 * Turns away a file name with a null character by throwing, so a false return plays no part here.
 */
#include "core/intake/checkfilenameblock.h"

#include "common/foundation/exception.h"
#include "core/intake/filenames.h"

namespace tesk::core {

namespace {

const QString CHECKED_NAME_OPTION = QStringLiteral("name");

} // namespace

CheckFileNameBlock::CheckFileNameBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(CHECKED_NAME_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
}

CheckFileNameBlock::~CheckFileNameBlock() = default;

bool CheckFileNameBlock::run()
{
    // Decoding has to come first: in "a%00b" the null is still three ordinary characters, and
    // contains() would not find it.
    if (decodedFileName(getBlockOptionValue(CHECKED_NAME_OPTION).toString()).contains(QChar::Null))
        throw RestException(400, INVALID_FILE_NAME);
    return true;
}

} // namespace tesk::core
