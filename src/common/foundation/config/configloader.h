#pragma once

#include "common/foundation/exception.h"

#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSettings>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtNetwork/QHostAddress>

#include <atomic>
#include <memory>
#include <mutex>

namespace tesk::config {

// The settings of one INI file with typed readers. Keys whose path contains
// "/#" count as commented out and are hidden from every reader; they are never
// removed from the file. One loader is shared by every thread of the process:
// all access to the settings goes through one lock, so reads, writes and
// updateConfiguration() never overlap.
class ConfigLoader : public QObject
{
    Q_OBJECT

public:
    // Reads the file that the given settings name, in their format.
    explicit ConfigLoader(const QSettings& settings);
    ~ConfigLoader() override;

    // Opens the file, validates it with T::validateConfig() and only then
    // builds the loader; throws tesk::ConfigException when an existing file
    // cannot be read or parsed or holds a value the settings would decode
    // into a typed one ("@Variant(...)" and the like), and whatever the
    // validation throws. No loader exists and nothing is written when it
    // throws. A missing file reads as an empty one.
    template<typename T>
    static std::unique_ptr<T> create(const QString& path);

    // Reads the file again; subclasses add what depends on its content.
    // Throws tesk::ConfigException, keeping the settings read before, when
    // the file now holds an encoded value.
    virtual void updateConfiguration();

    // Throws tesk::MissingKeyException for an absent key and
    // tesk::InvalidValueException for a key without value.
    QVariant getOrThrow(const QString& key) const;
    // "*" is any address; otherwise an IPv4 or IPv6 literal (no name look-up).
    QHostAddress getAddressValue(const QString& key) const;
    // A port from 1 to 65535.
    int getPortValue(const QString& key) const;

    // True for a key of the path "group/#name".
    static bool isCommentedKey(const QString& key);
    // The text of a value as the file has it; a list comes back comma-joined.
    static QString valueText(const QVariant& value);
    // Throws tesk::ConfigException when a value of the file, once unquoted
    // and unescaped, starts with one of the markers ("@Variant(", ...) that
    // the settings library decodes into a typed value: decoding a forged one
    // can ask for gigabytes. A missing or unreadable file passes; the
    // settings report the latter themselves. Call it before settings read
    // the file.
    static void refuseEncodedValues(const QString& path);

protected:
    // The value of a visible key, else the default.
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    // The value as text (a list comma-joined), else the default.
    QString text(const QString& key, const QString& defaultValue = QString()) const;
    bool contains(const QString& key) const;
    // The visible keys, in the order of the settings.
    QList<QString> allKeys() const;
    // Writes the value's text into the file at once, creating the file when
    // it is missing; readers return it from then on. Only the line of the key
    // changes (a new key goes to the end of its group, a new group to the end
    // of the file): comments, blank lines and commented keys stay byte for
    // byte. The file is replaced whole, keeping its permissions. Throws
    // tesk::ConfigException when the file cannot be read or written; the file
    // and the settings then stay as they were.
    void setValue(const QString& key, const QVariant& value);
    // Moves on whenever the settings may have changed (a read of the file, a
    // written value), so that a subclass may keep what it worked out from
    // them for as long as it stays the same. Any thread.
    quint64 generation() const { return m_generation.load(std::memory_order_acquire); }

private:
    bool isVisible(const QString& key) const;

    const bool m_hideCommentedKeys;
    // std::mutex rather than a Qt lock: ThreadSanitizer sees it.
    mutable std::mutex m_mutex;
    QSettings m_settings;
    std::atomic<quint64> m_generation{0};
};

template<typename T>
std::unique_ptr<T> ConfigLoader::create(const QString& path)
{
    refuseEncodedValues(path);
    const QSettings::Format format = QFileInfo::exists(path) ? QSettings::IniFormat : QSettings::NativeFormat;
    const QSettings settings(path, format);
    // Sections are parsed lazily: listing the keys parses them all, so that
    // the status covers the whole file.
    settings.allKeys();
    if (settings.status() != QSettings::NoError)
        throw ConfigException(QStringLiteral("Can't read config from %1").arg(path));
    T::validateConfig(settings);
    return std::make_unique<T>(settings, path);
}

} // namespace tesk::config
