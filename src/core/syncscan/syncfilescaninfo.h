#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QString>

class QTimer;

namespace tesk::communication {
class BaseChannel;
}

namespace tesk::core {

// The texts of a synchronous request for the log line of its hand-over,
// already in their logged form (requestHeaderForLog).
struct LogInfo
{
    QString fileName;
    QString filePath;
    QString downloadFrom;
};

// One waiting client. Whoever takes it out of the monitor's table owns it and
// ends the channel; the timer lives on the monitor's thread and is stopped and
// released there once the entry left the table.
struct SyncFileScanInfo
{
    QString dataId;
    tesk::communication::BaseChannel* channel = nullptr;
    QTimer* timer = nullptr;
    // Tells this entry apart from a later one under the same workflow id.
    quint64 serial = 0;
};

} // namespace tesk::core

Q_DECLARE_METATYPE(tesk::core::SyncFileScanInfo*)
