#pragma once

#include <QtCore/QString>

namespace tesk::workflow {

// Category of every log line of the workflow engine.
inline QString logCategory()
{
    return QStringLiteral("common.workflow");
}

} // namespace tesk::workflow
