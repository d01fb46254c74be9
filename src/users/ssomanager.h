#pragma once

#include "rest/userdirectory.h"
#include "users/ssosessionpagemap.h"

#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QSet>

#include <memory>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::rest {

class SsoConnector;

// The process-wide single-sign-on service: at most one OpenID Connect or
// SAML directory is active, through its connector, and the REST blocks of
// the login flow go through it. Switching single sign-on on or to other
// settings ends every session but the "backdoor" ones, opened by a local
// login while it was on, which it keeps in a set.
//
// No thread of its own: every operation may run on any thread. Each call
// keeps its own reference to the connector it started with; activate(),
// update() and deactivate() take turns. The registry (not owned) gives the
// configuration store, whose directory store is used, and the user manager.
class SsoManager : public QObject
{
    Q_OBJECT

public:
    explicit SsoManager(ServiceRegistry* registry);
    // Sends no tear-down.
    ~SsoManager() override;

    // Activates the enabled single-sign-on directory of the store, if any.
    void init();

    // Makes an enabled directory the active one: the one active before is
    // torn down and stored as disabled. False, changing nothing, for a
    // disabled directory; false, SSO then off and no session ended, when
    // its connector cannot be set up.
    bool activate(const UserDirectory& directory);
    // Applies a change of the active directory and ends the sessions in
    // either outcome; false when its connector cannot be set up.
    bool update(const UserDirectory& directory);
    // Tears the connector down, storing its directory as disabled when
    // asked; always clears the page map.
    void deactivate(bool disable);

    bool ready() const;
    // 0 while single sign-on is off.
    quint64 currentActiveDirId() const;

    // The provider's address for a new login into url, keeping the page
    // under the attempt's id; the attempt is bound to the browser holding
    // the key whose digest (authwire's browserKeyDigest()) is given. False,
    // url untouched, while off or when the module refuses.
    bool login(QString requestedPage, const QString& browserDigest, QString& url);
    // The module's code; -1 while off.
    int redirect(const QVariantMap& input, QVariantMap& output);
    // Empty, with "sso_user" and "directory_id" added, for a user with
    // roles; "NOT_READY" while off, "NOROLE_MATCHED" without roles.
    QString match(QVariantMap& claims);
    // The page kept for the attempt, once.
    QString getRequestedPage(const QString& id);

    void cacheBackdoorSession(const QString& sessionId);
    void uncacheBackdoorSession(const QString& sessionId);
    bool isBackdoorSession(const QString& sessionId) const;

private:
    friend class SsoManagerTestAccess;

    std::shared_ptr<SsoConnector> connector() const;
    void setConnector(std::shared_ptr<SsoConnector> connector);
    void deactivateInTurn(bool disable);
    // Ends every session outside the kept set.
    void removeSessions();

    ServiceRegistry* const registry;
    std::shared_ptr<SsoConnector> activeConnector;
    SsoSessionPageMap pageMap;
    mutable QMutex sessionsMutex;
    QSet<QString> keptSessions;
    // Guards activeConnector alone, never across a module call.
    mutable QMutex connectorMutex;
    // Held by activate(), update() and deactivate().
    QMutex changeMutex;
};

} // namespace tesk::rest
