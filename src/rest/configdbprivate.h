#pragma once

#include <QtCore/QMap>

#include <memory>

class QObject;

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::rest {

class BaseConfig;
class ConfigDb;
class ConfigFeature;

// The private part of the configuration store: its parameter store and the
// entity features it owns. The feature table is filled on the start-up
// thread and only read afterwards.
class ConfigDbPrivate
{
public:
    // Builds the parameter store bound to the owning store.
    explicit ConfigDbPrivate(ConfigDb* configDb);
    // Deletes every feature, then the parameter store.
    ~ConfigDbPrivate();

    ConfigDbPrivate(const ConfigDbPrivate&) = delete;
    ConfigDbPrivate& operator=(const ConfigDbPrivate&) = delete;

    // Starts the parameter store on the manager (throws tesk::Exception on a
    // schema mismatch) and keeps the manager. Once, start-up thread.
    void init(Extension::ExtensionManager* extensionManager);
    // Initialises the feature and takes it over under the class key; a
    // feature already under the key is deleted. Start-up thread.
    void addFeature(int key, ConfigFeature* feature, ConfigDb* configDb);
    // The feature object under the class key, or null. Any thread.
    QObject* feature(int key) const;

    // The parameter store; owned by this part. Any thread.
    BaseConfig* getConfig() const;

private:
    std::unique_ptr<BaseConfig> m_config;
    std::unique_ptr<QMap<int, QObject*>> m_features;
    Extension::ExtensionManager* m_extensionManager = nullptr;
};

} // namespace tesk::rest
