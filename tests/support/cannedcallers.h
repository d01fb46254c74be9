#pragma once

#include "common/extension/outage.h"
#include "common/foundation/serviceregistry.h"
#include "rest/configdb.h"
#include "rest/right.h"
#include "rest/user.h"
#include "support/userfeatures.h"
#include "users/usermanager.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace tesk::Extension {
class ExtensionManager;
}

namespace testsupport {

// Sessions the test hands out, each to a user record of its own making,
// and those a login through the routes opens for a stored user (addresses
// and tokens unchecked); notes every session id and client address it is
// asked about. The REST workers ask from their own threads, several at once,
// while the test may add a caller: a lock guards the sessions, the tokens and
// the notes. A test that fills `sessions` directly does so before any
// request can ask.
class CannedSessionHandler : public InertSessionHandler
{
public:
    using InertSessionHandler::InertSessionHandler;

    bool addSession(const QString& userName, const QString& sessionId, const QString&, QString& token,
                    QString& error) override
    {
        const tesk::rest::User user = userFeature->getUserByName(userName);
        if (user.id() == 0) {
            error = tesk::rest::SESSION_UNKNOWN_USER;
            return false;
        }
        token = _generateToken(QDateTime::currentMSecsSinceEpoch(), userName);
        std::lock_guard locker(m_lock);
        sessions.insert(sessionId, user);
        m_tokens.insert(sessionId, token);
        return true;
    }

    QString getTokenForSession(const QString& sessionId) override
    {
        std::lock_guard locker(m_lock);
        return m_tokens.value(sessionId);
    }

    tesk::rest::User getUserForSession(const QString& sessionId, const QString& source, const QString&) override
    {
        std::lock_guard locker(m_lock);
        m_asked.append({sessionId, source});
        // As a store that could not reach the database answers.
        for (int left = s_outagesToPlay.load(); left > 0;) {
            if (s_outagesToPlay.compare_exchange_weak(left, left - 1)) {
                tesk::Extension::Outage::database().failed(QStringLiteral("played by the test"));
                return {};
            }
        }
        return sessions.value(sessionId);
    }

    // The next look-ups of any handler of the process answer as though the
    // database were out of reach, as its outage is the whole process's.
    static void playOutages(int lookUps) { s_outagesToPlay = lookUps; }

    void addSession(const QString& sessionId, const tesk::rest::User& user)
    {
        std::lock_guard locker(m_lock);
        sessions.insert(sessionId, user);
    }

    qsizetype sessionCount()
    {
        std::lock_guard locker(m_lock);
        return sessions.size();
    }

    // The session ids and client addresses asked about so far, in order.
    QList<QStringList> asked()
    {
        std::lock_guard locker(m_lock);
        return m_asked;
    }

    QMap<QString, tesk::rest::User> sessions;

private:
    std::mutex m_lock;
    QList<QStringList> m_asked;
    QMap<QString, QString> m_tokens;
    static inline std::atomic<int> s_outagesToPlay{0};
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
        : CannedCallers(std::make_unique<tesk::rest::ConfigDb>(auditLog))
    {
    }

    // Over a store of the caller's making, such as the core's, which is
    // started with the start() that takes its own start-up.
    explicit CannedCallers(std::unique_ptr<tesk::rest::ConfigDb> ownStore)
        : ownedStore(std::move(ownStore))
        , store(*ownedStore)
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
        return startUsers(addUserFeatures(store, services, dataFolder.path()), services);
    }

    // For a store whose own start-up gives it its features (the core's
    // init): empties the user tables, registers the store in services, runs
    // startStore, which must start it, and then the user manager on the
    // store's user feature. Empty on success, otherwise what failed; an
    // exception of startStore passes.
    QString start(const QVariantMap& setup, tesk::ServiceRegistry& services, const std::function<void()>& startStore)
    {
        if (!dataFolder.isValid())
            return QStringLiteral("no temporary folder");
        clearUserTables(setup);
        services.add<tesk::rest::ConfigDb>(&store);
        startStore();
        auto* users = qobject_cast<tesk::rest::UserFeature*>(store.selectConfigFeature(tesk::rest::USER));
        if (users)
            tesk::rest::UserFeatureTestAccess::useCheapestVerifiableHashes(*users);
        return startUsers(users, services);
    }

    // A local caller named name with these rights (right → levels) and role
    // ids, known by key (hexadecimal, as session ids are). Callers get the
    // user ids 2, 3, … in the order they are added.
    void add(const QString& key, const QString& name, const QVariantMap& rights,
             const QStringList& roles = {QStringLiteral("1")})
    {
        tesk::rest::User user = tesk::rest::User::createUserBase(name, name, roles, {}, {},
                                                                 quint64(handler->sessionCount() + 2), 1,
                                                                 tesk::rest::UserDirectoryType::Local,
                                                                 tesk::rest::EntityState::Normal);
        user.rights = tesk::rest::rightsFromQVariant(rights);
        handler->addSession(key, user);
    }

    // curl's arguments that present the key; none for an empty key.
    static QStringList as(const QString& key)
    {
        return key.isEmpty() ? QStringList() : QStringList{QStringLiteral("-H"), QStringLiteral("apikey: ") + key};
    }

    QTemporaryDir dataFolder;
    // Holds the store that `store` names.
    std::unique_ptr<tesk::rest::ConfigDb> ownedStore;
    tesk::rest::ConfigDb& store;
    tesk::rest::UserManager userManager{dataFolder.path()};
    CannedSessionHandler* handler = nullptr;

private:
    QString startUsers(tesk::rest::UserFeature* users, tesk::ServiceRegistry& services)
    {
        if (!users)
            return QStringLiteral("the store has no user feature");
        handler = new CannedSessionHandler(users);
        userManager.init(&store, handler);
        services.add<tesk::rest::UserManager>(&userManager);
        return {};
    }
};

} // namespace testsupport
