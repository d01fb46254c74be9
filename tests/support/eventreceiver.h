#pragma once

#include "common/foundation/teskevent.h"

#include <QtCore/QList>
#include <QtCore/QObject>

namespace testsupport {

// Keeps copies of the internal events delivered to it, on its own thread.
class EventReceiver : public QObject
{
public:
    bool event(QEvent* event) override
    {
        if (auto* internal = dynamic_cast<tesk::TESKEvent*>(event)) {
            received.append(*internal);
            return true;
        }
        return QObject::event(event);
    }

    QList<tesk::TESKEvent> received;
};

} // namespace testsupport
