/*
 * Checks the texts LDAPCommInstance derives from its settings, namely the server URI and the
 * search filter for an account, along with the escaping of values put into a filter. Rows of input
 * and expected text feed three parameterised tests, and the helpers fill in what a row leaves out.
 * No LDAP server is started here, as the results are compared as plain text.
 */
#include "rest/entitytestsupport.h"
#include "rest/ldapschema.h"
#include "users/ldapcomminstance.h"

#include <gtest/gtest.h>

using namespace tesk::rest;

namespace {

LdapServer server(LdapEncryptionType encryption, int port)
{
    LdapServer entry;
    entry.host = QStringLiteral("dc1.corp.test");
    entry.port = port;
    entry.encryption = encryption;
    return entry;
}

// The filter tests hand over their schema part in the call, so the Active Directory schema given
// here does not decide their result, even for the Ldap type.
LDAPCommInstance instanceOf(UserDirectoryType type, LdapEncryptionType encryption = LdapEncryptionType::None,
                            int port = 389)
{
    return LDAPCommInstance(type, server(encryption, port), QString(), QString(), getDefaultADSchema(), nullptr);
}

struct UriCase
{
    const char* name;
    LdapEncryptionType encryption;
    int port;
    const char* uri;
};

class LdapUriTest : public testing::TestWithParam<UriCase>
{
};

TEST_P(LdapUriTest, SchemeFollowsTheEncryption)
{
    EXPECT_EQ(instanceOf(UserDirectoryType::Ldap, GetParam().encryption, GetParam().port).getFullyQualifiedLdapUri(),
              QLatin1String(GetParam().uri));
}

INSTANTIATE_TEST_SUITE_P(
    Encryptions, LdapUriTest,
    testing::Values(UriCase{"Ssl", LdapEncryptionType::Ssl, 636, "ldaps://dc1.corp.test:636"},
                    UriCase{"StartTls", LdapEncryptionType::StartTls, 389, "ldap://dc1.corp.test:389"},
                    UriCase{"None", LdapEncryptionType::None, 3389, "ldap://dc1.corp.test:3389"},
                    UriCase{"Unknown", LdapEncryptionType(0), 389, "dc1.corp.test:389"}),
    testsupport::rowName<UriCase>);

// Fills the three lists that shape the filter and leaves the rest of the part at its defaults.
LdapFullSchema::LdapSchemaPart part(const QStringList& categories, const QStringList& classes,
                                    const QStringList& accounts)
{
    LdapFullSchema::LdapSchemaPart result;
    result.objectCategories = categories;
    result.objectClasses = classes;
    result.accountAttributes = accounts;
    return result;
}

struct FilterCase
{
    const char* name;
    UserDirectoryType type;
    LdapFullSchema::LdapSchemaPart part;
    const char* account;
    const char* filter;
};

class LdapFilterTest : public testing::TestWithParam<FilterCase>
{
};

// The filter is an outer AND of its conditions. Several values of one kind are joined by an OR,
// while a single one stands alone: uid and cn give (|(uid=jdoe)(cn=jdoe)). With no object class
// that condition is dropped and the AND keeps its one member.
TEST_P(LdapFilterTest, BuildsTheAccountFilter)
{
    const FilterCase& row = GetParam();
    EXPECT_EQ(instanceOf(row.type).buildFindAccountSearchCriteria(QString::fromUtf8(row.account), row.part),
              QLatin1String(row.filter));
}

INSTANTIATE_TEST_SUITE_P(
    Schemas, LdapFilterTest,
    testing::Values(
        FilterCase{"ActiveDirectoryUser", UserDirectoryType::ActiveDirectory, getDefaultADSchema().user, "jdoe",
                   "(&(objectCategory=person)(|(objectClass=user)(objectClass=person)"
                   "(objectClass=organizationalPerson))(samaccountname=jdoe))"},
        FilterCase{"ActiveDirectoryGroup", UserDirectoryType::ActiveDirectory, getDefaultADSchema().group, "staff",
                   "(&(objectCategory=group)(objectClass=group)(samaccountname=staff))"},
        // Categories are an Active Directory notion: an LDAP server would
        // find nothing with them.
        FilterCase{"LdapIgnoresCategories", UserDirectoryType::Ldap, getDefaultADSchema().user, "jdoe",
                   "(&(|(objectClass=user)(objectClass=person)(objectClass=organizationalPerson))"
                   "(samaccountname=jdoe))"},
        FilterCase{"LdapSeveralAccountAttributes", UserDirectoryType::Ldap,
                   part({QStringLiteral("group")}, {QStringLiteral("inetOrgPerson")},
                        {QStringLiteral("uid"), QStringLiteral("cn")}),
                   "jdoe", "(&(objectClass=inetOrgPerson)(|(uid=jdoe)(cn=jdoe)))"},
        FilterCase{"NoObjectClass", UserDirectoryType::Ldap, part({}, {}, {QStringLiteral("uid")}), "jdoe",
                   "(&(uid=jdoe))"},
        FilterCase{"PatternAccountIsLiteral", UserDirectoryType::Ldap,
                   part({}, {QStringLiteral("person")}, {QStringLiteral("uid")}), "*)(uid=*",
                   "(&(objectClass=person)(uid=\\2a\\29\\28uid=\\2a))"}),
    testsupport::rowName<FilterCase>);

struct EscapeCase
{
    const char* name;
    QString value;
    const char* escaped;
};

class LdapEscapeTest : public testing::TestWithParam<EscapeCase>
{
};

// Filter specials become a backslash and two hex digits. The backslash itself has to be escaped
// too, but just once: a* must give a\2a, and escaping that result again would give a\5c2a. The
// last row shows that letters beyond ASCII, the apostrophe and the hyphen stay as they are.
TEST_P(LdapEscapeTest, EscapesFilterSpecials)
{
    EXPECT_EQ(escapeLdapFilterValue(GetParam().value), QString::fromUtf8(GetParam().escaped));
}

INSTANTIATE_TEST_SUITE_P(
    Values, LdapEscapeTest,
    testing::Values(EscapeCase{"Asterisk", QStringLiteral("a*"), "a\\2a"},
                    EscapeCase{"Parentheses", QStringLiteral("(x)"), "\\28x\\29"},
                    EscapeCase{"Backslash", QStringLiteral("corp\\jdoe"), "corp\\5cjdoe"},
                    EscapeCase{"Nul", QString(QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b")), "a\\00b"},
                    EscapeCase{"PlainAndNonAscii", QStringLiteral("Jörg O'Neil-Smith"), "Jörg O'Neil-Smith"}),
    testsupport::rowName<EscapeCase>);

} // namespace
