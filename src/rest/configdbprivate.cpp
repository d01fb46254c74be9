/*
 * Owns the parameter store and the feature table, and lends the parameter store and the manager to
 * each feature added. init() must run before addFeature(), which passes on the manager kept there.
 */
#include "rest/configdbprivate.h"

#include "rest/baseconfig.h"
#include "rest/configfeature.h"

namespace tesk::rest {

ConfigDbPrivate::ConfigDbPrivate(ConfigDb* configDb)
    : m_config(std::make_unique<BaseConfig>(configDb))
    , m_features(std::make_unique<QMap<int, QObject*>>())
{
}

ConfigDbPrivate::~ConfigDbPrivate()
{
    // Features go first because each was handed a raw pointer to the parameter store, which has to
    // outlive them.
    qDeleteAll(*m_features);
    m_features->clear();
    m_config.reset();
}

void ConfigDbPrivate::init(Extension::ExtensionManager* extensionManager)
{
    m_extensionManager = extensionManager;
    m_config->init(extensionManager);
}

void ConfigDbPrivate::addFeature(int key, ConfigFeature* feature, ConfigDb* configDb)
{
    // Taken over first: a feature whose set-up throws is not leaked.
    std::unique_ptr<ConfigFeature> owned(feature);
    owned->initFeature(m_extensionManager, m_config.get(), configDb);
    QObject* previous = m_features->value(key, nullptr);
    m_features->insert(key, owned.release());
    // Adding the same object again under its key makes previous equal to feature, and deleting it
    // would leave the table pointing at freed memory.
    if (previous != feature)
        delete previous;
}

QObject* ConfigDbPrivate::feature(int key) const
{
    const QMap<int, QObject*>& features = *m_features;
    const auto it = features.constFind(key);
    return it == features.constEnd() ? nullptr : *it;
}

BaseConfig* ConfigDbPrivate::getConfig() const
{
    return m_config.get();
}

} // namespace tesk::rest
