#pragma once

#include "rest/user.h"
#include "users/ldapcommunicationmanager.h"

#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QSet>

#include <memory>

namespace tesk::rest {

class BaseSessionHandler;
class ConfigDb;
class DownloadHandler;
class UserDirectoryFeature;
class UserFeature;
class UserManagerTestAccess;

// The one service through which REST blocks learn who is calling: it
// resolves API keys and session ids to users, checks login tokens, builds
// the current-user reply and forwards session and download-id bookkeeping.
// Blocks find it in the service registry.
//
// After init() it only reads its members, so every operation may run on
// any thread at once; the features and handlers guard their own state.
class UserManager : public QObject
{
    Q_OBJECT

public:
    // The download-id handler lives on the constructing thread, which must
    // run an event loop; the LDAP manager gets the data directory.
    explicit UserManager(const QString& dataDirectory);
    // Deletes the session handler, then the download-id handler, then the
    // LDAP manager.
    ~UserManager() override;

    // Takes the session handler over, finds the user and directory features
    // in the store, registers the session settings' validator and makes the
    // handler follow the settings, which it is told at once. Once, start-up
    // thread; throws tesk::Exception when a feature is missing.
    void init(ConfigDb* configDb, BaseSessionHandler* sessionHandler);

    // The owner of the text as an API key, else the user of the text as a
    // session id (token not checked); the empty user (id 0) otherwise.
    User getUserForSession(const QString& keyOrSessionId, const QString& source);
    // The empty user for an empty token, without asking the handler.
    User getUserForSessionAndToken(const QString& sessionId, const QString& source, const QString& token);
    // The user the download id was given to, used up; the empty user otherwise.
    User getUserForDownload(const QString& downloadId, const QString& source);
    bool addDownloadId(quint64 userId, const QString& downloadId, const QString& source);

    void addSession(const QString& userName, const QString& sessionId, const QString& source, QString& token,
                    QString& error);
    bool removeSession(const QString& sessionId, QString& error);
    void removeAllSessions(const QSet<QString>& keep);
    // Ends the sessions of the user with that id.
    bool removeSessionsByUser(quint64 userId, QString& error);
    // Ends the sessions of the user but the kept one.
    bool removeOtherSessionsOfUser(quint64 userId, const QString& keptSessionId, QString& error);
    // The handler given to init(); owned by the manager.
    BaseSessionHandler* getSessionHandler() const;

    // As UserFeature::countUserInRole.
    quint64 countUserInRole(quint64 roleId, bool* ok = nullptr);
    void getUserListForRoleId(quint64 roleId, QList<User>& list);

    // (account, DIRECTORY) of "directory/account" or "directory\account";
    // (name, "") without a directory part; the slash is tried first.
    static QPair<QString, QString> getUserNamePair(const QString& loginName);
    // The stored user of the login name in the directory it names (or the
    // first of the order), when that directory exists and is enabled;
    // otherwise the empty user. Logs nothing.
    User validateUsername(const QString& loginName);
    // Checks the login name and password in the one directory the name
    // chooses (its directory part, else the first of the order); there is no
    // fall-through to another directory. On success the name becomes the
    // user's full name, and so it does when the password was proven but the
    // store that follows failed; every other refusal leaves it as given. A
    // new directory user is admitted only as a member of a group account,
    // takes its roles, rights and UI settings and is cached. passwordExpiry
    // receives a local user's password expiry when there is one. Failed
    // logins of local and directory accounts are counted per account and
    // client address (source); a name or directory that has no stored hash
    // costs one password hash all the same.
    bool validateUser(QString& loginName, const QString& password, const QString& source,
                      qint64* passwordExpiry = nullptr);
    // Whether a server of the directory accepts the user's "dn" with the
    // password. The last text is not used; callers hand over the client
    // address all the same.
    bool validateLdapUser(const User& user, const QString& password, const UserDirectory& directory,
                          const QString& unused = QString());
    // Whether the token is the pending reset token of the local user; the
    // out name receives the user's full name when it is.
    bool validateUserByLoginToken(quint64 userId, const QString& token, QString& fullName);

    // The caller's REST form with the full name, its directory's id, name
    // and type, and "yvo-csrf-token" while its session has a token; an empty
    // map for an unknown caller.
    QVariantMap getCurrentUserDataForRestApi(const QString& keyOrSessionId, const QString& source);

    // Tests the servers of an LDAP or Active Directory directory's REST
    // form before it is stored. On success the request becomes the
    // directory's normalised REST form; otherwise errorCode says why
    // ("MISSING", "INVALID", a validator's code or
    // "CONNECTION_ERROR_WITH_DETAIL", when the details' "servers" say which
    // server failed and "err" says so).
    bool testRemoteUserDirectory(QVariantMap& request, QString& errorCode, QVariantMap& details);
    // Looks up "name" as a user or, with "group", a group account in the
    // directory of "directory_id"; the account is the found user's REST
    // form. error holds a validator's code, "INVALID" for a missing or
    // non-remote directory, or the last connection failure.
    bool findRemoteUser(const QVariantMap& request, QVariantMap& account, QString& error);
    // The group accounts of the directory, in the user store's order.
    QList<User> getGroupsOfDirectory(quint64 directoryId);
    // Replaces the group account by its entry on the server, found in the
    // resolved list or looked up and added to it. False when the server has
    // no such group or its DN is no longer the stored one.
    bool resolveRemoteGroupAccount(const UserDirectory& directory, User& group, QList<User>& resolved);
    // Whether the user found on the server belongs to a group account of the
    // directory, by the user's member-of attributes first, then by the
    // groups' member attributes; group receives the stored account of the
    // first match.
    bool isUserMemberOfAnyGroupInDirectory(const User& user, const UserDirectory& directory, User& group);

private:
    friend class UserManagerTestAccess;

    // The steps of validateUser() for users of LDAP and Active Directory
    // directories: the lockout of the account from the client address
    // around the two kinds, one stored as an ordinary user, and one new or
    // cached.
    bool validateDirectoryUser(QString& loginName, const QString& account, const QString& password,
                               const QString& source, const User& stored, const UserDirectory& directory);
    bool validateKnownDirectoryUser(QString& loginName, const QString& account, const QString& password,
                                    const User& stored, const UserDirectory& directory);
    bool validateNewDirectoryUser(QString& loginName, const QString& account, const QString& password,
                                  const UserDirectory& directory);

    // The directory the login's directory part names, else the first of the
    // order; false when there is none.
    bool loginDirectory(const QString& directoryPart, UserDirectory& directory);

    UserFeature* userFeature = nullptr;
    UserDirectoryFeature* directoryFeature = nullptr;
    std::unique_ptr<BaseSessionHandler> sessionHandler;
    std::unique_ptr<DownloadHandler> downloadHandler;
    LDAPCommunicationManager ldapManager;
};

} // namespace tesk::rest
