#pragma once

#include "core/scandb/cachingworker.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::core {

// The caching worker of a hub deployment's core instance (database mode 2):
// its records live in the shared cache behind the extension module "cshrd",
// which every instance and the hub reach. It keeps no state of its own: no
// cache, no lock, no thread; the extension manager is not owned and must
// outlive the worker.
//
// This slice holds the command layer: each primitive is one synchronous call
// of the module on the caller's thread, from any number of threads at once.
// A primitive returns true on success with the module's "results" in out; on
// failure it returns false, leaves out untouched and throws nothing: error
// receives the module's "error" when the module refused the call, and is left
// as given when the call could not be made at all (no module "cshrd").
class PelionCachingWorker : public CachingWorker
{
    Q_OBJECT

public:
    PelionCachingWorker(tesk::Extension::ExtensionManager* extensionManager, short instanceId);

private:
    friend class PelionCachingWorkerTestAccess;

    // The generic call: sends input under the method id and reads the
    // answer. rc, when not null, receives the return code (the low 16 bits
    // of "rc", signed; -1 when the call raised an exception).
    bool invoke(QVariantMap&& input, int mid, QVariant& out, QString& error, int* rc);

    // The stored values of the fields, in the order asked.
    bool get(const QString& key, QList<QVariant>& fields, QVariant& out, QString& error);
    // Writes the given fields; the hash's other fields keep their values.
    bool set(const QString& key, QVariantMap& value, QVariant& out, QString& error);
    // Removes the keys whole.
    bool del(QList<QString>& keys, QVariant& out, QString& error);
    // A map of every field of the hash, empty when the key does not exist.
    bool getAll(const QString& key, QVariant& out, QString& error);
    bool delFields(const QString& key, QList<QVariant>& fields, QVariant& out, QString& error);
    // Adds the increment to the numeric field (a missing one counts as 0).
    bool incrBy(const QString& key, const QString& field, const qint64& increment, QVariant& out, QString& error);
    bool addToSet(const QString& key, QList<QVariant>& members, QVariant& out, QString& error);
    bool getAllSetMems(const QString& key, QVariant& out, QString& error);
    bool delSetMems(const QString& key, QList<QString>& members, QVariant& out, QString& error);

    tesk::Extension::ExtensionManager* m_extensionManager;
    // Keys carry no instance part: the record operations do not read it.
    short m_instanceId;
};

} // namespace tesk::core
