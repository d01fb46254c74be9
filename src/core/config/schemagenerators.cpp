/*
 * Supplies the choices of selector fields in the schema configuration as a map of two parallel
 * lists, labels and values. A generator holds a pointer to the service that knows its choices and
 * queries it anew at every generate(), so the result follows the service's state at that moment.
 * Most of them fill a Selector, directly or through the two helper functions; the one for
 * asymmetric keys passes on what the key manager builds. registerSchemaConfigGenerators() ties
 * them to the names under which the schema configuration finds them.
 */
#include "core/config/schemagenerators.h"

#include "core/config/coreconfigdb.h"
#include "core/update/coreupdatepool.h"
#include "rest/asymmetrickeymanager.h"
#include "rest/baseconfig.h"
#include "rest/certmanager.h"
#include "rest/role.h"
#include "rest/rule.h"
#include "rest/selectorvalues.h"
#include "users/rolefeature.h"

namespace tesk::core {

namespace {

// One selector-value map grown choice by choice, so the two lists keep one
// length.
class Selector
{
public:
    // The label at one position belongs to the value at the same position, so both lists must grow
    // together and in the same order.
    void add(const QVariant& label, const QVariant& value)
    {
        m_labels.append(label);
        m_values.append(value);
    }
    // Both keys are present even when nothing was added; their lists are then empty.
    QVariantMap map() const { return {{rest::SELECTOR_LABELS_KEY, m_labels}, {rest::SELECTOR_VALUES_KEY, m_values}}; }

private:
    QVariantList m_labels;
    QVariantList m_values;
};

QVariantMap packageSelector(const update::Packages& packages)
{
    // The package name is what is shown and the engine id is what gets stored, so a renamed
    // package keeps existing selections valid.
    Selector selector;
    for (const update::Package& package : packages)
        selector.add(package.name, package.engineId);
    return selector.map();
}

QVariantMap externalItemSelector(CoreConfigDb* configDb, const QString& path)
{
    // The path is used twice: to read the configuration and to look up under which key its item
    // list stands. When there is no list, the loop does not run and the selector has no choices.
    const QVariantList items =
        configDb->getConfiguration(path).value(rest::g_external_key_map.value(path).toString()).toList();
    Selector selector;
    for (const QVariant& item : items) {
        const QVariantMap map = item.toMap();
        // The value is the command hash, by which workflows and rules select an item. A changed
        // command therefore means a new value, and ModifyExternalItemBlock rewrites the old hash
        // where it is selected.
        selector.add(map.value(rest::EXTERNAL_ITEM_NAME_KEY).toString(),
                     map.value(rest::EXTERNAL_ITEM_CMD_HASH_KEY).toString());
    }
    return selector.map();
}

} // namespace

CoreSchemaRoleGenerator::CoreSchemaRoleGenerator(rest::RoleFeature* roleFeature)
    : m_roleFeature(roleFeature)
{
}

QVariantMap CoreSchemaRoleGenerator::generate()
{
    Selector selector;
    // The two general choices come before the stored roles and are there even when no role is.
    selector.add(QStringLiteral("Everybody"), rest::EVERYONE_NAME);
    selector.add(QStringLiteral("Every Authenticated"), rest::EVERY_ROLE);
    for (const rest::Role& role : m_roleFeature->getRoles(false))
        selector.add(role.displayName, QVariant::fromValue<quint64>(role.id()));
    return selector.map();
}

CoreSchemaCertGenerator::CoreSchemaCertGenerator(rest::CertManager* certManager)
    : m_certManager(certManager)
{
}

QVariantMap CoreSchemaCertGenerator::generate()
{
    Selector selector;
    selector.add(QStringLiteral("None"), QStringLiteral("None"));
    // A missing certificate manager is allowed here and leaves "None" as the sole choice. The
    // other generators use their service unchecked and need it to be there when generate() runs.
    if (m_certManager) {
        for (const QString& name : m_certManager->certNames())
            selector.add(name, name);
    }
    return selector.map();
}

CoreSchemaAsymKeyGenerator::CoreSchemaAsymKeyGenerator(rest::AsymmetricKeyManager* keyManager)
    : m_keyManager(keyManager)
{
}

QVariantMap CoreSchemaAsymKeyGenerator::generate()
{
    // The key manager must return the finished map of labels and values, since nothing here
    // reshapes it.
    return m_keyManager->generateAsymKeysForCoreSchema();
}

CoreSchemaEngineGenerator::CoreSchemaEngineGenerator(UpdatePool* pool)
    : m_pool(pool)
{
}

QVariantMap CoreSchemaEngineGenerator::generate()
{
    // Differs from the mandatory engine generator only in the package list it asks the pool for.
    return packageSelector(m_pool->getGlobalAVNames());
}

CoreExternalScannerGenerator::CoreExternalScannerGenerator(ExternalConfigHandler* handler, CoreConfigDb* configDb)
    : m_handler(handler)
    , m_configDb(configDb)
{
}

QVariantMap CoreExternalScannerGenerator::generate()
{
    return externalItemSelector(m_configDb, rest::EXTERNAL_SCANNERS_CONFIG_PATH);
}

CoreExternalActionGenerator::CoreExternalActionGenerator(ExternalConfigHandler* handler, CoreConfigDb* configDb)
    : m_handler(handler)
    , m_configDb(configDb)
{
}

QVariantMap CoreExternalActionGenerator::generate()
{
    return externalItemSelector(m_configDb, rest::EXTERNAL_ACTIONS_CONFIG_PATH);
}

CoreSchemaMandatoryEngineGenerator::CoreSchemaMandatoryEngineGenerator(UpdatePool* pool)
    : m_pool(pool)
{
}

QVariantMap CoreSchemaMandatoryEngineGenerator::generate()
{
    return packageSelector(m_pool->getEnginePackages());
}

// The generators keep plain pointers to these services, so the services must live as long as
// generate() may be called. Nothing is queried at registration itself. No pointer to the new
// generators is kept here, so they are in the hands of the schema configuration afterwards.
void registerSchemaConfigGenerators(schemaconfig::SchemaConfig* schemaConfig, rest::RoleFeature* roleFeature,
                                    rest::CertManager* certManager, rest::AsymmetricKeyManager* keyManager,
                                    UpdatePool* pool, ExternalConfigHandler* handler, CoreConfigDb* configDb)
{
    schemaConfig->registerSchemaConfigGenerator(ROLE_SELECTOR_VALUES_NAME, new CoreSchemaRoleGenerator(roleFeature));
    schemaConfig->registerSchemaConfigGenerator(CERT_SELECTOR_VALUES_NAME, new CoreSchemaCertGenerator(certManager));
    schemaConfig->registerSchemaConfigGenerator(ASYMMETRIC_KEY_SELECT_VALUE_NAME,
                                                new CoreSchemaAsymKeyGenerator(keyManager));
    schemaConfig->registerSchemaConfigGenerator(ENGINE_SELECTOR_VALUES_NAME, new CoreSchemaEngineGenerator(pool));
    schemaConfig->registerSchemaConfigGenerator(EXTERNAL_SCANNERS_NAME,
                                                new CoreExternalScannerGenerator(handler, configDb));
    schemaConfig->registerSchemaConfigGenerator(EXTERNAL_ACTIONS_NAME,
                                                new CoreExternalActionGenerator(handler, configDb));
    schemaConfig->registerSchemaConfigGenerator(MANDATORY_ENGINES_NAME, new CoreSchemaMandatoryEngineGenerator(pool));
}

} // namespace tesk::core
