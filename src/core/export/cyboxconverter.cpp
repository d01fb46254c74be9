/*
 * Keeps the borrowed XML writer and the namespace map that derived constructors fill.
 */
#include "core/export/cyboxconverter.h"

namespace tesk::core {

CyboxConverter::CyboxConverter(QXmlStreamWriter* writer)
    : writer(writer)
{
}

CyboxConverter::~CyboxConverter() = default;

const QMap<QString, QString>& CyboxConverter::getPackageAttributes() const
{
    // A reference into the converter, valid only while it lives.
    return packageAttributes;
}

} // namespace tesk::core
