/*
 * Makes the shared STIX 1.x package a 1.1 one by adding the version attribute, which
 * stixPackageOpenTag() writes later.
 */
#include "core/export/stix1_1converter.h"

namespace tesk::core {

Stix1_1Converter::Stix1_1Converter(QXmlStreamWriter* writer, const CyboxConverter* cyboxConverter,
                                   rest::ConfigDb* configDb, bool withInstanceName)
    : Stix1_xConverter(writer, cyboxConverter, configDb, withInstanceName)
{
    packageAttributes.insert(QStringLiteral("version"), QStringLiteral("1.1"));
}

} // namespace tesk::core
