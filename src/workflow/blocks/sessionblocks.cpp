/*
 * Opens, checks and ends the sessions behind REST requests, asking the user manager service and
 * passing results on through the run's variables. A login is proven first, by password or by login
 * token, which leaves the user's name in a variable. Opening the session then takes such a name
 * and leaves the CSRF token, the session id and a Set-Cookie map that a response block can send.
 * Later requests are matched to a user by session or download id. Refused credentials throw
 * RestException with a status for the client, while a missing required service throws a plain
 * Exception.
 */
#include "workflow/blocks/sessionblocks.h"

#include "common/extension/outage.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/sessioncookie.h"
#include "rest/configdb.h"
#include "rest/entitykeys.h"
#include "rest/entitytype.h"
#include "rest/right.h"
#include "rest/sessioncookievalidator.h"
#include "rest/sslvalidator.h"
#include "users/basesessionhandler.h"
#include "users/ssomanager.h"
#include "users/userfeature.h"
#include "users/usermanager.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"
#include "workflow/logcategory.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QRandomGenerator>

#include <array>

namespace tesk::workflow {

// A named namespace keeps these apart from other sources of a unity build.
namespace sessionblocks {

const QString SESSION_ID_OPTION = QStringLiteral("session_id");
const QString RESPONSE_HEADERS_OPTION = QStringLiteral("response.headers");
const QString USER_OPTION = QStringLiteral("user");
const QString USER_ID_OPTION = QStringLiteral("user_id");
const QString RIGHT_OPTION = QStringLiteral("right");
const QString ACCESS_OPTION = QStringLiteral("access");
const QString SKIP_CSRF_OPTION = QStringLiteral("skip_csrf_token");
const QString TOKEN_OPTION = QStringLiteral("token");
const QString DOWNLOAD_ID_OPTION = QStringLiteral("download_id");
// The same text as USER_OPTION with another role: this one names the variable written when
// "output" is not given.
const QString DEFAULT_USER_OUTPUT = QStringLiteral("user");
const QString USERNAME_KEY = QStringLiteral("username");
const QString PASSWORD_KEY = QStringLiteral("password");
const QString DOWNLOAD_ID_KEY = QStringLiteral("download_id");

const QString AUTHENTICATION_REQUIRED = QStringLiteral("Authentication required");
const QString PERMISSION_DENIED = QStringLiteral("Permission denied");
// Shared by a wrong name, a wrong password and a user no longer known when the session is opened,
// so that the reply does not tell them apart.
const QString INVALID_LOGIN = QStringLiteral("Invalid user name or password");

const QString SAMESITE_LAX = QStringLiteral("Lax");
const QString SAMESITE_NONE = QStringLiteral("None");

// The service T of the run's registry; a missing one fails the block.
template<typename T>
T& service(const WorkflowContext& context)
{
    // A run without a registry is treated like one whose registry lacks the service. T needs a
    // staticMetaObject, because the message takes the class name from it.
    T* found = context.m_services ? context.m_services->get<T>() : nullptr;
    if (!found) {
        throw Exception(
            QStringLiteral("Cannot find service \"%1\"").arg(QString::fromLatin1(T::staticMetaObject.className())), 0);
    }
    return *found;
}

// Reaches the user feature through the configuration store, so two things can be missing: the
// store, which throws inside service, and the feature itself, which throws here.
rest::UserFeature& userFeature(const WorkflowContext& context)
{
    auto* users = entityStore<rest::UserFeature>(&service<rest::ConfigDb>(context), rest::USER);
    if (!users)
        throw Exception(QStringLiteral("Cannot find the user feature"), 0);
    return *users;
}

QString productNameOf(const WorkflowContext& context)
{
    return context.m_variables.value(QStringLiteral("product_name")).toString();
}

// The session is open already: a failure here is logged and the login goes on.
void recordLastLogin(WorkflowContext& context, const QString& fullName)
{
    QString error;
    bool recorded = false;
    try {
        rest::UserFeature& users = userFeature(context);
        // Id 0 means that no user has this name. The update is then skipped, and the warning below
        // is logged with an empty error text.
        const quint64 userId = users.getUserIdByName(fullName);
        recorded = userId != 0
            && users.modifyLastseen(userId, requestSource(context), QDateTime::currentMSecsSinceEpoch(), error);
    } catch (const Exception& e) {
        error = e.message();
    }
    if (!recorded) {
        TESK_LOG(Log::WARNING, 0, logCategory(), QStringLiteral("Could not record the last login of a user"),
                 Log::createLogParameter(QStringLiteral("user"), fullName),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
}

// The id the option gives, else the cookie's, else the "apikey" header.
QString explicitElseRequestCredential(const WorkflowContext& context, const QVariant& option)
{
    // An absent option is an invalid variant, whose text is empty, so it falls through to the
    // cookie just as an empty id does. The order matters when a request carries both: the cookie
    // beats the header.
    QString credential = option.toString();
    if (credential.isEmpty())
        credential = getSessionIdFromCookie(context.m_variables);
    if (credential.isEmpty())
        credential = context.m_variables.value(API_KEY_VARIABLE).toString();
    return credential;
}

// Takes references only, so the value comes from the run and is not fixed in the workflow's
// definition.
void declareRequiredReference(BaseWorkflowBlock& block, const QString& name, BlockOption::Types type)
{
    block.addBlockOption(name, BlockOption::Required, BlockOption::Reference, type);
}

// The id is a credential, hence the Sensitive mark; it can be given by reference only.
void declareSessionIdOption(BaseWorkflowBlock& block)
{
    block.addBlockOption(SESSION_ID_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                         BlockOption::String);
}

} // namespace sessionblocks

// Both settings are needed: with SSL enabled but no certificate named, the answer is false, and
// the cookie logic treats the server as plain HTTP.
bool servesHttps(rest::ConfigDb& store)
{
    const QVariantMap ssl = store.getConfiguration(rest::SSL_CONFIG_PATH);
    return ssl.value(rest::SSL_ENABLED_KEY).toBool() && !ssl.value(rest::SSL_CERT_KEY).toString().isEmpty();
}

// Four 32-bit numbers make 16 bytes, written as 32 hex digits, which need no escaping in a cookie.
// The system generator is used because these ids act as credentials and must not be predictable
// from earlier ones. Download ids are drawn here too.
QString newSessionId()
{
    std::array<quint32, 4> bits;
    QRandomGenerator::system()->fillRange(bits.data(), bits.size());
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bits.data()), int(bits.size() * sizeof(quint32))).toHex());
}

// For product "p", id "ab" and SameSite "None", plain HTTP gives "session_id_p=ab; path=/;
// HttpOnly; SameSite=Lax", and HTTPS gives the same with "SameSite=None; Secure". An empty
// sameSite also becomes Lax. HttpOnly keeps scripts in the page from reading the id.
QString sessionCookie(const QString& productName, const QString& sessionId, const QString& sameSite, bool https)
{
    using namespace sessionblocks;
    // Browsers refuse SameSite None on a cookie that is not Secure.
    const QString effective = sameSite.isEmpty() || (sameSite == SAMESITE_NONE && !https) ? SAMESITE_LAX : sameSite;
    // All three texts go into one arg call, which fills the places in a single pass; chained calls
    // would replace a "%2" that came in with the product name.
    QString cookie = QStringLiteral("session_id_%1=%2; path=/; HttpOnly; SameSite=%3").arg(productName, sessionId,
                                                                                           effective);
    // Browsers send a Secure cookie over HTTPS only, so setting it for a plain HTTP server would
    // lose the session on the next request.
    if (https)
        cookie += QStringLiteral("; Secure");
    return cookie;
}

// Checks no password or token: the caller must have proven who fullName is. The variables are
// written only once the manager has opened the session, so a refused login leaves none of them
// behind.
QString openLoginSession(WorkflowContext& context, const QString& fullName, const QString& output,
                         const QString& headersKey)
{
    using namespace sessionblocks;
    rest::UserManager& manager = service<rest::UserManager>(context);
    rest::ConfigDb& store = service<rest::ConfigDb>(context);
    const QString source = requestSource(context);

    QString sessionId;
    QString token;
    QString error;
    // Two random 128-bit ids colliding twice would take a broken generator.
    for (int attempt = 0; attempt < 2; ++attempt) {
        sessionId = newSessionId();
        // Cleared for each attempt, so that the second one is not judged by the collision text of
        // the first.
        error.clear();
        manager.addSession(fullName, sessionId, source, token, error);
        // Only a collision is worth a new id; success and every other error leave the loop. After
        // a second collision the error is still set, and the check below throws.
        if (error != rest::SESSION_ID_IN_USE)
            break;
    }
    if (error == rest::SESSION_UNKNOWN_USER)
        throw RestException(401, INVALID_LOGIN);
    // An empty token counts as a failure even without an error text, since the client would have
    // no CSRF token to send back.
    if (!error.isEmpty() || token.isEmpty())
        throw Exception(QStringLiteral("Could not open a session for user \"%1\": %2").arg(fullName, error), 0);

    context.insert(output, QVariantMap{{rest::CSRF_TOKEN_KEY, QVariant(token)}});
    // The id gets a variable of its own, outside the map, so a reply that sends the map does not
    // show the id to scripts. With output "login" the two variables are "login" and "login.id".
    context.insert(output + QStringLiteral(".id"), sessionId);
    const QVariantMap cookieSettings = store.getConfiguration(rest::SESSION_COOKIE_CONFIG_PATH);
    const QString sameSite = cookieSettings.value(rest::SESSION_COOKIE_SAMESITE_KEY).toString();
    // The setting alone can also make the cookie Secure, which suits a server that speaks plain
    // HTTP behind a proxy that ends TLS.
    const bool secure = servesHttps(store) || cookieSettings.value(rest::SESSION_COOKIE_SECURE_KEY).toBool();
    const QString cookie = sessionCookie(productNameOf(context), sessionId, sameSite, secure);
    // The cookie is stored as text because the response blocks send only the text entries of a
    // header map.
    context.insert(headersKey, QVariantMap{{QStringLiteral("Set-Cookie"), cookie}});
    recordLastLogin(context, fullName);
    return sessionId;
}

ValidateSessionBlock::ValidateSessionBlock(WorkflowContext& context)
    : BaseValidateRequestBlock(context)
{
    using namespace sessionblocks;
    declareVariableName(*this, OUTPUT_OPTION, BlockOption::Optional);
    declareSessionIdOption(*this);
    addBlockOption(SKIP_CSRF_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
    addBlockOption(RIGHT_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::ConvertibleToString);
    addBlockOption(ACCESS_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
}

bool ValidateSessionBlock::run()
{
    using namespace sessionblocks;
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QString explicitId = getBlockOptionValue(SESSION_ID_OPTION).toString();
    // An absent option reads as false, so the CSRF check is on unless the definition turns it off.
    const bool checkCsrf = !getBlockOptionValue(SKIP_CSRF_OPTION).toBool();
    QString credential;
    const rest::User user = getUser(credential, explicitId, checkCsrf);
    // Comes before the rights check, so a request without a user gets 401 and a known user lacking
    // the right gets 403.
    if (user.id() == 0)
        throw RestException(401, AUTHENTICATION_REQUIRED);

    const QVariant right = getBlockOptionValue(RIGHT_OPTION);
    // When no right is asked for, being logged in is enough.
    if (right.isValid()) {
        QString access = getBlockOptionValue(ACCESS_OPTION).toString();
        // A right without an access mode asks for reading: "right" set to "reports" alone checks
        // "reports" with "read".
        if (access.isEmpty())
            access = QStringLiteral("read");
        if (!rest::allRightsSatisified({{right.toString(), {access}}}, user.rights))
            throw RestException(403, PERMISSION_DENIED);
    }
    // Written last, so a refused request leaves no user variable for later blocks to rely on.
    insertUser(m_context, output.isEmpty() ? DEFAULT_USER_OUTPUT : output, user);
    return true;
}

ValidateLoginBlock::ValidateLoginBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace sessionblocks;
    addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
    declareVariableName(*this);
}

bool ValidateLoginBlock::run()
{
    using namespace sessionblocks;
    const QVariantMap input = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    // Tests presence only: a missing key is a malformed request and gets 400, while an empty name
    // or password goes to the manager like any other.
    for (const QString& key : {USERNAME_KEY, PASSWORD_KEY}) {
        if (!input.contains(key))
            throw RestException(400, QStringLiteral("Missing key: %1").arg(key));
    }
    rest::UserManager& manager = service<rest::UserManager>(m_context);
    QString name = input.value(USERNAME_KEY).toString();
    // 0 stands for a password that does not expire; the expiry is then left out of both the map
    // and the separate variable.
    qint64 expiry = 0;
    // The manager logs why; the caller learns nothing about which part was wrong.
    if (!manager.validateUser(name, input.value(PASSWORD_KEY).toString(), requestSource(m_context), &expiry))
        throw RestException(401, INVALID_LOGIN);

    QVariantMap result{{rest::entitykey::NAME, name}};
    // The name is stored twice, in the map and as a variable of its own: output "login" gives
    // "login" and "login.name". A block that needs just the text, such as SaveSessionIdBlock with
    // its "user" option, can refer to the second.
    m_context.insert(output + QStringLiteral(".name"), name);
    if (expiry != 0) {
        // A password that expires is a temporary one: the login's reply
        // tells the client to have it changed.
        result.insert(rest::entitykey::PASSWORD_EXPIRY_DATE, expiry);
        m_context.insert(output + QLatin1Char('.') + rest::entitykey::PASSWORD_EXPIRY_DATE, expiry);
    }
    // Has to follow the expiry step, which still adds to the map.
    m_context.insert(output, result);
    return true;
}

ValidateLoginRoleBlock::ValidateLoginRoleBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace sessionblocks;
    declareRequiredReference(*this, USER_OPTION, BlockOption::String);
}

// Decides whether a user already identified by name may log in, and writes no variable. An unknown
// name gets the general 403 text, while a refusal over roles passes on the text the feature gave.
bool ValidateLoginRoleBlock::run()
{
    using namespace sessionblocks;
    const QString name = getBlockOptionValue(USER_OPTION).toString();
    rest::UserFeature& users = userFeature(m_context);
    const rest::User user = users.getUserByName(name);
    if (user.id() == 0)
        throw RestException(403, PERMISSION_DENIED);
    QString error;
    if (!users.validateUserRoles(user, error))
        throw RestException(403, error);
    return true;
}

SaveSessionIdBlock::SaveSessionIdBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace sessionblocks;
    declareRequiredReference(*this, USER_OPTION, BlockOption::String);
    declareVariableName(*this);
    declareVariableName(*this, RESPONSE_HEADERS_OPTION);
}

// Expects an earlier block to have verified "user", since nothing here does. The returned id is
// dropped because openLoginSession has already stored it under the output name with ".id" added.
bool SaveSessionIdBlock::run()
{
    using namespace sessionblocks;
    openLoginSession(m_context, getBlockOptionValue(USER_OPTION).toString(),
                     getBlockOptionValue(OUTPUT_OPTION).toString(), getBlockOptionValue(RESPONSE_HEADERS_OPTION).toString());
    return true;
}

StoreSessionIdBlock::StoreSessionIdBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace sessionblocks;
    declareVariableName(*this);
}

// Copies the id out of the cookie without asking the manager whether the session still lives. No
// cookie gives the boolean false and not an empty text, so the output variable is set either way.
bool StoreSessionIdBlock::run()
{
    using namespace sessionblocks;
    const QString sessionId = getSessionIdFromCookie(m_context.m_variables);
    m_context.insert(getBlockOptionValue(OUTPUT_OPTION).toString(),
                     sessionId.isEmpty() ? QVariant(false) : QVariant(sessionId));
    return true;
}

RemoveSessionBlock::RemoveSessionBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace sessionblocks;
    declareSessionIdOption(*this);
    declareVariableName(*this, RESPONSE_HEADERS_OPTION);
}

// Succeeds whether or not there was a session to end, so logging out twice gives the client the
// same answer.
bool RemoveSessionBlock::run()
{
    using namespace sessionblocks;
    QString sessionId = getBlockOptionValue(SESSION_ID_OPTION).toString();
    const QString headersKey = getBlockOptionValue(RESPONSE_HEADERS_OPTION).toString();
    // Falls back to the cookie only; an API key is not considered here, unlike in
    // GetCurrentUserBlock.
    if (sessionId.isEmpty())
        sessionId = getSessionIdFromCookie(m_context.m_variables);
    if (!sessionId.isEmpty()) {
        QString error;
        // A session that has already ended needs no other answer.
        service<rest::UserManager>(m_context).removeSession(sessionId, error);
        // A session kept through changes of single sign-on is kept no longer.
        if (auto* sso = m_context.m_services ? m_context.m_services->get<rest::SsoManager>() : nullptr)
            sso->uncacheBackdoorSession(sessionId);
    }
    // Stands outside the condition, so the empty cookie is prepared even when no id was found.
    insertEmptyCookie(m_context.m_variables, headersKey);
    return true;
}

GetCurrentUserBlock::GetCurrentUserBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace sessionblocks;
    declareVariableName(*this);
    declareSessionIdOption(*this);
}

bool GetCurrentUserBlock::run()
{
    using namespace sessionblocks;
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QString credential = explicitElseRequestCredential(m_context, getBlockOptionValue(SESSION_ID_OPTION));
    // Created before the manager is asked, so that an outage during the lookup is noticed.
    const Extension::OutageWatch outage;
    // Without a credential the manager is not asked at all, and the request ends in the 401 below.
    const QVariantMap current = credential.isEmpty() ? QVariantMap()
                                                     : service<rest::UserManager>(m_context).getCurrentUserDataForRestApi(
                                                           credential, requestSource(m_context));
    // Must precede the 401: an empty answer during an outage does not prove the credential wrong,
    // and a 401 would tell the client to log in again.
    if (current.isEmpty() && !credential.isEmpty())
        outage.refuseIfHit();
    if (current.isEmpty())
        throw RestException(401, AUTHENTICATION_REQUIRED);
    m_context.insert(output, current);
    return true;
}

SaveDownloadIdBlock::SaveDownloadIdBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace sessionblocks;
    declareRequiredReference(*this, USER_ID_OPTION, BlockOption::Number | BlockOption::ConvertibleToString);
    declareVariableName(*this);
}

bool SaveDownloadIdBlock::run()
{
    using namespace sessionblocks;
    // The id may arrive as a number or as text, so "42" and 42 name the same user.
    const quint64 userId = getBlockOptionValue(USER_ID_OPTION).toULongLong();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QString downloadId = newSessionId();
    // A refusal by the manager becomes 409, and the new id is dropped without being written to the
    // output.
    if (!service<rest::UserManager>(m_context).addDownloadId(userId, downloadId, requestSource(m_context)))
        throw RestException(409, QStringLiteral("A download id is already pending"));
    m_context.insert(output, QVariantMap{{DOWNLOAD_ID_KEY, downloadId}});
    return true;
}

ValidateDownloadIdBlock::ValidateDownloadIdBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace sessionblocks;
    addBlockOption(DOWNLOAD_ID_OPTION, BlockOption::Required,
                   BlockOption::Literal | BlockOption::Reference | BlockOption::Sensitive, BlockOption::String);
    declareVariableName(*this, OUTPUT_OPTION, BlockOption::Optional);
}

// Lets a download id take the place of a session: the user found is stored just as
// ValidateSessionBlock does it, under "user" by default, so later blocks can read it the same way.
bool ValidateDownloadIdBlock::run()
{
    using namespace sessionblocks;
    const QString downloadId = getBlockOptionValue(DOWNLOAD_ID_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    // An empty id is not looked up; the default user, whose id is expected to be 0, leads to the
    // same 401 as an unknown id.
    const rest::User user = downloadId.isEmpty() ? rest::User()
                                                 : service<rest::UserManager>(m_context).getUserForDownload(
                                                       downloadId, requestSource(m_context));
    if (user.id() == 0)
        throw RestException(401, AUTHENTICATION_REQUIRED);
    insertUser(m_context, output.isEmpty() ? DEFAULT_USER_OUTPUT : output, user);
    return true;
}

ValidateLoginByTokenBlock::ValidateLoginByTokenBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace sessionblocks;
    addBlockOption(USER_ID_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Number | BlockOption::ConvertibleToString);
    addBlockOption(TOKEN_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    declareVariableName(*this);
}

bool ValidateLoginByTokenBlock::run()
{
    using namespace sessionblocks;
    const quint64 userId = getBlockOptionValue(USER_ID_OPTION).toULongLong();
    const QString token = getBlockOptionValue(TOKEN_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    // Filled in by the manager when the token is accepted; the caller supplies only the user's id.
    QString name;
    // The manager compares the token's digest with the stored one, so the
    // token goes in as its link presented it.
    if (token.isEmpty() || !service<rest::UserManager>(m_context).validateUserByLoginToken(userId, token, name))
        throw RestException(401, AUTHENTICATION_REQUIRED);
    m_context.insert(output, QVariantMap{{rest::entitykey::NAME, name}});
    // Matches the variables ValidateLoginBlock writes, so the step that opens the session can
    // follow either kind of login.
    m_context.insert(output + QStringLiteral(".name"), name);
    return true;
}

CheckIgnoredSessionBlock::CheckIgnoredSessionBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace sessionblocks;
    declareVariableName(*this, OUTPUT_OPTION, BlockOption::Optional);
    declareVariableName(*this, RESPONSE_HEADERS_OPTION, BlockOption::Optional);
}

// Finds out whether the request carries a cookie whose session is gone. A stale session is a
// result and not an error, so the block returns true and does not answer 401.
bool CheckIgnoredSessionBlock::run()
{
    using namespace sessionblocks;
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QString headersKey = getBlockOptionValue(RESPONSE_HEADERS_OPTION).toString();
    const QString sessionId = getSessionIdFromCookie(m_context.m_variables);
    // Stays false when the request has no session cookie, as there is then nothing to clear.
    bool stale = false;
    if (!sessionId.isEmpty()) {
        const Extension::OutageWatch outage;
        stale = service<rest::UserManager>(m_context).getUserForSession(sessionId, requestSource(m_context)).id() == 0;
        // A session the stores could not be asked about may well live on.
        stale = stale && !outage.hit();
    }
    if (!output.isEmpty())
        m_context.insert(output, stale);
    // A live session, or one that could not be looked up, keeps its cookie; clearing it would log
    // the user out.
    if (stale && !headersKey.isEmpty())
        insertEmptyCookie(m_context.m_variables, headersKey);
    return true;
}

} // namespace tesk::workflow
