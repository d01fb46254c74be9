#pragma once

#include "schemaconfig/schemaconfig.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk::rest {
class AsymmetricKeyManager;
class CertManager;
class RoleFeature;
} // namespace tesk::rest

namespace tesk::core {
class CoreConfigDb;
class ExternalConfigHandler;
class UpdatePool;
} // namespace tesk::core

// The generators of the configuration schema's "config" members that offer
// run-time choices: each generate() returns a selector-value map
// (rest/selectorvalues.h) read afresh from its service, keeps no state,
// takes no lock of its own, never throws and logs nothing itself, and may run
// on any thread at once. A source that cannot be read shows only as fewer
// choices (what the service logs then is its own). The services are not
// owned and must outlive the schema configuration's use of the generators.
namespace tesk::core {

// The registered names, the members of "config" the choices stand under.
inline const QString ROLE_SELECTOR_VALUES_NAME = QStringLiteral("role_selector_values");
inline const QString CERT_SELECTOR_VALUES_NAME = QStringLiteral("cert_selector_values");
// Singular, and "select": clients read the member by this name.
inline const QString ASYMMETRIC_KEY_SELECT_VALUE_NAME = QStringLiteral("asymmetric_key_select_value");
inline const QString ENGINE_SELECTOR_VALUES_NAME = QStringLiteral("engine_selector_values");
inline const QString EXTERNAL_SCANNERS_NAME = QStringLiteral("external_scanners");
inline const QString EXTERNAL_ACTIONS_NAME = QStringLiteral("external_actions");
inline const QString MANDATORY_ENGINES_NAME = QStringLiteral("mandatory_engines");

// "Everybody" / "#" and "Every Authenticated" / "*", then every role's
// display name / id (a number) in the order the role query gives; only the
// two fixed choices when the query fails.
class CoreSchemaRoleGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    explicit CoreSchemaRoleGenerator(rest::RoleFeature* roleFeature);
    QVariantMap generate() override;

private:
    rest::RoleFeature* const m_roleFeature;
};

// "None" / "None", then every loaded certificate's name as label and value
// in ascending name order; only "None" without a certificate manager.
class CoreSchemaCertGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    // The manager may be null.
    explicit CoreSchemaCertGenerator(rest::CertManager* certManager);
    QVariantMap generate() override;

private:
    rest::CertManager* const m_certManager;
};

// The key manager's own selector: "None" / 0 (an int), then the key pairs'
// names / ids in ascending id order.
class CoreSchemaAsymKeyGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    explicit CoreSchemaAsymKeyGenerator(rest::AsymmetricKeyManager* keyManager);
    QVariantMap generate() override;

private:
    rest::AsymmetricKeyManager* const m_keyManager;
};

// Every engine the pool's global engine-name query returns: package name /
// engine id, in the query's order. Empty when the query fails (ERROR 4345)
// or the pool is stopping.
class CoreSchemaEngineGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    explicit CoreSchemaEngineGenerator(UpdatePool* pool);
    QVariantMap generate() override;

private:
    UpdatePool* const m_pool;
};

// Every stored external scanner: its "name" / "cmd_hash" as texts (empty
// when missing), in stored order, none skipped or merged. Read from the
// configuration store, never from the handler's maps; empty when the store
// cannot read the items (WARNING 4898) or holds none.
class CoreExternalScannerGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    CoreExternalScannerGenerator(ExternalConfigHandler* handler, CoreConfigDb* configDb);
    QVariantMap generate() override;

private:
    // Kept for the handler's users; the choices follow the stored items.
    ExternalConfigHandler* const m_handler;
    CoreConfigDb* const m_configDb;
};

// The same over the stored external actions.
class CoreExternalActionGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    CoreExternalActionGenerator(ExternalConfigHandler* handler, CoreConfigDb* configDb);
    QVariantMap generate() override;

private:
    ExternalConfigHandler* const m_handler;
    CoreConfigDb* const m_configDb;
};

// Every engine package record of the pool: package name / engine id, in the
// pool's order, whatever the state, an engine of several records as often.
class CoreSchemaMandatoryEngineGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    explicit CoreSchemaMandatoryEngineGenerator(UpdatePool* pool);
    QVariantMap generate() override;

private:
    UpdatePool* const m_pool;
};

// Registers one of each generator under its name, in the order role,
// certificate, key, engine, external scanners, external actions, mandatory
// engines; the schema configuration owns them. The core calls it once
// during module initialisation, after registerWorkflowPreProcessors(). Only
// the certificate manager may be null.
void registerSchemaConfigGenerators(schemaconfig::SchemaConfig* schemaConfig, rest::RoleFeature* roleFeature,
                                    rest::CertManager* certManager, rest::AsymmetricKeyManager* keyManager,
                                    UpdatePool* pool, ExternalConfigHandler* handler, CoreConfigDb* configDb);

} // namespace tesk::core
