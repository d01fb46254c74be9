#pragma once

#include "core/export/cyboxconverter.h"

namespace tesk::core {

// A CybOX 2.1 file object identified by the request's MD5, SHA-1 and
// SHA-256 texts; nothing is validated, empty hashes are written empty.
class Cybox2_1Converter : public CyboxConverter
{
public:
    explicit Cybox2_1Converter(QXmlStreamWriter* writer);

    void fromScanRequest(const ScanRequest& request) const override;
};

} // namespace tesk::core
