/*
 * Makes the shared STIX 1.x package a 1.2 one; the version must be in the map before
 * stixPackageOpenTag() writes it.
 */
#include "core/export/stix1_2converter.h"

namespace tesk::core {

Stix1_2Converter::Stix1_2Converter(QXmlStreamWriter* writer, const CyboxConverter* cyboxConverter,
                                   rest::ConfigDb* configDb, bool withInstanceName)
    : Stix1_xConverter(writer, cyboxConverter, configDb, withInstanceName)
{
    packageAttributes.insert(QStringLiteral("version"), QStringLiteral("1.2"));
}

} // namespace tesk::core
