#pragma once

#include <QtCore/QString>

// Categories of the log lines of the REST side and its configuration store.
namespace tesk::rest {

inline QString logCategory() { return QStringLiteral("common.rest"); }
inline QString storeLogCategory() { return QStringLiteral("common.rest.db"); }
// The option validator logs with the workflow engine, whose header sits in a
// library above this one.
inline QString workflowOptionLogCategory() { return QStringLiteral("common.workflow"); }

} // namespace tesk::rest
