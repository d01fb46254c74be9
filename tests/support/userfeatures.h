#pragma once

#include "common/foundation/serviceregistry.h"
#include "rest/configdb.h"
#include "support/pgcluster.h"
#include "users/basesessionhandler.h"
#include "users/entityfeatures.h"
#include "users/rolefeature.h"
#include "users/userdirectoryfeature.h"
#include "users/userfeature.h"
#include "users/userfeaturetestaccess.h"

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <utility>

namespace testsupport {

// Empties the shared settings, directories, roles and users of the test
// database, so that the next store makes its first start again.
inline void clearUserTables(const QVariantMap& setup)
{
    runSql(setup, QStringLiteral("TRUNCATE setup.shared_parameter, setup.shared_secret, setup.shared_directory, "
                                 "setup.shared_role, setup.shared_user, setup.shared_user_role RESTART IDENTITY"));
}

// Gives the started store the role, directory and user features, as the
// core does, after registering the store in services, where the features
// find it. Returns the user feature, owned by the store; it hashes at the
// cheapest cost that still verifies, to keep suites of many logins fast.
inline tesk::rest::UserFeature* addUserFeatures(tesk::rest::ConfigDb& store, tesk::ServiceRegistry& services,
                                                const QString& dataDirectory,
                                                tesk::rest::RoleFeature::SetupConfig roles = {})
{
    tesk::rest::registerEntityFeatureTypes(store);
    services.add<tesk::rest::ConfigDb>(&store);
    store.setFeatures(
        {{qMetaTypeId<tesk::rest::RoleFeature*>(), new tesk::rest::RoleFeature(&services, std::move(roles))},
         {qMetaTypeId<tesk::rest::UserDirectoryFeature*>(),
          new tesk::rest::UserDirectoryFeature(&services, dataDirectory)},
         {qMetaTypeId<tesk::rest::UserFeature*>(), new tesk::rest::UserFeature(&services, QString())}});
    auto* users = qobject_cast<tesk::rest::UserFeature*>(store.selectConfigFeature(tesk::rest::USER));
    if (users)
        tesk::rest::UserFeatureTestAccess::useCheapestVerifiableHashes(*users);
    return users;
}

// A session store that keeps nothing: it opens no session, knows no user or
// token, ignores its settings and ends whatever it is asked to. Tests derive
// from it to script the calls they look at.
class InertSessionHandler : public tesk::rest::BaseSessionHandler
{
public:
    using BaseSessionHandler::BaseSessionHandler;

    bool addSession(const QString&, const QString&, const QString&, QString&, QString&) override { return false; }
    tesk::rest::User getUserForSession(const QString&, const QString&, const QString&) override { return {}; }
    QString getTokenForSession(const QString&) override { return {}; }
    void setAllowCrossIpSessions(bool) override {}
    void setAllowDuplicateSession(bool) override {}
    void setSessionTimeout(int) override {}
    void setSessionAbsoluteTimeout(int) override {}
    bool removeSession(const QString&, QString&) override { return false; }
    bool removeSessionsByUser(const tesk::rest::User&, QString&) override { return true; }
    bool removeOtherSessionsOfUser(const tesk::rest::User&, const QString&, QString&) override { return true; }
    bool removeAllSessions(const QSet<QString>&) override { return true; }
};

} // namespace testsupport
