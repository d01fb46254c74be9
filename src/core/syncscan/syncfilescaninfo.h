#pragma once

#include <QtCore/QString>

namespace tesk::communication {
class RestChannel;
}

namespace tesk::core {

// The texts of a synchronous request for the log line of its hand-over, as
// the request's headers give them (the file's name and path percent-
// encoded): the monitor puts them in their logged form (requestHeaderForLog)
// only for a line it writes.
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
    // When the wait ends, in nanoseconds of CLOCK_MONOTONIC; 0 while no
    // shared timer watches it.
    qint64 due = 0;
    // Tells this entry apart from a later one under the same workflow id.
    quint64 serial = 0;
};

} // namespace tesk::core
