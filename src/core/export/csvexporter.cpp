#include "core/export/csvexporter.h"

#include "core/batch/batchvariables.h"
#include "core/export/csvconverter.h"
#include "core/scandb/scandb.h"
#include "rest/configdb.h"
#include "users/userfeature.h"
#include "workflow/blocks/userstores.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <utility>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace csvexporter {

const QString CONTENT_TYPE = QStringLiteral("text/csv");
const QString FILE_NAME = QStringLiteral("scanhistory-csv.csv");

// Every user by id; a later user of an id replaces the earlier one. Empty
// without the store or its user feature.
QMap<quint64, rest::User> usersById(workflow::WorkflowContext& context)
{
    QMap<quint64, rest::User> users;
    auto* configDb = context.m_services ? context.m_services->get<rest::ConfigDb>() : nullptr;
    auto* feature = workflow::entityStore<rest::UserFeature>(configDb, rest::USER);
    if (!feature)
        return users;
    for (rest::User& user : feature->getUsers())
        users.insert(user.id(), std::move(user));
    return users;
}

} // namespace csvexporter

CsvExporter::CsvExporter(QVariantMap filters, workflow::WorkflowContext& context, ExportSendFile sendFile,
                         ExportSendChunk sendChunk)
    : Exporter(filters, context, std::move(sendFile), std::move(sendChunk))
{
}

CsvExporter::~CsvExporter() = default;

void CsvExporter::doExport()
{
    using namespace csvexporter;
    const ScanDb* scans = scanDb();
    if (!scans)
        return;
    const CsvConverter converter(withInstanceName());
    sendFile(converter.createHeader().toUtf8(), false, CONTENT_TYPE, FILE_NAME);
    const QMap<quint64, rest::User> users = usersById(context);

    const bool complete = forEachPage(*scans, [&](Page& page, bool more) {
        QString output;
        if (!page.isEmpty()) {
            QStringList dataIds;
            dataIds.reserve(page.size());
            for (const std::shared_ptr<ScanRequest>& request : page) {
                if (request->requestType == BATCH_REQUEST_TYPE)
                    request->displayName = request->userData;
                dataIds.append(QStringLiteral("'%1'").arg(request->dataId));
            }
            const HistoryExportResults results = scans->queryScanResultsForHistoryExport(dataIds.join(QLatin1Char(',')));
            for (const std::shared_ptr<ScanRequest>& request : std::as_const(page)) {
                // The whole 16-bit instance id: cut to a byte, instances 44
                // and 300 would share their results.
                const QPair<quint64, quint16> key(request->requestId, quint16(request->instanceId));
                output += converter.fromScanRequest(*request, results.value(key), users);
            }
        }
        sendChunk(output.toUtf8(), !more);
    });
    if (!complete)
        abandon();
}

} // namespace tesk::core
