#pragma once

#include "rest/configfeature.h"
#include "rest/role.h"
#include "rest/rolevalidator.h"

#include <QtCore/QMutex>

#include <functional>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::rest {

// The roles of the system (entity type ROLE) on the configuration database.
// initFeature() refreshes the administrator role with every available right
// and adds the default roles that are missing; afterwards every operation may
// run on any thread at once. Role ids above 65535 never reach the database:
// reads answer nothing, changes and deletes "NOTEXISTS".
//
// A role's counts come from the registry: its users from the user manager,
// its directories from the configuration store's directory feature; either
// reads 0 without its service. deleteRole() refuses a role that is counted,
// whose users cannot be counted (no user manager, a failed query), or that
// the delete validator holds back, and disables the others unless a user
// took the role meanwhile; the administrator role is never deleted.
class RoleFeature : public ConfigFeature
{
    Q_OBJECT

public:
    struct SetupConfig
    {
        struct AvailableRight
        {
            QString id;
            QString displayName;
            QString groupName;
        };
        struct Role
        {
            QString name;
            QString displayName;
            QVariantMap rights;
        };
        QList<AvailableRight> availableRights;
        QList<Role> roles;
    };

    // The registry is not owned and may be null.
    RoleFeature(ServiceRegistry* registry, SetupConfig config);
    ~RoleFeature() override;

    // Throws tesk::Exception when the administrator role or a missing
    // default role cannot be stored.
    void initFeature(Extension::ExtensionManager* extensionManager, BaseConfig* baseConfig,
                     ConfigDb* configDb) override;

    // Asked last before a role is deleted; false refuses. Start-up thread only.
    void setDeleteValidator(std::function<bool(const Role&)> validator);
    QList<SetupConfig::AvailableRight> getAvailableRights() const;

    // The new role's id; 0 with error set (a validator code, "UNIQUE" for a
    // name an active role has, or the database's word) on failure.
    quint64 createRole(const QVariantMap& data, QString& error);
    // False with error set: a validator code, "NOTEXISTS", or the database's word.
    bool modifyRole(quint64 id, const QVariantMap& data, QString& error);
    // False for an unknown role (error unchanged), else false with the
    // delete-error JSON in error when the role is refused: code 500 when its
    // users could not be counted, 400 otherwise.
    bool deleteRole(quint64 id, QString& error);
    // The role, or one with id 0 when there is none or the read failed.
    Role getRoleById(quint64 id, bool withCounts);
    QList<Role> getRoles(bool withCounts);
    // Empty when the role does not exist or the read failed.
    Rights getRightsOfRoleById(quint64 id);

    // The five throw tesk::Exception "Invalid entity type requested" for a
    // type other than ROLE. getEntity() of a missing role gives {}.
    QVariantMap getEntity(EntityType type, quint64 id) override;
    bool deleteEntity(EntityType type, quint64 id, QString& error) override;
    QVariantList getEntities(EntityType type) override;
    quint64 createEntity(EntityType type, const QVariantMap& fields, QString& error) override;
    bool modifyEntity(EntityType type, quint64 id, const QVariantMap& fields, QString& error) override;

private:
    quint64 _addRole(const QString& name, const QString& displayName, const QVariantMap& rights, QString& error);
    // False when the users holding the role could not be counted.
    bool countUses(Role& role) const;
    QVariantMap adminRights() const;

    const QList<SetupConfig::AvailableRight> availableRights;
    const QList<SetupConfig::Role> defaultRoles;
    mutable QMutex rightsMutex;
    const RoleValidator roleValidator;
    std::function<bool(const Role&)> deleteValidator;
    ServiceRegistry* const serviceRegistry;
};

} // namespace tesk::rest
