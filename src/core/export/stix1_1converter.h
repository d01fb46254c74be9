#pragma once

#include "core/export/stix1_xconverter.h"

namespace tesk::core {

// A STIX 1.1 package: "version" is "1.1".
class Stix1_1Converter : public Stix1_xConverter
{
public:
    Stix1_1Converter(QXmlStreamWriter* writer, const CyboxConverter* cyboxConverter, rest::ConfigDb* configDb,
                     bool withInstanceName);
};

} // namespace tesk::core
