/*
 * Produces one page of the quarantine listing for a workflow. The options are read first, then the
 * store is asked twice with the same search term and view, once for the records of the page and
 * once for the number of all matches. Each record becomes a map, and the finished result is put
 * into the context in a single insert at the end.
 */
#include "core/quarantine/storequarantinelogblock.h"

#include "core/results/resultquery.h"
#include "core/storage/quarantine.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

namespace storequarantinelog {

const QString SEARCH_TERM_OPTION = QStringLiteral("search_term");
const QString VIEW_OPTION = QStringLiteral("view");

} // namespace storequarantinelog

QVariantMap quarantineItem(const QuarantinedFile& record)
{
    // This list decides what leaves the store: a field added to QuarantinedFile stays out of the
    // listing until it gets a key here. The instance id is widened to int so that the variant
    // holds an ordinary number.
    return {
        {QStringLiteral("id"), record.id},
        {QStringLiteral("data_id"), record.dataId},
        {QStringLiteral("display_name"), record.displayName},
        {QStringLiteral("comment"), record.comment},
        {QStringLiteral("source"), record.source},
        {QStringLiteral("pinned"), record.pinned},
        {QStringLiteral("quarantine_time"), record.quarantineTime},
        {QStringLiteral("sandbox_processes"), record.sandboxProcesses},
        {QStringLiteral("cloud_processes"), record.cloudProcesses},
        {QStringLiteral("instance_name"), record.instanceName},
        {QStringLiteral("instance_id"), int(record.instanceId)},
    };
}

StoreQuarantineLogBlock::StoreQuarantineLogBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace storequarantinelog;
    using workflow::BlockOption;
    workflow::declareVariableName(*this);
    declarePageOptions(*this);
    // The search term must be a text, while the view below may be anything that converts to one.
    addBlockOption(SEARCH_TERM_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    addBlockOption(VIEW_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
}

StoreQuarantineLogBlock::~StoreQuarantineLogBlock() = default;

bool StoreQuarantineLogBlock::run()
{
    using namespace storequarantinelog;
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    // Read before the store is asked, so that a bad value costs nothing.
    const quint64 firstIndex = readFirstIndex(*this);
    // Like the index above, a bad page size leaves run() here by exception, with the output
    // variable not yet written.
    const quint64 pageSize = readPageSize(*this);
    const QString searchTerm = getBlockOptionValue(SEARCH_TERM_OPTION).toString();
    const QVariant viewValue = getBlockOptionValue(VIEW_OPTION);
    const QString view = viewValue.isValid() ? viewValue.toString() : QString();

    auto* quarantine = requiredService<Quarantine>(QStringLiteral("StoreQuarantineLogBlock"));
    if (!quarantine)
        return false;
    // With 120 matches, a first index of 100 and a page size of 50 give 20 records here, while the
    // count below is still 120.
    const QList<QuarantinedFile> page =
        quarantine->getQuarantinedFiles(qint64(firstIndex), qint64(pageSize), searchTerm, view);
    // Must use the same term and view as the page, or the total would describe another listing.
    // The two calls are separate, so an item stored between them can show in the total and not in
    // the page.
    const quint64 count = quarantine->getQuarantinedFilesCount(searchTerm, view);
    QVariantList items;
    items.reserve(page.size());
    // Keeps the order in which the store returned the records.
    for (const QuarantinedFile& record : page)
        items.append(quarantineItem(record));
    m_context.insert(output, QVariantMap{{QStringLiteral("items"), items}, {QStringLiteral("total_count"), count}});
    return true;
}

} // namespace tesk::core
