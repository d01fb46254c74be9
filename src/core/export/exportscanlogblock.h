#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::core {

// What ExportScanLogBlock writes under "output" for a format other than
// exactly "csv" or "stix", and for a "view" other than none or the empty
// one (the scan database answers no other). A caller without a "fetch"
// right gets SCAN_LOG_PERMISSION_DENIED (core/results/storescanlogblock.h);
// the definitions test for all three.
inline const QString EXPORT_INVALID_FORMAT = QStringLiteral("INVALID_FORMAT");
inline const QString EXPORT_INVALID_VIEW = QStringLiteral("INVALID_VIEW");

// Streams the scan history of a time window to the REST client as one
// download, through the exporter of "format" (Exporter::createExporter):
// each piece a 200 frame with "Content-Type" and an attachment
// "Content-Disposition" on the first, none on the others; the channel is
// closed after the last.
//
// The caller is the "user" map (its "id" and "rights"), whose "fetch" right
// decides whose requests are exported, as for the listing (scanLogAccessOf):
// none or an empty list refuses, "anyone" exports everybody's, any other
// list the caller's own. "hours" is the window ending now unless
// "starttime_from" gives a start other than 0; "starttime_to" its end.
// "rule" names a rule (an unknown one selects id 0), "verdict" a verdict in
// any letter case (an unknown one selects "Not Scanned"), its whole number;
// "filename", "source", "hash" and "blocked" (a number: blocked when not 0)
// narrow the search as they are; "workflow" is accepted and not used.
// "version" is the STIX version, "1.1" when absent; another than "1.1" or
// "1.2" sends nothing.
//
// Every value is read before anything is looked up or sent: a number that
// does not convert, or a negative time or "hours", throws
// tesk::RestException 400 "Invalid value type for option '<name>'". The
// three refusals are written under "output" before anything is queried or
// sent; run() returns true. Fails without the scan database, or, for
// "rule", without the configuration store or its rule feature. An exception
// once the download has begun (a piece the front end does not take) closes
// the channel and passes. Run's thread; runs of several requests may
// overlap.
class ExportScanLogBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ExportScanLogBlock(workflow::WorkflowContext& context);
    ~ExportScanLogBlock() override;
    static QString blockName() { return QStringLiteral("ExportScanLog"); }
    bool run() override;

private:
    friend class ExportScanLogBlockTestAccess;

    void _sendFile(const QByteArray& data, const bool& last, const QString& contentType, const QString& fileName);
    void _sendChunk(const QByteArray& data, const bool& last);
    void _sendPiece(const QByteArray& data, bool last, const QMap<QString, QString>& headers);

    // The caller's id when it may export only its own requests.
    QList<quint64> m_userIds;
    quint64 m_startTimeFrom = 0;
    quint64 m_startTimeTo = 0;
    // The search the exporter runs; the exporter pages on a copy.
    QVariantMap m_filter;
    bool m_replyBegun = false;
};

} // namespace tesk::core
