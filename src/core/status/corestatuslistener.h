#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

namespace tesk::core {

// Told by the core status manager when the engine picture changes. The
// manager calls it on the thread that made the change, with no lock held;
// an implementation must return quickly.
class CoreStatusListener
{
public:
    virtual ~CoreStatusListener() = default;
    // One call per change under a topic the listener follows.
    virtual void coreStatusNotify(const QString& topic) = 0;
    // The topics to follow; asked once, when the listener is added.
    virtual QList<QString> coreStatusRegisterFor() = 0;
};

} // namespace tesk::core
