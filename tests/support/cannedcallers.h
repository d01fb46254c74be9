#pragma once

#include "common/foundation/serviceregistry.h"
#include "rest/configdb.h"
#include "rest/right.h"
#include "rest/user.h"
#include "support/userfeatures.h"
#include "users/usermanager.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariantMap>

namespace tesk::Extension {
class ExtensionManager;
}

namespace testsupport {

// Sessions the test hands out, each to a user record of its own making;
// notes every session id and client address it is asked about.
class CannedSessionHandler : public InertSessionHandler
{
public:
    using InertSessionHandler::InertSessionHandler;

    tesk::rest::User getUserForSession(const QString& sessionId, const QString& source, const QString&) override
    {
        asked.append({sessionId, source});
        return sessions.value(sessionId);
    }

    QMap<QString, tesk::rest::User> sessions;
    QList<QStringList> asked;
};

// The real user manager on a first-start store of the test database, with
// callers of the test's making. A caller presents its key as the "apikey"
// header: no stored API key matches it, so the user store passes it on to
// the canned sessions. For a fixture's set-up, with the suite's database
// module; destroyed before the module stops.
class CannedCallers
{
public:
    // The store audits its changes in the audit log given (not owned; it
    // must outlive the callers), nothing without one.
    explicit CannedCallers(tesk::audit::AuditLog* auditLog = nullptr)
        : store(auditLog)
    {
    }

    // Registers the store and the user manager in services. Empty on
    // success, otherwise what failed.
    QString start(tesk::Extension::ExtensionManager* module, const QVariantMap& setup, tesk::ServiceRegistry& services)
    {
        if (!module || !dataFolder.isValid())
            return QStringLiteral("no database module or no temporary folder");
        clearUserTables(setup);
        store.init(module);
        auto* users = addUserFeatures(store, services, dataFolder.path());
        if (!users)
            return QStringLiteral("the store has no user feature");
        handler = new CannedSessionHandler(users);
        userManager.init(&store, handler);
        services.add<tesk::rest::UserManager>(&userManager);
        return {};
    }

    // A local caller named name with these rights (right → levels) and role
    // ids, known by key (hexadecimal, as session ids are). Callers get the
    // user ids 2, 3, … in the order they are added.
    void add(const QString& key, const QString& name, const QVariantMap& rights,
             const QStringList& roles = {QStringLiteral("1")})
    {
        tesk::rest::User user = tesk::rest::User::createUserBase(name, name, roles, {}, {},
                                                                 quint64(handler->sessions.size() + 2), 1,
                                                                 tesk::rest::UserDirectoryType::Local,
                                                                 tesk::rest::EntityState::Normal);
        user.rights = tesk::rest::rightsFromQVariant(rights);
        handler->sessions.insert(key, user);
    }

    // curl's arguments that present the key; none for an empty key.
    static QStringList as(const QString& key)
    {
        return key.isEmpty() ? QStringList() : QStringList{QStringLiteral("-H"), QStringLiteral("apikey: ") + key};
    }

    QTemporaryDir dataFolder;
    tesk::rest::ConfigDb store;
    tesk::rest::UserManager userManager{dataFolder.path()};
    CannedSessionHandler* handler = nullptr;
};

} // namespace testsupport
