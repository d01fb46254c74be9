#pragma once

#include "core/scandb/scanrequest.h"

#include <QtCore/QMap>
#include <QtCore/QString>

QT_BEGIN_NAMESPACE
class QXmlStreamWriter;
QT_END_NAMESPACE

namespace tesk::core {

// Writes the CybOX observable object of one scan request into a writer it
// does not own, and names the namespace declarations the enclosing package
// must carry. Used by the one thread that runs an export; never shared.
// Reports nothing: the writer's state is the caller's to check.
class CyboxConverter
{
public:
    explicit CyboxConverter(QXmlStreamWriter* writer);
    virtual ~CyboxConverter();

    // One object for the request, left at the depth the writer was found at.
    virtual void fromScanRequest(const ScanRequest& request) const = 0;

    // Declaration name ("xmlns:...") to namespace URI.
    const QMap<QString, QString>& getPackageAttributes() const;

protected:
    QXmlStreamWriter* writer;
    QMap<QString, QString> packageAttributes;
};

} // namespace tesk::core
