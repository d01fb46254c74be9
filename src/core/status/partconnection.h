#pragma once

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <mutex>

namespace tesk::core {

// Whether a part of a hub deployment that the core reaches through a module
// (the broker, the shared cache) is connected, as the last check found it,
// and the log lines of its outages: one ERROR line when a check finds it
// disconnected (the part, its server as "host:port" and the reason), one
// INFO line when a later check finds it connected again. Nothing else is
// logged, so a part that stays away is logged once however often it is
// checked.
//
// Any thread. A check's outcome and the line it logs are one step under the
// object's lock: two threads never log one change twice. The texts hold the
// server's address and the module's reason, never a setting's secret (the
// modules' reasons carry none).
class PartConnection
{
public:
    struct LogIds
    {
        int lost;
        int regained;
    };

    // part names it in the log ("broker"), server is "host:port".
    PartConnection(QString part, QString server, QString category, LogIds ids);

    // Records a check: connected, or not with the reason. A failed check
    // without a reason (the module has not tried yet) changes nothing.
    void record(bool connected, const QString& reason);
    // Records the answer of a module's connection-state call: one that was
    // not answered is a failed check with the error; otherwise the output's
    // boolean under connectedKey says, with the error as the reason.
    // Whether connected.
    bool recordAnswer(bool answered, const QVariantMap& output, const QString& connectedKey, const QString& error);
    // Whether the last check that decided found it connected; false before.
    bool connected() const;

private:
    enum class State { Unknown, Connected, Disconnected };

    const QString m_part;
    const QString m_server;
    const QString m_category;
    const LogIds m_ids;
    mutable std::mutex m_mutex; // guards m_state
    State m_state = State::Unknown;
};

} // namespace tesk::core
