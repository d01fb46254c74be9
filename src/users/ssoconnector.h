#pragma once

#include "rest/userdirectory.h"

#include <QtCore/QVariantMap>

#include <array>
#include <memory>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::rest {

class SsoRole;

// Keys a matched user's claims get, for the blocks that store the user.
namespace ssoclaim {
// Who the provider says the user is, for good: the issuer and the subject
// (OpenID Connect "iss" and "sub"; SAML Issuer and NameID) as one text.
inline const QString SUBJECT = QStringLiteral("sso_subject");
inline const QString DISPLAY_NAME = QStringLiteral("sso_display_name");
inline const QString ROLES = QStringLiteral("roles");
inline const QString ROLE_MODIFIABLE = QStringLiteral("role_modifiable");
// Added by the manager.
inline const QString USER = QStringLiteral("sso_user");
inline const QString DIRECTORY_ID = QStringLiteral("directory_id");
} // namespace ssoclaim

// Binds one OpenID Connect or SAML directory to our "auth" module, which
// does the protocol work: the connector sends the module's set-up, log-in,
// redirect and tear-down messages and turns the claims of a returned user
// into roles and a display name through the directory's role strategy.
//
// Connectors come only from getConnector(), set up, and are then only read:
// login(), redirect() and match() may run on any number of threads at once.
// The registry (not owned) gives the extension manager at every call.
class SsoConnector
{
public:
    // The module's message ids of a kind of directory.
    struct MethodIds
    {
        int login;
        int redirect;
        int teardown;
        int setup;
    };

    // Sends no tear-down.
    virtual ~SsoConnector();

    // A set-up connector for an OpenID Connect or SAML directory; null for
    // any other type and when set-up fails (logged by setup()).
    static std::shared_ptr<SsoConnector> getConnector(const UserDirectory& directory, ServiceRegistry* registry);
    // The strategy of a "role" option: none for the empty text, the default
    // role for exactly "default role", role mapping for any other text.
    static std::shared_ptr<SsoRole> getRoleMatcher(const QString& option);

    // The id of the directory it was set up from; 0 before.
    quint64 dirIdx() const { return directoryId; }

    // Builds the role strategy, then sets the module up with the
    // directory's "idp" and "sp"; true only when the module answers rc 0.
    virtual bool setup(const UserDirectory& directory);
    // Answers and codes of the module are ignored.
    virtual void teardown();
    // The module's code; output receives the module's "output" ("url" and
    // the attempt's "id") unless the code is negative. The attempt is bound
    // to the browser that holds the key of browserDigest.
    virtual int login(const QString& browserDigest, QVariantMap& output);
    // The module's code for the provider's answer in input; output receives
    // the user's claims unless the code is negative. A refusal is logged at
    // WARNING with the module's reason and the directory.
    virtual int redirect(const QVariantMap& input, QVariantMap& output);
    // Adds "sso_display_name", "roles", "role_modifiable" and, when the
    // module named the issuer and the subject, "sso_subject" to the claims
    // of a user with roles; false, claims untouched, for one without.
    virtual bool match(QVariantMap& claims);

protected:
    SsoConnector(const MethodIds& methodIds, ServiceRegistry* registry);

private:
    // One module call; the code, -1 when the extension manager throws. The
    // module's "error" (or the manager's) goes to error when given.
    int invoke(int mid, const QVariantMap& input, QVariantMap& output, QString* error = nullptr) const;

    quint64 directoryId = 0;
    QString directoryName;
    QString ssoId;
    QString displayNameTemplate;
    const MethodIds mids;
    ServiceRegistry* const registry;
    std::shared_ptr<SsoRole> role;
};

class OidcConnector : public SsoConnector
{
public:
    explicit OidcConnector(ServiceRegistry* registry);
    // Adds to "sp" the "scopes" the module asks for: the distinct scopes of
    // the mapping rules, or ["profile"] for a default role.
    bool setup(const UserDirectory& directory) override;
    // Refuses, besides, a user whose display name would take the "email"
    // claim while "email_verified" is not true: anyone may enter an address
    // at a provider that does not check it.
    bool match(QVariantMap& claims) override;

private:
    bool namesByEmail = false;
};

class SamlConnector : public SsoConnector
{
public:
    explicit SamlConnector(ServiceRegistry* registry);
};

// The subject text of a provider's claims: the length of the issuer, ":",
// the issuer, then the subject ("sub", or the SAML "name_id"), so no pair
// reads as another; empty without either.
QString ssoSubject(const QVariantMap& claims);

// The error word of a redirect code that is not 0: "CANCEL_LOGIN" for a
// positive one, "DECRYPTION_FAILED_ERROR" (-708), "INVALID_SIGNATURE_ERROR"
// (-707), "WRONG_URL_ERROR" (-706, -605), else "GENERAL_ERROR".
QString ssoRedirectError(int code);

} // namespace tesk::rest
