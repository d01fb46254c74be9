#include "rest/configdb.h"

#include "common/foundation/log/logger.h"

namespace tesk::rest {

const QSet<QString> g_non_config_keys = {QStringLiteral("on_external_scanner_updated_in_cache")};

bool ConfigDb::Validator::validateBoolValue(const QVariantMap& value, const QString& key) const
{
    const auto it = value.constFind(key);
    return it != value.constEnd() && it->typeId() == QMetaType::Bool;
}

bool ConfigDb::Validator::validateConfig(const QString& path, const QVariantMap& value, QString& error)
{
    error = validate(value);
    if (error.isEmpty())
        return true;
    TESK_LOG(Log::DEBUG, 1304, QStringLiteral("common.db"), QStringLiteral("Error validating configuration"),
             Log::createLogParameter(QStringLiteral("config"), path),
             Log::createLogParameter(QStringLiteral("key"), error));
    return false;
}

ConfigDb::ConfigDb(QObject* parent)
    : QObject(parent)
{
}

ConfigDb::~ConfigDb()
{
    qDeleteAll(m_validators);
}

bool ConfigDb::validateConfiguration(const QString& path, const QVariantMap& value, QString& error) const
{
    Validator* validator = m_validators.value(path, nullptr);
    return validator && validator->validateConfig(path, value, error);
}

void ConfigDb::addValidator(const QString& path, Validator* validator)
{
    Validator* previous = m_validators.value(path, nullptr);
    if (previous == validator)
        return;
    delete previous;
    m_validators.insert(path, validator);
}

void ConfigDb::setConfigurationWithoutSavingDb(const QString& path, const QVariantMap& value)
{
    notifyListeners(path, value);
}

void ConfigDb::insertListener(const QString& path, Listener* listener)
{
    // A multi-map puts a new value before the others of its key.
    m_listeners.insert(path, listener);
}

void ConfigDb::notifyListeners(const QString& path, const QVariantMap& value)
{
    const QList<Listener*> listeners = m_listeners.values(path);
    for (Listener* listener : listeners)
        listener->notify(path, value);
}

} // namespace tesk::rest
