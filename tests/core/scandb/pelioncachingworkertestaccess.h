/*
 * Lets tests call the cache commands of a worker directly: each command passes its arguments on to
 * the worker's method of the same name and returns its result, so what a test sees is the worker's
 * own behaviour.
 */
#pragma once

#include "core/scandb/pelioncachingworker.h"

namespace tesk::core {

// The shared-cache command layer of the hub-mode worker, which only the
// worker's own record operations call.
class PelionCachingWorkerTestAccess
{
public:
    explicit PelionCachingWorkerTestAccess(PelionCachingWorker& worker)
        : m_worker(worker)
    {
    }

    short instanceId() const { return m_worker.m_instanceId; }

    // A named rvalue reference is an lvalue, so the input needs a second std::move to reach the
    // worker as an rvalue. The caller must not rely on its contents afterwards.
    bool invoke(QVariantMap&& input, int mid, QVariant& out, QString& error, int* rc)
    {
        return m_worker.invoke(std::move(input), mid, out, error, rc);
    }
    // The list is a non-const reference, as in the worker's signature, so callers need a named
    // variable.
    bool get(const QString& key, QList<QVariant>& fields, QVariant& out, QString& error)
    {
        return m_worker.get(key, fields, out, error);
    }
    bool set(const QString& key, QVariantMap& value, QVariant& out, QString& error)
    {
        return m_worker.set(key, value, out, error);
    }
    bool del(QList<QString>& keys, QVariant& out, QString& error) { return m_worker.del(keys, out, error); }
    bool getAll(const QString& key, QVariant& out, QString& error) { return m_worker.getAll(key, out, error); }
    bool delFields(const QString& key, QList<QVariant>& fields, QVariant& out, QString& error)
    {
        return m_worker.delFields(key, fields, out, error);
    }
    bool incrBy(const QString& key, const QString& field, const qint64& increment, QVariant& out, QString& error)
    {
        return m_worker.incrBy(key, field, increment, out, error);
    }
    bool addToSet(const QString& key, QList<QVariant>& members, QVariant& out, QString& error)
    {
        return m_worker.addToSet(key, members, out, error);
    }
    bool getAllSetMems(const QString& key, QVariant& out, QString& error)
    {
        return m_worker.getAllSetMems(key, out, error);
    }
    bool delSetMems(const QString& key, QList<QString>& members, QVariant& out, QString& error)
    {
        return m_worker.delSetMems(key, members, out, error);
    }

private:
    // Not owned: the worker must outlive this object, so declare it first.
    PelionCachingWorker& m_worker;
};

} // namespace tesk::core
