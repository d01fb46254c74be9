#pragma once

#include "common/extension/extensionmanager.h"
#include "common/foundation/serviceregistry.h"
#include "rest/configdb.h"
#include "support/userfeatures.h"
#include "users/rolefeature.h"
#include "users/userdirectoryfeature.h"
#include "users/userfeature.h"
#include "users/usermanager.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <functional>
#include <memory>

namespace testsupport {

// Far enough ahead never to pass during a test run.
inline constexpr qint64 YEAR_2100 = 4102444800000;

// The rights of the user administration tests' role store, deliberately not
// in name order, and the role "viewer" (id 2 after a first start), which may
// read users only.
inline tesk::rest::RoleFeature::SetupConfig userAdminRoles()
{
    tesk::rest::RoleFeature::SetupConfig config;
    config.availableRights = {{"users", "Users", "Administration"},
                              {"audit", "Audit log", "Logs"},
                              {"config", "Settings", "Administration"}};
    config.roles = {{"viewer", "Viewer", {{"users", QStringList{"read"}}}}};
    return config;
}

// The settings text of a local account with the password stored as the
// user store stores it, beside the other settings.
inline QString passwordSettings(const tesk::rest::UserFeature& users, const QString& password,
                                QVariantMap settings = {})
{
    const QString salt = QStringLiteral("00112233445566778899aabbccddeeff");
    settings.insert(QStringLiteral("password"), users._hashPassword(password, salt));
    settings.insert(QStringLiteral("salt"), salt);
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(settings)).toJson(QJsonDocument::Compact));
}

// The stores of a first start on the database of the dbpg module: the
// configuration store (with the default password policy it stores), the role, directory and user stores, and a user manager
// whose session store keeps nothing; the store and the manager are
// registered in the services. Stop them before the module goes.
struct UserAdminStores
{
    // Empties the user tables first; false when a store is missing. A
    // session store of the test's making comes from makeSessions, which
    // gets the user store; the manager owns what it returns.
    bool start(tesk::Extension::ExtensionManager* manager, const QVariantMap& setup, tesk::ServiceRegistry& services,
               const QString& dataDirectory,
               const std::function<tesk::rest::BaseSessionHandler*(tesk::rest::UserFeature*)>& makeSessions = {})
    {
        clearUserTables(setup);
        store = std::make_unique<tesk::rest::ConfigDb>();
        store->init(manager);
        users = addUserFeatures(*store, services, dataDirectory, userAdminRoles());
        directories =
            qobject_cast<tesk::rest::UserDirectoryFeature*>(store->selectConfigFeature(tesk::rest::DIRECTORY));
        if (!users || !directories)
            return false;
        userManager = std::make_unique<tesk::rest::UserManager>(dataDirectory);
        userManager->init(store.get(), makeSessions ? makeSessions(users) : new InertSessionHandler(users));
        services.add<tesk::rest::UserManager>(userManager.get());
        return true;
    }

    void stop()
    {
        userManager.reset();
        store.reset();
    }

    std::unique_ptr<tesk::rest::ConfigDb> store;
    std::unique_ptr<tesk::rest::UserManager> userManager;
    // Owned by the store.
    tesk::rest::UserFeature* users = nullptr;
    tesk::rest::UserDirectoryFeature* directories = nullptr;
};

} // namespace testsupport
