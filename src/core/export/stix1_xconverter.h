#pragma once

#include "core/export/stixconverter.h"

namespace tesk::rest {
class ConfigDb;
}

namespace tesk::core {

// The indicators and TTPs that STIX 1.1 and 1.2 share. The configuration
// store (not owned, may be null) serves only to reach the user store for
// each TTP's "username", which is empty without either store. Each TTP
// costs one blocking user look-up.
class Stix1_xConverter : public StixConverter
{
public:
    Stix1_xConverter(QXmlStreamWriter* writer, const CyboxConverter* cyboxConverter, rest::ConfigDb* configDb,
                     bool withInstanceName);

    void indicatorFromScanRequest(const ScanRequest& request) override;
    void ttpFromScanRequest(const ScanRequest& request) override;

protected:
    rest::ConfigDb* configDb;
};

} // namespace tesk::core
