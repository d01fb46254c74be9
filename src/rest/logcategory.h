#pragma once

#include <QtCore/QString>

// Categories of the log lines of the REST side and its configuration store.
namespace tesk::rest {

inline QString logCategory() { return QStringLiteral("common.rest"); }
inline QString storeLogCategory() { return QStringLiteral("common.rest.db"); }
// The option validator and the key manager's key generation log with the
// workflow engine, whose header sits in a library above this one.
inline QString workflowOptionLogCategory() { return QStringLiteral("common.workflow"); }
// The key manager's signing logs with the core's workflow lines; the core's
// own header takes the category from here.
inline QString coreWorkflowLogCategory() { return QStringLiteral("core.workflow"); }

} // namespace tesk::rest
