#include "common/foundation/config/configloader.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>

namespace tesk::config {

namespace {

// "key=" reads as an empty text: a key without value, like @Invalid().
bool hasNoValue(const QVariant& value)
{
    if (value.isNull())
        return true;
    return value.metaType().id() == QMetaType::QString && value.toString().isEmpty();
}

} // namespace

ConfigLoader::ConfigLoader(const QSettings& settings)
    : QObject(nullptr)
    , m_hideCommentedKeys(settings.format() == QSettings::IniFormat)
    , m_settings(settings.fileName(), settings.format())
{
}

ConfigLoader::~ConfigLoader() = default;

bool ConfigLoader::isCommentedKey(const QString& key)
{
    return key.contains(QLatin1String("/#"));
}

QString ConfigLoader::valueText(const QVariant& value)
{
    if (value.metaType().id() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

bool ConfigLoader::isVisible(const QString& key) const
{
    return !(m_hideCommentedKeys && isCommentedKey(key));
}

void ConfigLoader::updateConfiguration()
{
    std::lock_guard locker(m_mutex);
    // Nothing is pending (writers sync at once), so this only re-reads a
    // file that changed on disk.
    m_settings.sync();
}

QVariant ConfigLoader::value(const QString& key, const QVariant& defaultValue) const
{
    if (!isVisible(key))
        return defaultValue;
    std::lock_guard locker(m_mutex);
    return m_settings.value(key, defaultValue);
}

QString ConfigLoader::text(const QString& key, const QString& defaultValue) const
{
    return valueText(value(key, defaultValue));
}

bool ConfigLoader::contains(const QString& key) const
{
    if (!isVisible(key))
        return false;
    std::lock_guard locker(m_mutex);
    return m_settings.contains(key);
}

QList<QString> ConfigLoader::allKeys() const
{
    QList<QString> keys;
    {
        std::lock_guard locker(m_mutex);
        keys = m_settings.allKeys();
    }
    keys.removeIf([this](const QString& key) { return !isVisible(key); });
    return keys;
}

void ConfigLoader::setValue(const QString& key, const QVariant& value)
{
    std::lock_guard locker(m_mutex);
    m_settings.setValue(key, value);
    m_settings.sync();
    // setValue() also queued a later flush on the settings' own thread, which
    // would touch them outside this lock; the sync above already did its work.
    QCoreApplication::removePostedEvents(&m_settings, QEvent::UpdateRequest);
}

QVariant ConfigLoader::getOrThrow(const QString& key) const
{
    QVariant result;
    {
        std::lock_guard locker(m_mutex);
        if (!isVisible(key) || !m_settings.contains(key))
            throw MissingKeyException(
                QStringLiteral("Trying to access the following key '%1', but it does not exist").arg(key));
        result = m_settings.value(key);
    }
    if (hasNoValue(result))
        throw InvalidValueException(QStringLiteral("The following key '%1' exists, but has no value").arg(key));
    return result;
}

QHostAddress ConfigLoader::getAddressValue(const QString& key) const
{
    const QString text = valueText(getOrThrow(key));
    if (text == QLatin1String("*"))
        return QHostAddress(QHostAddress::Any);
    QHostAddress address;
    if (!address.setAddress(text))
        throw InvalidValueException(QStringLiteral("Invalid address: %1").arg(text));
    return address;
}

int ConfigLoader::getPortValue(const QString& key) const
{
    const QVariant stored = getOrThrow(key);
    bool ok = false;
    const int port = stored.toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        throw InvalidValueException(QStringLiteral("Invalid port value: %1").arg(valueText(stored)));
    return port;
}

} // namespace tesk::config
