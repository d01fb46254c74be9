#pragma once

#include <QtCore/QString>

namespace tesk::communication {

// Category of every log line of the channels and the channel manager.
inline QString logCategory()
{
    return QStringLiteral("common.communication");
}

} // namespace tesk::communication
