#pragma once

// Helpers the slices of the agent pool share.

#include "core/engines/engineprefs.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

#include <string>

namespace tesk::core::agentpool {

// The kinds of engine an agent's engine entry names in its "type".
enum EngineType : quint32 {
    ARCHIVE_ENGINE = 0,
    AV_ENGINE = 1,
    FILETYPE_ENGINE = 2,
    VULNERABILITY_ENGINE = 5,
    DLP_ENGINE = 7,
};

// Texts of the wire messages are UTF-8.
inline QString text(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

// The documents a DLP engine's preferences are checked with.
using engineprefs::prefSchemaDocument;
using engineprefs::prefValuesDocument;

} // namespace tesk::core::agentpool
