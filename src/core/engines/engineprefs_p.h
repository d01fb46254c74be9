#pragma once

// The step of the preference check that loads the documents into a schema
// configuration; a test access may stand in for it on its own thread, to
// raise what a schema configuration could.

#include <QtCore/QVariant>

namespace tesk::core::engineprefs {

class SchemaConfigLoad
{
public:
    // Builds a schema configuration of the two documents, without an audit
    // log, and asks it for its default configuration; throws what it throws.
    static void run(const QVariantMap& schema, const QVariantMap& values);

private:
    friend class SchemaConfigLoadTestAccess;
    using StandIn = void (*)(const QVariantMap& schema, const QVariantMap& values);
    // Runs instead of the schema configuration on the thread that set it.
    static thread_local StandIn t_standIn;
};

} // namespace tesk::core::engineprefs
