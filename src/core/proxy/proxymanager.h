#pragma once

#include "core/proxy/proxyfactory.h"
#include "rest/configdb.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::core {

class ProxyManagerTestAccess;

// The core's outbound HTTP proxy settings under "/admin/config/proxy":
// validated, stored with "password" and "exclusion" encrypted under a key
// made afresh for every save that carries either (kept among the store's
// secrets under the configuration path), cached decrypted for readers on any
// thread, and applied to the whole process on every notification of the
// path: a ProxyFactory as the application-wide factory when enabled, no
// proxy otherwise. Sockets that choose no proxy themselves are not affected.
//
// Lives on the thread that creates it (or is moved to); that thread's event
// loop must run for calls from other threads to complete. The store is not
// owned and must outlive the manager. The password is never logged nor
// returned.
class ProxyManager : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // Reads nothing; the transient key file is "<dataDirectory>/proxy.key".
    ProxyManager(const QString& dataDirectory, const QString& configPath, rest::ConfigDb* store,
                 QObject* parent = nullptr);
    ~ProxyManager() override;

    // Moves a key file left by an earlier run into the secrets (kept on disk,
    // WARNING 4767, when the store refuses it; the settings are applied
    // again when it was moved) and fills the cache from the store. Does not
    // apply otherwise: applying follows the notifications. Manager's thread.
    void init();
    // From here on saves and fetches from other threads answer false and an
    // empty map.
    void deinit() const;

    QList<QString> registerFor() override;
    // Applies the object of the configuration path, on the manager's thread
    // (queued there from others, in arrival order); other paths are ignored.
    void notify(const QString& key, const QVariantMap& value) override;

    // Runs the rules of a proxy settings object in order and stops at the
    // first that fails, putting its text into `error`:
    // - "enabled" absent: "Missing enabled field"; false (QVariant::toBool)
    //   fails with an empty text, so a disabled proxy needs nothing else;
    // - "server", then "port", absent: "Missing <field> field"; as text
    //   empty, or not a run of non-blank characters (the server) or a number
    //   from 0 to 65535 (the port; up to four digits may lead with zeros):
    //   "Invalid <field> field".
    // With `onlyEnabled` only the first rule runs. True when `error` is
    // empty at the end: a passing run leaves it as given, so callers hand it
    // in empty. Each failure of a field is logged at DEBUG with the field's
    // name, never its value (the object may hold credentials). Keeps
    // nothing, never throws; any thread.
    static bool validateProxyConfig(QString& error, const QVariantMap& config, bool onlyEnabled);

    // The cached, decrypted settings without "password"; empty while nothing
    // is cached. Any thread.
    QVariantMap getProxyConfig() const;
    // Merges the known keys of config into the cached settings (an empty
    // text removes the key, keys not given keep their value), checks the
    // result with every rule (a refusal stores nothing), encrypts with a new
    // key when "password" or "exclusion" remains, and stores key and
    // settings under user on the manager's thread, waiting for it. When the
    // settings cannot be written after a new key was stored, the previous
    // key is put back, so the stored pair always decrypts. True when both
    // were stored; by then the new settings are cached and applied (unless
    // the manager's thread was stopping). Throws tesk::Exception when no key
    // could be generated. Any thread.
    bool setProxyConfig(const QVariantMap& config, const QString& user);

Q_SIGNALS:
    void setProxyConfig_signal(const QString& in_key, const QVariantMap& in_proxy_config, const QString& in_user,
                               bool& out_success);
    void getProxyConfig_signal(QVariantMap& out_proxy_config);
    void applyProxyConfig_signal(QVariantMap in_proxy_config);

private Q_SLOTS:
    void setProxyConfig_slot(const QString& in_key, const QVariantMap& in_proxy_config, const QString& in_user,
                             bool& out_success);
    void getProxyConfig_slot(QVariantMap& out_proxy_config);
    void applyProxyConfig_slot(QVariantMap in_proxy_config);

private:
    friend class ProxyManagerTestAccess;

    // Whether a call must run here rather than be handed to the manager's thread.
    bool _runsDirectly() const;
    QVariantMap _getProxyConfig();
    bool _setProxyConfig(const QString& keyText, const QVariantMap& config, const QString& user);
    void _setNormalData(const QVariantMap& in, QVariantMap& merged, bool& hasSensitive) const;
    bool _encryptedProxyData(QVariantMap& config, QByteArray& key) const;
    QByteArray _createSecretKey() const;
    QByteArray _getSecretKeyFromDb();
    bool _setSecretKeyToDb(const QString& keyText);

    QString m_keyFilePath;
    QString m_configPath;
    rest::ConfigDb* m_store;
    ProxyConfigCache m_cache;
};

} // namespace tesk::core
