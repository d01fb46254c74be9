// StoreScanStatusBlock: the scan-result document with one page of its
// extracted or batched children.

#include "core/results/storescanstatusblock.h"
#include "core/results/storescanstatusblock_p.h"

#include "common/foundation/util/jsonutils.h"
#include "core/scandb/scandb.h"
#include "workflow/workflowcontext.h"

#include <algorithm>

namespace tesk::core {

using namespace scanresultdocument;

// Builds a request's scan-result document together with one page of its children.
// createMapWithExtracted parses the stored details once, lets documentOf write the request's own
// sections, then asks the scan database for the page and turns each child into a short map with
// createDetailMap. The page goes under a batch member or an archive member, depending on the
// request type. Sections written afterwards may replace ones documentOf already wrote, so
// documentOf has to run first.
QVariantMap StoreScanStatusBlock::createDetailMap(const ScanRequest* request, ServiceRegistry* registry)
{
    if (!request)
        return {};
    const QList<ScanResult> results = engineResultsOf(serviceOf<ScanDb>(registry), *request);
    const auto detected = std::count_if(results.cbegin(), results.cend(), [](const ScanResult& result) {
        return result.verdict == Verdict::Infected;
    });
    // These two values stand while the child is unfinished. A child that has a verdict but still
    // has duration -1 keeps the engines' worst verdict and a progress below 100, so 100 on a page
    // means that both are recorded.
    int progress = countProgressValue(request, results);
    Verdict reported = worstVerdictOf(results);
    // Unlike the whole document, a child counts as done only once its time is recorded too.
    if (request->verdict != Verdict::InProgress && request->duration != -1) {
        progress = 100;
        reported = request->verdict;
    }
    const FileTypeFields type = fileTypeOf(*request);
    QVariantMap detail{
        {resultkey::DATA_ID, request->dataId},
        {resultkey::DISPLAY_NAME, request->displayName},
        {QStringLiteral("file_type"), type.type},
        {QStringLiteral("file_type_description"), type.description},
        {QStringLiteral("type_category"), type.category},
        {QStringLiteral("file_type_id"), type.id},
        {QStringLiteral("file_size"), qint64(request->size)},
        {resultkey::SCAN_ALL_RESULT_I, int(reported)},
        {resultkey::SCAN_ALL_RESULT_A, verdictToString(reported, false)},
        {QStringLiteral("detected_by"), qint64(detected)},
        {QStringLiteral("scanned_with"), qint64(results.size())},
        {resultkey::PROGRESS_PERCENTAGE, progress},
        {resultkey::PROCESS_INFO, prepareProcessInfoBase(reported, progress, request)},
    };
    // A child without extracted files carries no count at all, so a reader has to take the missing
    // member as none.
    if (request->extractedNum > 0)
        detail.insert(resultkey::FILES_EXTRACTED_COUNT, request->extractedNum);
    return detail;
}

void StoreScanStatusBlock::createMapWithExtracted(const QString& key, ScanLookUpType type,
                                                  const ScanRequest* request,
                                                  const workflow::WorkflowContext& context, QVariantMap& output,
                                                  quint64 firstIndex, quint64 pageSize, bool selfOnly,
                                                  const rest::Rule* rule)
{
    // The null case must leave before the details are parsed, because everything below
    // dereferences the request.
    if (!request) {
        output = createMap(key, nullptr, context, false, selfOnly, rule);
        return;
    }
    const ParsedDetails details(*request);
    output = documentOf(*request, details, context, false, selfOnly, rule);
    auto* scanDb = serviceOf<ScanDb>(context.m_services);
    const bool batch = request->requestType == QLatin1String("batch");

    QList<std::shared_ptr<ScanRequest>> children;
    if (!selfOnly && scanDb) {
        // Batched children are found by request id and instance, extracted ones by data id; the
        // two keys are not interchangeable.
        children = batch ? scanDb->queryBatched(request->requestId, firstIndex, pageSize, request->instanceId)
                         : scanDb->queryExtracted(request->dataId, firstIndex, pageSize);
    }
    // The length of this page is also the lower bound of the count: 5 children with a stored count
    // of 3 report 5, while a page of 50 with a stored count of 120 reports 120.
    QVariantList page;
    for (const std::shared_ptr<ScanRequest>& child : children)
        page.append(createDetailMap(child.get(), context.m_services));
    // The stored count lags behind while children are still being linked.
    const qint64 count = std::max<qint64>(page.size(), request->extractedNum);

    if (batch) {
        // An empty page leaves out the whole member, count included, so a first index past the end
        // looks the same as a batch without files.
        if (!page.isEmpty()) {
            output.insert(resultkey::BATCH_FILES, QVariantMap{
                                                      {QStringLiteral("first_index"), firstIndex},
                                                      {QStringLiteral("page_size"), pageSize},
                                                      {QStringLiteral("files_in_batch"), page},
                                                      {QStringLiteral("batch_count"), count},
                                                  });
        }
    } else {
        if (!page.isEmpty()) {
            // The request stores its worst child as a request id, while the document names files
            // by data id, hence the translation. It is made only when there is a page to show.
            const QString worstDataId =
                scanDb ? scanDb->getDataIdByRequestId(request->worstRequestId, request->instanceId) : QString();
            output.insert(resultkey::EXTRACTED_FILES,
                          QVariantMap{
                              {QStringLiteral("first_index"), firstIndex},
                              {QStringLiteral("page_size"), pageSize},
                              {QStringLiteral("files_in_archive"), page},
                              {resultkey::FILES_EXTRACTED_COUNT, count},
                              {QStringLiteral("total_extracted_files"), request->totalExtractedNum},
                              {QStringLiteral("worst_data_id"), worstDataId},
                          });
        }
        // Replaces the section that documentOf wrote under the same key, so it must stay after
        // that call. This list also drops the description, which process_info carries, but keeps
        // time members other than the two it names. A batch keeps the first version.
        output.insert(resultkey::EXTRACTION_INFO, detailsWithout(details.extraction, EXTRACTION_DETAILS_EXCLUDE_KEYS));
    }

    if (type != ScanLookUpType::Hash) {
        const QVariantMap metadata = jsonToMap(request->metadata);
        if (!metadata.isEmpty())
            output.insert(resultkey::METADATA, metadata);
    }
}

} // namespace tesk::core
