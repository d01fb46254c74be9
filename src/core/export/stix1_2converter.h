#pragma once

#include "core/export/stix1_xconverter.h"

namespace tesk::core {

// A STIX 1.2 package: "version" is "1.2".
class Stix1_2Converter : public Stix1_xConverter
{
public:
    Stix1_2Converter(QXmlStreamWriter* writer, const CyboxConverter* cyboxConverter, rest::ConfigDb* configDb,
                     bool withInstanceName);
};

} // namespace tesk::core
