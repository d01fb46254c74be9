#pragma once

#include "core/scandb/scanrequest.h"

#include <QtCore/QMap>
#include <QtCore/QString>

QT_BEGIN_NAMESPACE
class QXmlStreamWriter;
QT_END_NAMESPACE

namespace tesk::core {

class CyboxConverter;

// Writes one STIX package into a writer it does not own: the package and
// its two wrappers, an indicator per request (with the observable the CybOX
// converter writes) and a TTP per request. The caller opens the package,
// the indicators, writes them, closes them, then does the same for the
// TTPs. The CybOX converter is not owned and may be null, which leaves out
// every indicator; its namespace declarations are copied once, here.
// One export's thread only; reports nothing.
class StixConverter
{
public:
    StixConverter(QXmlStreamWriter* writer, const CyboxConverter* cyboxConverter, bool withInstanceName);
    virtual ~StixConverter();

    virtual void indicatorFromScanRequest(const ScanRequest& request) = 0;
    virtual void ttpFromScanRequest(const ScanRequest& request) = 0;

    // The package element with its attributes in ascending name order.
    void stixPackageOpenTag();
    void stixPackageCloseTag();
    void stixIndicatorsOpenTag();
    void stixIndicatorsCloseTag();
    void stixTTPsOpenTag();
    void stixTTPsCloseTag();

    QMap<QString, QString>& getPackageAttributes();

protected:
    const CyboxConverter* cyboxConverter;
    QXmlStreamWriter* writer;
    QMap<QString, QString> packageAttributes;
    bool withInstanceName;
};

} // namespace tesk::core
