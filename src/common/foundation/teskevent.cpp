/*
 * Constructs and copies the event; every constructor call without a source event fixes the type to
 * TYPE, by which Qt dispatches it.
 */
#include "common/foundation/teskevent.h"

namespace tesk {

TESKEvent::TESKEvent(const QString& event, const QVariantMap& data, QObject* replyTo, const QString& replyEvent)
    : QEvent(TYPE)
    , event(event)
    , data(data)
    , replyTo(replyTo)
    , replyEvent(replyEvent)
{
}

TESKEvent::TESKEvent(const TESKEvent& other) = default;

TESKEvent& TESKEvent::operator=(const TESKEvent& other) = default;

TESKEvent::~TESKEvent() = default;

TESKEvent* TESKEvent::clone() const
{
    // The copy points to the same replyTo object, so both would be answered there.
    return new TESKEvent(*this);
}

} // namespace tesk
