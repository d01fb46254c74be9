/*
 * Holds the package attributes and writes the wrapper elements around what the derived converters
 * write. Attributes can be added until stixPackageOpenTag() writes them; later changes have no
 * effect on the document.
 */
#include "core/export/stixconverter.h"

#include "core/export/cyboxconverter.h"

#include <QtCore/QXmlStreamWriter>

namespace tesk::core {

StixConverter::StixConverter(QXmlStreamWriter* writer, const CyboxConverter* cyboxConverter, bool withInstanceName)
    : cyboxConverter(cyboxConverter)
    , writer(writer)
    , withInstanceName(withInstanceName)
{
    if (cyboxConverter)
        packageAttributes.insert(cyboxConverter->getPackageAttributes());
}

// Virtual in the header, as StixExporter deletes the version's converter through a pointer to this
// base.
StixConverter::~StixConverter() = default;

void StixConverter::stixPackageOpenTag()
{
    writer->writeStartElement(QStringLiteral("stix:STIX_Package"));
    // The declarations are plain attributes: the writer does no namespace processing.
    for (auto it = packageAttributes.cbegin(); it != packageAttributes.cend(); ++it)
        writer->writeAttribute(it.key(), it.value());
}

void StixConverter::stixPackageCloseTag()
{
    // The end call names no element and closes the innermost open one, so both wrappers must be
    // closed before this.
    writer->writeEndElement();
}

void StixConverter::stixIndicatorsOpenTag()
{
    writer->writeStartElement(QStringLiteral("stix:Indicators"));
}

void StixConverter::stixIndicatorsCloseTag()
{
    writer->writeEndElement();
}

void StixConverter::stixTTPsOpenTag()
{
    writer->writeStartElement(QStringLiteral("stix:TTPs"));
}

void StixConverter::stixTTPsCloseTag()
{
    writer->writeEndElement();
}

QMap<QString, QString>& StixConverter::getPackageAttributes()
{
    return packageAttributes;
}

} // namespace tesk::core
