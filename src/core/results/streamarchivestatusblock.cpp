/*
 * Walks an archive's tree depth first and streams it as one JSON text. run() checks the request
 * and then calls createAndSendJson(), which appends the entry from createMap(), recurses into the
 * children page by page and sends the text through sendChunk() when enough has gathered. A single
 * buffer is shared by the whole recursion, so chunk borders fall wherever the size is passed and
 * mean nothing to the JSON. run() sets m_scanDb first because the other methods use it unchecked.
 */
#include "core/results/streamarchivestatusblock.h"
#include "core/results/storescanstatusblock_p.h"

#include "common/foundation/exception.h"
#include "common/foundation/util/jsonutils.h"
#include "core/results/storescanstatusblock.h"
#include "core/scandb/scandb.h"
#include "core/storage/sanitizedstorage.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/workflowexception.h"

#include <memory>

namespace tesk::core {

namespace streamarchivestatus {

const QString NOT_FOUND = QStringLiteral("Not found");
const QString INVALID_REQUEST = QStringLiteral("Invalid request");
const QString JSON_TYPE = QStringLiteral("application/json");
// Starts with a comma because it continues an entry whose closing brace was cut off;
// CHILDREN_CLOSE puts that brace back after the list.
const QByteArray CHILDREN_OPEN = QByteArrayLiteral(", \"extracted_files\": [");
const QByteArray CHILDREN_CLOSE = QByteArrayLiteral("]}");

} // namespace streamarchivestatus

using namespace scanresultdocument;

StreamArchiveStatusBlock::StreamArchiveStatusBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(QStringLiteral("data_id"), BlockOption::Required, BlockOption::Reference, BlockOption::String);
    workflow::declareVariableName(*this);
}

StreamArchiveStatusBlock::~StreamArchiveStatusBlock() = default;

bool StreamArchiveStatusBlock::run()
{
    using namespace streamarchivestatus;
    const QString dataId = getBlockOptionValue(QStringLiteral("data_id")).toString();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    m_scanDb = requiredService<ScanDb>(QStringLiteral("StreamArchiveStatusBlock"));
    if (!m_scanDb)
        return false;

    const std::unique_ptr<ScanRequest> request = m_scanDb->queryScanRequest(dataId);
    QString error;
    if (!request)
        error = streamarchivestatus::NOT_FOUND;
    else if (m_scanDb->getOrigin(dataId) == Origin::Batch || request->extractedNum <= 0)
        error = streamarchivestatus::INVALID_REQUEST;
    // Errors go into the output variable before any text is sent, so the REST channel is left open
    // on this path.
    if (!error.isEmpty()) {
        m_context.insert(output, QVariantMap{{dataId, error}});
        return true;
    }
    QByteArray buffer;
    try {
        createAndSendJson(*request, buffer, true);
    } catch (const Exception&) {
        // Whatever went out is part of a tree: nothing may follow it.
        m_context.closeRestChannel();
        throw;
    }
    m_context.closeRestChannel();
    return true;
}

QVariantMap StreamArchiveStatusBlock::createMap(const ScanRequest& request, bool root) const
{
    const QList<ScanResult> results = engineResultsOf(m_scanDb, request);
    int progress = StoreScanStatusBlock::countProgressValue(&request, results);
    QVariantMap scanDetails;
    // The map is keyed by engine name, so of two results with the same name the later one stays.
    for (const ScanResult& result : results)
        scanDetails.insert(result.engineName, engineResultMap(result));
    Verdict reported = worstVerdictOf(results);
    // A final verdict stored in the request outranks the one worked out from the engine results.
    // Progress is then fixed too: 100 with a duration set, 95 while the duration is still -1.
    if (request.verdict != Verdict::InProgress) {
        reported = request.verdict;
        progress = request.duration != -1 ? 100 : 95;
    }

    QVariantMap scanResults = StoreScanStatusBlock::prepareGlobalScanResults(&request, reported, false);
    scanResults.insert(resultkey::SCAN_DETAILS, scanDetails);
    scanResults.insert(resultkey::PROGRESS_PERCENTAGE, progress);

    auto* sanitizedStore = serviceOf<SanitizedStorage>(m_context.m_services);
    const SanitizedFile sanitized = sanitizedStore
        ? sanitizedStore->getSanitizedFile(request.requestId, request.instanceId, nullptr)
        : SanitizedFile();
    return {
        {resultkey::DATA_ID, request.dataId},
        {resultkey::FILE_INFO, StoreScanStatusBlock::prepareFileInfo(&request)},
        {resultkey::SCAN_RESULTS, scanResults},
        {resultkey::PROCESS_INFO, StoreScanStatusBlock::prepareProcessInfo(m_context, reported, progress, -1, &request,
                                                                           sanitized, results, root)},
        {QStringLiteral("vulnerability_info"), detailsWithout(request.vulnerabilityDetails, {})},
        {QStringLiteral("dlp_info"), detailsWithout(request.dlpDetails, {})},
        {QStringLiteral("yara_info"), detailsWithout(request.yaraDetails, {})},
    };
}

void StreamArchiveStatusBlock::createAndSendJson(const ScanRequest& request, QByteArray& buffer, bool root)
{
    using namespace streamarchivestatus;
    buffer.append(compactJson(createMap(request, root)));

    ++m_pageQueries;
    QList<std::shared_ptr<ScanRequest>> page = m_scanDb->queryExtracted(request.dataId, 0, m_pageSize);
    if (!page.isEmpty()) {
        // Cuts the entry's closing brace. It is still in the buffer, as nothing is sent between
        // appending the entry and this point.
        buffer.chop(1);
        buffer.append(CHILDREN_OPEN);
        for (quint64 k = 1; !page.isEmpty(); ++k) {
            for (const std::shared_ptr<ScanRequest>& child : page) {
                createAndSendJson(*child, buffer, false);
                buffer.append(',');
            }
            // Releases the old page before the next is read, so a level never holds two. With 120
            // children and pages of 50 the offsets are 0, 50, 100 and 150, and the empty fourth
            // page ends the loop.
            page.clear();
            ++m_pageQueries;
            page = m_scanDb->queryExtracted(request.dataId, m_pageSize * k, m_pageSize);
        }
        // Drops the comma after the last child. The comma is appended after the child's own call
        // has returned, so it is there even when that call sent and emptied the buffer.
        buffer.chop(1);
        buffer.append(CHILDREN_CLOSE);
    }
    // The root call sends even a short or empty rest, because its chunk carries the last flag.
    if (root || buffer.size() > m_flushThreshold) {
        sendChunk(buffer, root, JSON_TYPE);
        buffer.clear();
    }
}

void StreamArchiveStatusBlock::sendChunk(const QByteArray& bytes, bool last, const QString& contentType)
{
    sendRestMessage(200, bytes.toStdString(), last, {{QStringLiteral("Content-Type"), contentType}});
}

} // namespace tesk::core
