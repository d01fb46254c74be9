/*
 * Turns one directory server's settings into a bound LDAP connection, and the entry found there
 * into a User. connect() has to succeed first; the find methods then build a filter from a schema
 * part, run it under that part's base DN and copy the single match into the caller's User. Errors
 * of the connection layer go two ways: connect() logs them and throws one of three exception
 * types, while a failed search or disconnect is logged and goes no further. m_connection is the
 * shared state: null means disconnected, and a search then finds nothing.
 */
#include "users/ldapcomminstance.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/textutils.h"
#include "rest/entitykeys.h"
#include "rest/logcategory.h"
#include "users/ldapconnection.h"

#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <ldap.h>

namespace tesk::rest {

namespace {

// A search filter holds the name the client typed; a log line shows this
// much of it, escaped.
constexpr qsizetype LOGGED_FILTER_LENGTH = 255;

// One text for every TLS failure, whatever its cause; the server's or libldap's own text is in the
// log line that connect() writes.
const QString TLS_FAILURE_TEXT =
    QStringLiteral("TLS: certificate missing or hostname does not match CN in peer certificate");

const QHash<LdapEncryptionType, QString>& encToSchemeMap()
{
    static const QHash<LdapEncryptionType, QString> schemes{
        {LdapEncryptionType::None, QStringLiteral("ldap://")},
        {LdapEncryptionType::Ssl, QStringLiteral("ldaps://")},
        {LdapEncryptionType::StartTls, QStringLiteral("ldap://")},
    };
    return schemes;
}

// One test alone, the OR of two or more, empty for none.
QString anyOfTests(const QStringList& tests)
{
    // "(a=1)" alone comes back as it is, while "(a=1)" and "(b=2)" become "(|(a=1)(b=2))". The
    // empty string for no tests drops the group from the AND around it.
    if (tests.size() < 2)
        return tests.value(0);
    return QLatin1String("(|") % tests.join(QString()) % QLatin1Char(')');
}

// Inserts the value as given, so text typed by a client must go through escapeLdapFilterValue()
// first.
QString equalityTest(const QString& attribute, const QString& value)
{
    return QLatin1Char('(') % attribute % QLatin1Char('=') % value % QLatin1Char(')');
}

// The first value of the first attribute that has one.
QString firstAttributeValue(const ldap::Entry& entry, const QStringList& attributes)
{
    for (const QString& attribute : attributes) {
        const QStringList values = entry.values(attribute);
        if (!values.isEmpty())
            return values.first();
    }
    return {};
}

} // namespace

LdapGeneralException::LdapGeneralException(const QString& message)
    : Exception(message, 0)
{
}

LdapGeneralException::~LdapGeneralException() = default;

LdapInvalidCredentialsException::LdapInvalidCredentialsException(const QString& message)
    : LdapGeneralException(message)
{
}

LdapInvalidCredentialsException::~LdapInvalidCredentialsException() = default;

LdapSecurityException::LdapSecurityException(const QString& message)
    : LdapGeneralException(message)
{
}

LdapSecurityException::~LdapSecurityException() = default;

// "a*b" becomes "a\2ab", as "*" is 0x2a, and NUL becomes "\00", which is why the number is padded
// to two digits. The backslash is handled in the same pass as the rest, so the backslashes added
// here are not escaped again.
QString escapeLdapFilterValue(const QString& value)
{
    QString escaped;
    escaped.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
        case u'*':
        case u'(':
        case u')':
        case u'\\':
        case u'\0':
            escaped += QStringLiteral("\\%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

LDAPCommInstance::LDAPCommInstance(UserDirectoryType directoryType, const LdapServer& server, const QString& bindDn,
                                   const QString& bindPassword, const LdapFullSchema& schema,
                                   const QString* caCertificatePath)
    : m_directoryType(directoryType)
    , m_host(server.host)
    , m_port(server.port)
    , m_encryption(server.encryption)
    , m_bindDn(bindDn)
    , m_bindPassword(bindPassword)
    , m_userPart(schema.user)
    , m_groupPart(schema.group)
    , m_caCertificatePath(caCertificatePath)
{
}

LDAPCommInstance::~LDAPCommInstance()
{
    disconnect();
}

QString LDAPCommInstance::getFullyQualifiedLdapUri() const
{
    return QStringLiteral("%1%2:%3").arg(encToSchemeMap().value(m_encryption), m_host, QString::number(m_port));
}

void LDAPCommInstance::connect()
{
    disconnect();
    try {
        m_connection = std::make_unique<ldap::Connection>(getFullyQualifiedLdapUri());
        QString caFile;
        // QFileInfo gives size 0 for an absent file, so one test covers absent and empty. The file
        // is looked at on each connect(), not when the instance is made.
        if (m_caCertificatePath && !m_caCertificatePath->isEmpty() && QFileInfo(*m_caCertificatePath).size() > 0)
            caFile = *m_caCertificatePath;
        m_connection->setTlsOptions(caFile);
        m_connection->open();
        if (m_encryption == LdapEncryptionType::StartTls)
            m_connection->startTls();
        m_connection->simpleBind(m_bindDn, m_bindPassword);
    } catch (const ldap::Error& error) {
        TESK_LOG(Log::INFO, 1878, logCategory(), QStringLiteral("Failed to connect to remote server"),
                 Log::createLogParameter(QStringLiteral("server"), m_host),
                 Log::createLogParameter(QStringLiteral("port"), m_port),
                 Log::createLogParameter(QStringLiteral("encryption"), ldapEncryptionTypeToString(m_encryption)),
                 Log::createLogParameter(QStringLiteral("errorCode"), error.resultCode()),
                 Log::createLogParameter(QStringLiteral("errorString"), error.diagnostic()));
        // LDAP_CONNECT_ERROR is itself negative, so it must be tested before the check for codes
        // below 0, which are libldap's own client-side errors; after it, this case would be
        // reported as "Server unreachable". Codes above 0, such as 49 for invalid credentials, are
        // LDAP result codes.
        if (error.tls() || error.resultCode() == LDAP_CONNECT_ERROR)
            throw LdapSecurityException(TLS_FAILURE_TEXT);
        if (error.resultCode() == LDAP_INVALID_CREDENTIALS)
            throw LdapInvalidCredentialsException(QStringLiteral("Invalid credentials"));
        if (error.resultCode() < 0)
            throw LdapGeneralException(QStringLiteral("Server unreachable"));
        throw LdapGeneralException(error.diagnostic());
    }
}

// The destructor calls this, so an ldap::Error from the unbind is caught here: an exception
// leaving a destructor would end the program. A second call finds no connection and does nothing.
void LDAPCommInstance::disconnect()
{
    if (!m_connection)
        return;
    try {
        m_connection->unbind();
    } catch (const ldap::Error& error) {
        TESK_LOG(Log::INFO, 1879, logCategory(),
                 QStringLiteral("An error has been encountered when disconneting from server"),
                 Log::createLogParameter(QStringLiteral("server"), m_host),
                 Log::createLogParameter(QStringLiteral("port"), m_port),
                 Log::createLogParameter(QStringLiteral("errorCode"), error.resultCode()),
                 Log::createLogParameter(QStringLiteral("errorString"), error.diagnostic()));
    }
    // Reached after a failed unbind too, so the instance counts as disconnected either way.
    m_connection.reset();
}

// For a plain LDAP directory with class "person", account attributes "uid" and "cn" and the
// account "a*b", the result is "(&(objectClass=person)(|(uid=a\2ab)(cn=a\2ab)))". Object
// categories are left out there because they are an Active Directory attribute.
QString LDAPCommInstance::buildFindAccountSearchCriteria(const QString& accountName,
                                                         const LdapFullSchema::LdapSchemaPart& part) const
{
    QStringList categories;
    if (m_directoryType == UserDirectoryType::ActiveDirectory) {
        for (const QString& category : part.objectCategories)
            categories.append(equalityTest(QStringLiteral("objectCategory"), category));
    }
    QStringList classes;
    for (const QString& objectClass : part.objectClasses)
        classes.append(equalityTest(QStringLiteral("objectClass"), objectClass));
    const QString account = escapeLdapFilterValue(accountName);
    QStringList accounts;
    for (const QString& attribute : part.accountAttributes)
        accounts.append(equalityTest(attribute, account));
    return QLatin1String("(&") % anyOfTests(categories) % anyOfTests(classes) % anyOfTests(accounts) % QLatin1Char(')');
}

std::optional<ldap::Entry> LDAPCommInstance::findLdapEntry(const QString& filter, const QString& baseDn)
{
    if (!m_connection)
        return std::nullopt;
    std::vector<ldap::Entry> entries;
    try {
        entries = m_connection->search(baseDn, filter);
    } catch (const ldap::Error&) {
        TESK_LOG(Log::DEBUG, 1989, logCategory(), QStringLiteral("Find remote LDAP entry has failed"),
                 Log::createLogParameter(QStringLiteral("error"), QStringLiteral("General communication error")));
        entries.clear();
    }
    // Only a unique match counts, because taking the first of several could pick the wrong
    // account. Several matches write two log lines, 1988 and then 1990; a failed search writes
    // 1989 and then 1990.
    if (entries.size() == 1)
        return std::move(entries.front());
    if (entries.size() > 1) {
        // The misspelling is the text log searches have always matched.
        TESK_LOG(Log::DEBUG, 1988, logCategory(), QStringLiteral("Find remote LDAP entry has failed"),
                 Log::createLogParameter(QStringLiteral("error"), QStringLiteral("Multpile results returned")));
    }
    TESK_LOG(Log::DEBUG, 1990, logCategory(), QStringLiteral("Remote account not found"),
             Log::createLogParameter(QStringLiteral("server"), m_host),
             Log::createLogParameter(QStringLiteral("port"), m_port),
             Log::createLogParameter(QStringLiteral("searchDn"), baseDn),
             Log::createLogParameter(QStringLiteral("searchCriteria"), clientTextForLog(filter, LOGGED_FILTER_LENGTH)));
    return std::nullopt;
}

bool LDAPCommInstance::getUserFromLdapEntry(const ldap::Entry& entry, const LdapFullSchema::LdapSchemaPart& part,
                                            User& user) const
{
    user.name = firstAttributeValue(entry, part.accountAttributes);
    const QString displayName = firstAttributeValue(entry, part.displayNameAttributes);
    user.displayName = displayName.isEmpty() ? user.name : displayName;
    const QString dn = firstAttributeValue(entry, part.dnAttributes);
    // The schema's DN attributes take precedence; the DN that came with the entry itself is used
    // when none of them has a value.
    user.settings.insert(entitykey::DN, dn.isEmpty() ? entry.dn : dn);
    const QString email = firstAttributeValue(entry, part.emailAttributes);
    if (!email.isEmpty())
        user.settings.insert(entitykey::EMAIL, email);
    // Each list is stored under the attribute's name as the schema spells it. An attribute without
    // values adds no key, so readers must expect it to be absent.
    for (const QStringList* attributes : {&part.memberOfAttributes, &part.memberAttributes, &part.relationAttributes}) {
        for (const QString& attribute : *attributes) {
            const QStringList values = entry.values(attribute);
            if (!values.isEmpty())
                user.settings.insert(attribute, values);
        }
    }
    return !user.name.isEmpty() && !user.settings.value(entitykey::DN).toString().isEmpty();
}

// Without an entry the user is left untouched. With an entry that lacks an account name the result
// is false as well, but the user has been partly filled by then, so callers must go by the result.
bool LDAPCommInstance::findAccount(const QString& accountName, const LdapFullSchema::LdapSchemaPart& part, User& user)
{
    const std::optional<ldap::Entry> entry =
        findLdapEntry(buildFindAccountSearchCriteria(accountName, part), part.baseDn);
    return entry && getUserFromLdapEntry(*entry, part, user);
}

bool LDAPCommInstance::findUserAccount(const QString& accountName, User& user)
{
    const bool found = findAccount(accountName, m_userPart, user);
    if (found)
        user.settings.insert(entitykey::GROUP, false);
    return found;
}

bool LDAPCommInstance::findGroupAccount(const QString& accountName, User& user)
{
    const bool found = findAccount(accountName, m_groupPart, user);
    if (found)
        user.settings.insert(entitykey::GROUP, true);
    return found;
}

} // namespace tesk::rest
