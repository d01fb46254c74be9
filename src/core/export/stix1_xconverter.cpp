/*
 * Writes the indicator and the TTP of one scan request as XML elements. The constructor adds the
 * package id and the namespace declarations to the map that the base class writes with the package
 * tag. Indicator and TTP are written by separate calls and are tied together only by an id built
 * from the request's data id, so both methods must build it alike. The TTP also carries the scan
 * result as JSON text.
 */
#include "core/export/stix1_xconverter.h"

#include "core/export/cyboxconverter.h"
#include "core/export/xmltext.h"
#include "core/results/storescanstatusblock.h"
#include "core/results/storescanstatusblock_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QXmlStreamWriter>

namespace tesk::core {

namespace {

const QString XSI_TYPE = QStringLiteral("xsi:type");

// The time is formatted in UTC, which makes the literal Z at the end true: 0 gives
// 1970-01-01T00:00:00.000Z.
QString elementTimestamp(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

} // namespace

Stix1_xConverter::Stix1_xConverter(QXmlStreamWriter* writer, const CyboxConverter* cyboxConverter,
                                   rest::ConfigDb* configDb, bool withInstanceName)
    : StixConverter(writer, cyboxConverter, withInstanceName)
    , configDb(configDb)
{
    // The time has underscores where colons would stand, because the colon after the prefix is the
    // only one an XML qualified name may have. The id is fixed at construction, to the
    // millisecond.
    packageAttributes.insert(QStringLiteral("id"),
                             QStringLiteral("vantrel:Indicators-")
                                 + QDateTime::currentDateTimeUtc().toString(
                                     QStringLiteral("yyyy-MM-dd'T'HH_mm_ss.zzz'Z'")));
    // The base constructor has already copied the CybOX declarations into this map; an insert with
    // the same name replaces the earlier value.
    packageAttributes.insert(QStringLiteral("xmlns:xs"), QStringLiteral("http://www.w3.org/2001/XMLSchema"));
    packageAttributes.insert(QStringLiteral("xmlns:xsi"), QStringLiteral("http://www.w3.org/2001/XMLSchema-instance"));
    packageAttributes.insert(QStringLiteral("xmlns:stix"), QStringLiteral("http://stix.mitre.org/stix-1"));
    packageAttributes.insert(QStringLiteral("xmlns:stixVocabs"),
                             QStringLiteral("http://stix.mitre.org/default_vocabularies-1"));
    packageAttributes.insert(QStringLiteral("xmlns:stixCommon"), QStringLiteral("http://stix.mitre.org/common-1"));
    packageAttributes.insert(QStringLiteral("xmlns:indicator"), QStringLiteral("http://stix.mitre.org/Indicator-2"));
    packageAttributes.insert(QStringLiteral("xmlns:ttp"), QStringLiteral("http://stix.mitre.org/TTP-1"));
    // Declared but used by no element; the reserved example domain.
    packageAttributes.insert(QStringLiteral("xmlns:example"), QStringLiteral("http://example.com"));
    // Declares the prefix that the ids of the package, indicators, observables and TTPs begin
    // with.
    packageAttributes.insert(QStringLiteral("xmlns:vantrel"), QStringLiteral("https://quillon.invalid/stix"));
}

void Stix1_xConverter::indicatorFromScanRequest(const ScanRequest& request)
{
    using exporttext::xmlSafe;
    // Returns before any element is opened, so the document stays balanced.
    if (!cyboxConverter)
        return;
    // The id goes into attributes, so characters that XML cannot carry are replaced first. A data
    // id of abc gives vantrel:indicator-dataid-abc.
    const QString dataId = xmlSafe(request.dataId);
    writer->writeStartElement(QStringLiteral("stix:Indicator"));
    writer->writeAttribute(QStringLiteral("id"), QStringLiteral("vantrel:indicator-dataid-") + dataId);
    writer->writeAttribute(XSI_TYPE, QStringLiteral("indicator:IndicatorType"));
    // Attributes have to be written before the first child or text, since the writer can add them
    // only to a start tag that is still open.
    writer->writeAttribute(QStringLiteral("timestamp"), elementTimestamp(request.receiveDataTimestamp));
    writer->writeTextElement(QStringLiteral("indicator:Title"), QStringLiteral("File hash for malware"));
    writer->writeStartElement(QStringLiteral("indicator:Type"));
    writer->writeAttribute(XSI_TYPE, QStringLiteral("stixVocabs:IndicatorTypeVocab-1.0"));
    writer->writeCharacters(QStringLiteral("File Hash Watchlist"));
    writer->writeEndElement();
    writer->writeStartElement(QStringLiteral("indicator:Observable"));
    // Misspelled on purpose: consumers of earlier exports match ids by this prefix.
    writer->writeAttribute(QStringLiteral("id"), QStringLiteral("vantrel:obesrvable-dataid-") + dataId);
    // Writes inside the open observable element and must close whatever it opens, because the next
    // end call closes the innermost element.
    cyboxConverter->fromScanRequest(request);
    writer->writeEndElement(); // indicator:Observable
    writer->writeStartElement(QStringLiteral("indicator:Indicated_TTP"));
    // An empty element needs no end call, yet still takes the attribute written right after it.
    // The next end call therefore closes indicator:Indicated_TTP.
    writer->writeEmptyElement(QStringLiteral("stixCommon:TTP"));
    writer->writeAttribute(QStringLiteral("idref"), QStringLiteral("vantrel:ttp-dataid-") + dataId);
    writer->writeEndElement(); // indicator:Indicated_TTP
    writer->writeEndElement(); // stix:Indicator
}

void Stix1_xConverter::ttpFromScanRequest(const ScanRequest& request)
{
    using exporttext::xmlSafe;
    const QString dataId = xmlSafe(request.dataId);
    writer->writeStartElement(QStringLiteral("stix:TTP"));
    // Must equal the idref that indicatorFromScanRequest() writes for the same request, or the
    // indicator points to nothing.
    writer->writeAttribute(QStringLiteral("id"), QStringLiteral("vantrel:ttp-dataid-") + dataId);
    writer->writeAttribute(XSI_TYPE, QStringLiteral("ttp:TTPType"));
    writer->writeAttribute(QStringLiteral("timestamp"), elementTimestamp(request.receiveDataTimestamp));
    writer->writeStartElement(QStringLiteral("ttp:Behavior"));
    writer->writeStartElement(QStringLiteral("ttp:Malware"));
    writer->writeStartElement(QStringLiteral("ttp:Malware_Instance"));
    writer->writeAttribute(QStringLiteral("id"), QStringLiteral("vantrel:malware-dataid-") + dataId);

    // Holds the data id as it came, not the cleaned copy: the finished JSON text passes through
    // xmlSafe() as a whole below.
    QVariantMap scan{
        {QStringLiteral("data_id"), request.dataId},
        {QStringLiteral("file_info"), StoreScanStatusBlock::prepareFileInfo(&request)},
        {QStringLiteral("scan_results"), StoreScanStatusBlock::prepareGlobalScanResults(&request, request.verdict, true)},
        {QStringLiteral("scan_info"),
         QVariantMap{
             {QStringLiteral("source"), request.source},
             {QStringLiteral("rule"), request.rule},
             {QStringLiteral("username"), scanresultdocument::userNameOf(configDb, request.userId)},
         }},
    };
    // Without the flag the key is missing altogether, not present with an empty value.
    if (withInstanceName)
        scan.insert(QStringLiteral("instance_name"), request.instanceName);
    // A list of one scan, as each TTP describes a single request.
    const QJsonObject document{{QStringLiteral("scans"), QJsonArray{QJsonObject::fromVariantMap(scan)}}};

    writer->writeStartElement(QStringLiteral("ttp:Description"));
    // The writer escapes the markup characters; what XML cannot carry at
    // all is replaced first.
    writer->writeCharacters(xmlSafe(QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Indented))));
    writer->writeEndElement(); // ttp:Description
    writer->writeEndElement(); // ttp:Malware_Instance
    writer->writeEndElement(); // ttp:Malware
    writer->writeEndElement(); // ttp:Behavior
    writer->writeEndElement(); // stix:TTP
}

} // namespace tesk::core
