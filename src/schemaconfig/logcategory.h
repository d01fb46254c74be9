#pragma once

#include <QtCore/QString>

// Categories of the log lines of the schema configuration store.
namespace tesk::schemaconfig {

inline QString schemaConfigLogCategory() { return QStringLiteral("common.schemaconfig"); }

} // namespace tesk::schemaconfig
