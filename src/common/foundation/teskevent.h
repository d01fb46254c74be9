#pragma once

#include <QtCore/QEvent>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

class QObject;

namespace tesk {

// An internal event travelling between threads: the name of the event, its
// data and, optionally, whom to answer and under which event name. The
// poster allocates it with new and hands it to QCoreApplication::postEvent,
// after which Qt owns it and deletes it once delivered on the receiver's
// thread. Receivers recognise it by its type (dynamic_cast). A plain value
// otherwise: copyable, no locking.
class TESKEvent : public QEvent
{
public:
    // The event type every TESKEvent carries.
    static constexpr QEvent::Type TYPE = QEvent::Type(1000);

    explicit TESKEvent(const QString& event, const QVariantMap& data = QVariantMap(), QObject* replyTo = nullptr,
                       const QString& replyEvent = QString());
    TESKEvent(const TESKEvent& other);
    TESKEvent& operator=(const TESKEvent& other);
    ~TESKEvent() override;

    // A copy owned by the caller.
    TESKEvent* clone() const override;

    // The event name (for workflows: the internal trigger of a definition).
    QString event;
    QVariantMap data;
    // The receiver of the reply; null when no reply is wanted. Not owned.
    QObject* replyTo = nullptr;
    // The event name the reply carries.
    QString replyEvent;
};

} // namespace tesk
