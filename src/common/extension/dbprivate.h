#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::sql {

// Base of every database-backed class: each database operation is a named
// command with positional arguments, run by the "dbpg" extension module.
// init() runs once before the object is shared; afterwards every operation
// may run on any thread at once. handleEvent() runs on a thread of the module.
class DbPrivate
{
public:
    DbPrivate(const QString& schemaName, int expectedVersion);
    virtual ~DbPrivate();

    DbPrivate(const DbPrivate&) = delete;
    DbPrivate& operator=(const DbPrivate&) = delete;

    // Learns the instance id from the module and checks the stored version
    // of this class's schema, recording it when none is stored. Throws
    // tesk::Exception when the module reported no configuration or the
    // stored version differs from the expected one.
    virtual void init(Extension::ExtensionManager* extensionManager);

    // The events this object booked; the base ignores them.
    virtual void handleEvent(const QVariantMap& event);

    // Runs one command; true when the module's code is 0 or positive. On
    // success result holds the command's rows; on failure error holds the
    // module's text. code (may be null) receives the module's code, or -1
    // when the module could not be called. The arguments are consumed.
    bool invoke(const QString& command, QVariant&& arguments, QVariant& result, QString& error,
                int* code = nullptr, bool lowPriority = false) const;

    // Subscribes handleEvent() to a database event; false when the module
    // could not be asked.
    bool book(const QString& event);

    // The stored version of the schema, or -1 when none is stored or it
    // cannot be read.
    int getDbSchemaVersion(const QString& schemaName) const;
    // An empty name means this object's own schema.
    void setDbSchemaVersion(int version, const QString& schemaName = QString()) const;

    // Replaces an error text by the name of its class: "UNIQUE" for a
    // violated uniqueness, else "INTERNAL" (a text was given) or "NOTEXISTS".
    static void convertErrorCodeToString(int code, QString& text);

    quint16 getInstanceId() const;

protected:
    Extension::ExtensionManager* extensionManager = nullptr;
    const QString schemaName;
    const int expectedVersion;
    quint16 instanceId = 0;
};

} // namespace tesk::sql
