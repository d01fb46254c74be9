#pragma once

#include "core/scandb/scanrequest.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <functional>
#include <memory>

namespace tesk::workflow {
class WorkflowContext;
}

namespace tesk::core {

class ScanDb;

// Opens the download reply: data, last-piece flag, content type, file name.
using ExportSendFile =
    std::function<void(const QByteArray& data, const bool& last, const QString& contentType, const QString& fileName)>;
// Every further piece of the download: data, last-piece flag.
using ExportSendChunk = std::function<void(const QByteArray& data, const bool& last)>;

// The scan-history filter's keys the drivers themselves read or add.
inline const QString EXPORT_LIMIT_KEY = QStringLiteral("limit");
inline const QString EXPORT_REQUEST_ID_UPPER_KEY = QStringLiteral("request_id_upper");
// The options' key of the STIX version.
inline const QString EXPORT_VERSION_KEY = QStringLiteral("version");

// A driver of the scan-history export: pages through the requests a history
// filter selects in the scan database and streams them as one file through
// the two callbacks, one piece per page, never holding the whole history.
// sendFile opens the reply once, first, always with last = false; sendChunk
// carries the rest, the final piece of a complete export with last = true.
// A page query that fails ends the export at once: no further query, no
// last piece, and the run's REST channel is closed, so the client sees an
// incomplete transfer and never a file that looks whole (the query logs its
// failure). An exception of a callback passes out of doExport().
//
// The services (ScanDb, and per driver the configuration store and the
// core's configuration loader) come from the context's registry; without the
// scan database a driver sends nothing. One export per object, made and run
// on the thread of the workflow run that owns the context; the callbacks run
// on that thread, inside doExport().
class Exporter
{
public:
    // Copies the filter map and both callables; keeps the context, which
    // must outlive the exporter.
    Exporter(QVariantMap& filters, workflow::WorkflowContext& context, ExportSendFile sendFile,
             ExportSendChunk sendChunk);
    virtual ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    // "stix" (exactly) gives the STIX driver of the version under "version"
    // of options ("1.1" when it holds no valid value; looking it up adds an
    // empty entry when there is none), "csv" (exactly) the CSV driver; any
    // other format gives null. The driver works on its own copy of filters.
    static std::shared_ptr<Exporter> createExporter(QString& format, QVariantMap& filters, QVariantMap& options,
                                                    workflow::WorkflowContext& context,
                                                    const ExportSendFile& sendFile, const ExportSendChunk& sendChunk);

    // Runs the whole export; called once.
    virtual void doExport() = 0;

protected:
    using Page = QList<std::shared_ptr<ScanRequest>>;

    // Queries page after page with the filter (its "limit" the page size)
    // and hands each to handle with whether more may follow; before that, a
    // page with requests moves "request_id_upper" to its last request. The
    // last page handed on is the empty one that ends the history. False when
    // a query failed (an empty page that leaves the continue flag set): that
    // page is not handed on and nothing more is queried.
    bool forEachPage(const ScanDb& scanDb, const std::function<void(Page& page, bool more)>& handle);
    // Ends an export that cannot be completed: closes the run's REST channel.
    void abandon();
    // Whether rows name their core instance: in the two database modes
    // where several instances share one database.
    bool withInstanceName() const;
    // The scan database of the registry, null without one.
    ScanDb* scanDb() const;

    QVariantMap filters;
    workflow::WorkflowContext& context;
    ExportSendFile sendFile;
    ExportSendChunk sendChunk;
};

} // namespace tesk::core
