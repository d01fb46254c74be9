#include "common/foundation/config/configloader.h"

#include "common/foundation/config/initext.h"
#include "common/foundation/util/atomicfile.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <algorithm>
#include <iterator>

namespace tesk::config {

namespace {


// "key=" reads as an empty text: a key without value, like @Invalid().
bool hasNoValue(const QVariant& value)
{
    if (value.isNull())
        return true;
    return value.metaType().id() == QMetaType::QString && value.toString().isEmpty();
}

// What creating the file would give it: 0666 less the process's umask, read
// without changing it (umask() would, for every thread at once).
QFileDevice::Permissions newFilePermissions()
{
    uint mask = 022;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint read = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    mask = read;
                break;
            }
        }
    }
    const uint mode = 0666 & ~mask;
    // Qt keeps each class's rwx bits in a nibble of its own.
    return QFileDevice::Permissions::fromInt(int(((mode >> 6) & 7) * 0x1100 + ((mode >> 3) & 7) * 0x10 + (mode & 7)));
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

void ConfigLoader::refuseEncodedValues(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray data = file.readAll();
    const initext::Document doc = initext::scan(data);
    for (const initext::Entry& entry : doc.entries) {
        const qsizetype from = entry.line.equals + 1;
        const QByteArrayView raw = QByteArrayView(data).sliced(from, entry.line.end - from);
        const QStringList values = initext::unescapedValue(raw);
        if (std::any_of(values.cbegin(), values.cend(), initext::isEncoded))
            throw ConfigException(
                QStringLiteral("Invalid value of key \"%1\" in file \"%2\": encoded values are not accepted")
                    .arg(entry.path, path));
    }
}

void ConfigLoader::updateConfiguration()
{
    std::lock_guard locker(m_mutex);
    refuseEncodedValues(m_settings.fileName());
    // Nothing is pending (writers never write through the settings), so this
    // only re-reads a file that changed on disk.
    m_settings.sync();
    ++m_generation;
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
    const QString path = initext::normalizedKey(key);
    if (path.isEmpty())
        return;
    std::lock_guard locker(m_mutex);
    // The settings would rewrite the whole file in their own layout, losing
    // the operator's comments: the file is edited as text instead.
    const QString fileName = m_settings.fileName();
    const QFileInfo before(fileName);
    QByteArray data;
    if (before.exists()) {
        QFile current(fileName);
        if (!current.open(QIODevice::ReadOnly))
            throw ConfigException(
                QStringLiteral("Could not read file \"%1\": %2").arg(fileName, current.errorString()));
        data = current.readAll();
    }
    const QByteArray edited = initext::withValue(data, path, valueText(value));

    QString error;
    if (!writeFileAtomically(fileName, edited, before.exists() ? before.permissions() : newFilePermissions(), &error))
        throw ConfigException(QStringLiteral("Could not write file \"%1\": %2").arg(fileName, error));
    // The settings take a file of the same size and modification time for
    // unchanged and would keep serving the old value; a rewrite within one
    // clock tick gets a time later than any the file had before. Done under
    // the lock, so this loader never reads the file with its first time.
    if (before.exists()) {
        const QDateTime previous = before.lastModified();
        if (QFileInfo(fileName).lastModified() <= previous) {
            QFile file(fileName);
            if (!file.open(QIODevice::ReadOnly)
                || !file.setFileTime(previous.addMSecs(1), QFileDevice::FileModificationTime))
                throw ConfigException(
                    QStringLiteral("Could not write file \"%1\": %2").arg(fileName, file.errorString()));
        }
    }
    m_settings.sync();
    ++m_generation;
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
