// The hub-mode caching worker: construction and the shared-cache command layer.

#include "core/scandb/pelioncachingworker.h"

#include "common/extension/cshrdwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/logcategory.h"

namespace tesk::core {

namespace key = cshrd::key;

PelionCachingWorker::PelionCachingWorker(tesk::Extension::ExtensionManager* extensionManager, short instanceId)
    : m_extensionManager(extensionManager)
    , m_instanceId(instanceId)
{
}

// The primitives below all go through here; they differ only in the method id and in the keys of
// the input map. A refusal by the module and a call that could not be made both end as false, but
// only the refusal fills error.
bool PelionCachingWorker::invoke(QVariantMap&& input, int mid, QVariant& out, QString& error, int* rc)
{
    // Built outside the try block so that the handler can still log it; input has been moved from
    // by then and must not be read again.
    const QVariantMap message{{key::module(), cshrd::moduleName()}, {key::mid(), mid}, {key::input(), std::move(input)}};
    QVariantMap answer;
    int code = -1;
    try {
        // Thrown inside the try block on purpose: a missing manager then takes the same path as a
        // failed call, logged and returned as false, instead of escaping to the caller.
        if (!m_extensionManager)
            throw tesk::Exception(
                QStringLiteral("Cannot send a message to extension \"%1\": the worker has no extension manager")
                    .arg(cshrd::moduleName()),
                0);
        m_extensionManager->invoke(message, answer);
        // Only the low 16 bits count, as a signed value.
        code = qint16(answer.value(key::rc(), int(cshrd::rc::Ok)).toLongLong());
        if (code < 0) {
            error = answer.value(key::error()).toString();
            TESK_LOG(Log::WARNING, 4925, cachingLogCategory(), QStringLiteral("invoke failed"),
                     Log::createLogParameter(QStringLiteral("out"), answer));
        } else {
            // A positive code is a success too. If the answer lacks the output or its results, out
            // becomes an invalid QVariant while the call still returns true, so readers have to
            // check the content as well.
            out = answer.value(key::output()).toMap().value(key::results());
        }
    } catch (const tesk::Exception& e) {
        code = -1;
        TESK_LOG(Log::DEBUG, 4926, cachingLogCategory(), QStringLiteral("Failed to invoke extension"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()),
                 Log::createLogParameter(QStringLiteral("input"), message),
                 Log::createLogParameter(QStringLiteral("output"), answer));
    }
    if (rc)
        *rc = code;
    return code >= 0;
}

bool PelionCachingWorker::get(const QString& key, QList<QVariant>& fields, QVariant& out, QString& error)
{
    // The values come back without field names, so the caller matches them by position and must
    // keep its own list in the same order.
    return invoke({{key::key(), key}, {key::fields(), fields}}, cshrd::mid::GetFields, out, error, nullptr);
}

bool PelionCachingWorker::set(const QString& key, QVariantMap& value, QVariant& out, QString& error)
{
    return invoke({{key::key(), key}, {key::value(), value}}, cshrd::mid::SetFields, out, error, nullptr);
}

bool PelionCachingWorker::del(QList<QString>& keys, QVariant& out, QString& error)
{
    // Takes a list under a different input key than the single-key commands, so several records
    // can go in one call.
    return invoke({{key::keys(), keys}}, cshrd::mid::DeleteKeys, out, error, nullptr);
}

bool PelionCachingWorker::getAll(const QString& key, QVariant& out, QString& error)
{
    return invoke({{key::key(), key}}, cshrd::mid::GetAllFields, out, error, nullptr);
}

bool PelionCachingWorker::delFields(const QString& key, QList<QVariant>& fields, QVariant& out, QString& error)
{
    return invoke({{key::key(), key}, {key::fields(), fields}}, cshrd::mid::DeleteFields, out, error, nullptr);
}

bool PelionCachingWorker::incrBy(const QString& key, const QString& field, const qint64& increment, QVariant& out,
                                 QString& error)
{
    // Sending the difference in one command avoids a get followed by a set, between which another
    // instance's update could be lost.
    return invoke({{key::key(), key}, {key::field(), field}, {key::increment(), increment}},
                  cshrd::mid::IncrementField, out, error, nullptr);
}

bool PelionCachingWorker::addToSet(const QString& key, QList<QVariant>& members, QVariant& out, QString& error)
{
    return invoke({{key::key(), key}, {key::members(), members}}, cshrd::mid::AddMembers, out, error, nullptr);
}

bool PelionCachingWorker::getAllSetMems(const QString& key, QVariant& out, QString& error)
{
    return invoke({{key::key(), key}}, cshrd::mid::GetMembers, out, error, nullptr);
}

bool PelionCachingWorker::delSetMems(const QString& key, QList<QString>& members, QVariant& out, QString& error)
{
    // Members are strings here but variants in addToSet(), though both travel under the same input
    // key.
    return invoke({{key::key(), key}, {key::members(), members}}, cshrd::mid::RemoveMembers, out, error, nullptr);
}

} // namespace tesk::core
