#pragma once

#include "commandpool.h"
#include "eventlistener.h"

#include "common/extension/yvomodule.h"

#include <QtCore/QVariant>

#include <memory>
#include <optional>

namespace tesk::dbpg {

// One set-up of the module: the command connections, the event listener and this
// core's instance id. The entry points share it; every call is thread-safe.
class DbpgModule
{
public:
    // Reads the setup map, creates the database when missing, applies the
    // schemas, registers the instance, opens the command connections and starts the listener.
    // Sets answer to {"rc": 0, "module": "dbpg", "instance_id": id} and returns
    // the module, or sets it to a failure and returns null.
    static std::shared_ptr<DbpgModule> create(const QVariantMap& setup, QVariantMap* answer);

    ~DbpgModule();

    // A database command message (mid CommandMid); blocks until its answer is ready.
    QVariantMap invoke(const QVariantMap& message);
    // An event message (mid EventMid): subscribes the callback with its context.
    QVariantMap book(const QVariantMap& message, yvo_callback callback, void* context);
    // An event message (mid EventMid): removes every subscription of it with
    // that callback, or only those with that context too when one is given.
    QVariantMap unbook(const QVariantMap& message, yvo_callback callback, std::optional<void*> context = {});

    // Answers pending commands with a failure and stops every thread; no
    // callback runs once it returns. Not from a module thread.
    void shutdown();

private:
    DbpgModule(const ConnectionSettings& settings, const ReconnectPolicy& policy);

    CommandPool m_pool;
    EventListener m_listener;
};

} // namespace tesk::dbpg
