#pragma once

#include "common/extension/nsh2wire.h"
#include "common/foundation/logtestsupport.h"
#include "core/ekm/fakeekm.h"
#include "core/nas/corenetworkedstorage.h"

#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

// The answers a network-storage stream gets, as the scripted stand-in built
// as "nsh2" is told to give them, and log lines without their time.
namespace nastest {

inline QVariantMap ack(int streamId, quint64 connection)
{
    namespace key = tesk::nsh2::key;
    return {{key::rc(), 0},
            {key::mid(), tesk::nsh2::mid::OpenRequest},
            {key::output(), QVariantMap{{key::streamId(), streamId}, {key::connectionIndex(), connection}}}};
}

inline QVariantMap head(int status, const QVariantMap& headers = {})
{
    namespace key = tesk::nsh2::key;
    return {{key::rc(), 0},
            {key::mid(), tesk::nsh2::mid::ResponseHead},
            {key::output(), QVariantMap{{key::httpCode(), status}, {key::headers(), headers}}}};
}

inline QVariantMap piece(int rc, const QByteArray& bytes)
{
    namespace key = tesk::nsh2::key;
    return {{key::rc(), rc},
            {key::mid(), tesk::nsh2::mid::ResponsePiece},
            {key::output(), QVariantMap{{key::chunk(), bytes}}}};
}

inline QVariantMap failed(int rc, const QString& error)
{
    namespace key = tesk::nsh2::key;
    return {{key::rc(), rc}, {key::mid(), tesk::nsh2::mid::ResponsePiece}, {key::error(), error}};
}

// The inputs of the request bookings the stand-in received since the last
// look at its record, in order.
inline QList<QVariantMap> openedInputs(const ekmtest::EkmControl& nsh2)
{
    QList<QVariantMap> inputs;
    for (const QVariant& message : nsh2.messages()) {
        const QVariantMap map = message.toMap();
        if (map.value(tesk::nsh2::key::mid()).toInt() == tesk::nsh2::mid::OpenRequest
            && map.contains(QStringLiteral("context")))
            inputs.append(map.value(tesk::nsh2::key::input()).toMap());
    }
    return inputs;
}

// "[LEVEL] (category) text, name='value'... [msgid: id]": a stream-layout
// line without its time stamp.
inline QString untimed(const QString& line)
{
    static const QRegularExpression stamp(QStringLiteral("^\\[(\\w+) *\\] [0-9.]+ [0-9:.]+: "));
    return QString(line).replace(stamp, QStringLiteral("[\\1] "));
}

// The scripted stand-in built as "nsh2" behind a manager of its own, with
// the piece and end calls accepted; start() initialises the client on it.
class ScriptedNsh2
{
public:
    void start(tesk::core::CoreNetWorkedStorage& storage)
    {
        manager.init({});
        control.reset();
        ASSERT_TRUE(storage.init(&manager));
        control.scriptCommand(tesk::nsh2::mid::EndRequest, {{tesk::nsh2::key::rc(), 0}});
        control.scriptCommand(tesk::nsh2::mid::SendBodyPiece, {{tesk::nsh2::key::rc(), 0}});
        control.messages();
    }
    void stop()
    {
        control.reset();
        manager.deinit();
    }

    // Every request opened from now on gets these answers, then its end.
    void answerStreams(const QVariantList& answers) const
    {
        control.scriptBooking(tesk::nsh2::mid::OpenRequest, {{tesk::nsh2::key::rc(), 0}},
                              {ekmtest::EkmControl::streamOf(answers)});
    }

    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::nsh2::moduleName()}, QStringLiteral(FAKE_NSH2_DIR)};
    ekmtest::EkmControl control{&manager, tesk::nsh2::moduleName()};
};

// Follows a capture's lines by message id.
class NewLines
{
public:
    // The one line with the id logged since the last look, untimed; how
    // many there were when not one.
    QString of(quint64 id)
    {
        const QList<QString> lines = m_log.linesWithId(id);
        const int seen = m_seen.value(id);
        m_seen.insert(id, int(lines.size()));
        return lines.size() == seen + 1 ? untimed(lines.last()) : QStringLiteral("%1 lines").arg(lines.size() - seen);
    }
    testsupport::LogCapture& capture() { return m_log; }

private:
    testsupport::LogCapture m_log;
    QMap<quint64, int> m_seen;
};

} // namespace nastest
