#pragma once

#include <QtCore/QString>

namespace tesk::communication {
class RestChannel;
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

// One waiting client. Whoever takes it out of the monitor's table owns it:
// its watches are gone by then, and the taker answers or closes the channel
// and deletes it.
struct SyncFileScanInfo
{
    QString dataId;
    tesk::communication::RestChannel* channel = nullptr;
    // The wait's timer (a timerfd), -1 once released.
    int timer = -1;
    // Tells this entry apart from a later one under the same workflow id.
    quint64 serial = 0;
};

} // namespace tesk::core
