#include "core/results/resultquery.h"

#include "workflow/blocks/optionnames.h"

#include <limits>

namespace tesk::core {

void declarePageOptions(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    for (const QString& number : {FIRST_INDEX_OPTION, PAGE_SIZE_OPTION})
        block.addBlockOption(number, BlockOption::Optional, BlockOption::Reference,
                             BlockOption::Number | BlockOption::String);
}

void declareResultPageOptions(workflow::BaseWorkflowBlock& block)
{
    declarePageOptions(block);
    using workflow::BlockOption;
    block.addBlockOption(SELFONLY_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
}

quint64 readFirstIndex(workflow::BaseWorkflowBlock& block)
{
    return quint64(workflow::wholeNumberOption(block, FIRST_INDEX_OPTION, 0, 0, std::numeric_limits<qint64>::max()));
}

ResultPage readResultPage(workflow::BaseWorkflowBlock& block)
{
    ResultPage page;
    page.firstIndex = readFirstIndex(block);
    const qint64 size = workflow::wholeNumberOption(block, PAGE_SIZE_OPTION, 0, 0, workflow::MAX_PAGE_SIZE);
    if (size != 0)
        page.pageSize = quint64(size);
    page.selfOnly = isSelfOnly(block.getBlockOptionValue(SELFONLY_OPTION));
    return page;
}

bool isSelfOnly(const QVariant& value)
{
    const QString text = value.toString();
    return text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1");
}

} // namespace tesk::core
