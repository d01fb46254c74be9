/*
 * Feeds JSON directory bodies to the local, LDAP and Active Directory validators and checks both
 * the code they return and the lines they log. Two tables of rows drive two parameterized tests. A
 * row is first turned into a full body, which for a new directory means laying it over a valid
 * one, and is then passed to the validator of its kind. The first test compares the returned code;
 * the second captures the log during validation and compares the reduced lines in order. Both go
 * through the same body and dispatch helpers, so a change to a valid base body reaches many rows
 * at once.
 */
#include "rest/userdirectoryvalidator.h"

#include "common/foundation/logtestsupport.h"
#include "rest/entitytestsupport.h"

#include <QtCore/QRegularExpression>

#include <string>
#include <vector>

namespace userdirectoryvalidator_test {

using testsupport::jsonMap;

namespace {

// Selects two things that must agree: the valid base body a row is merged into and the validator
// class that checks the result.
enum class Kind { Local, Ldap, Ad };
// Selects the validator method, and also whether the row's body is merged at all: New is completed
// from a valid body, Modification is passed on as written.
enum class Check { New, Modification };

// The const char* members point at string literals, which outlive every copy GoogleTest makes of a
// row. The body is a std::string because many rows assemble it at run time with the helpers below,
// and a pointer into such a temporary would dangle.
struct BodyRow
{
    const char* name;
    Kind kind;
    Check check;
    // Merged over the kind's valid body for a new directory; the whole body
    // of a modification.
    std::string body;
    // Removed from the new body after merging.
    const char* without;
    // Compared whole with what validate returns, so a row pins one exact code and not just a
    // refusal.
    const char* expected;
};

// Serves as the base for both Ad and Ldap rows, so an edit here changes both. It holds no schema,
// because an Active Directory body that carries one is expected to give INTERNAL.
const char* const AD_BODY = R"({"name": "corp", "type": "Active Directory",
    "servers": [{"host": "dc1.corp", "port": 389, "encryption": "None"}],
    "bind": {"user": "cn=admin", "password": "secret"}, "user_base_dn": "ou=people", "group_base_dn": "ou=groups"})";

QVariantMap validNewBody(Kind kind)
{
    switch (kind) {
    case Kind::Local:
        return jsonMap(R"({"name": "local", "type": "Local", "lockout_timeout": 5, "lockout_attempts": 3})");
    case Kind::Ldap: {
        QVariantMap body = jsonMap(AD_BODY);
        // Inserting a map replaces the values of keys already present and adds the rest, so type
        // changes from "Active Directory" to "LDAP" and schema is added. Each attribute list holds
        // exactly one entry, since a list of two is expected to give SIZE and would spoil every
        // LDAP row built on this body.
        body.insert(jsonMap(R"({"type": "LDAP", "schema": {
            "user": {"object_classes": ["inetOrgPerson"], "account_attributes": ["uid"],
                     "display_name_attributes": ["cn"]},
            "group": {"object_classes": ["groupOfNames"], "account_attributes": ["cn"],
                      "display_name_attributes": ["cn"]}}})"));
        return body;
    }
    case Kind::Ad:
        return jsonMap(AD_BODY);
    }
    // Needed because an enum variable can hold a value outside its enumerators. Leaving out a
    // default label lets compilers warn when a new Kind is not handled above.
    return {};
}

// Keeps a row down to the one field it is about: for a new directory the other fields come from a
// valid body, so the expected code can only stem from the row's own change.
QVariantMap bodyOf(const BodyRow& row)
{
    const QVariantMap body = jsonMap(row.body.c_str());
    // A modification must stay partial. If {"enabled": false} were merged into a full body, the
    // handling of absent fields would no longer be exercised. The row's key to remove has no
    // effect on this path.
    if (row.check == Check::Modification)
        return body;
    QVariantMap merged = validNewBody(row.kind);
    // The merge works on top-level keys only and does not reach into nested objects. A row with
    // {"bind": {"anonymous": true}} therefore replaces the whole bind object, and the base's user
    // and password are gone, which is what lets that row pass instead of giving INTERNAL.
    merged.insert(body);
    // Removal has to follow the merge, otherwise the row's body could bring the key back.
    // QMap::remove does nothing for a key the map lacks, so rows that drop no field need no branch
    // of their own.
    merged.remove(QString::fromLatin1(row.without));
    return merged;
}

QString validate(Kind kind, Check check, const QVariantMap& body)
{
    // A generic lambda is used because the three validators are separate types; it is instantiated
    // once for each. Taking a const reference lets it accept the temporaries created below, which
    // live until the call has returned.
    const auto run = [check, &body](const auto& validator) {
        return check == Check::New ? validator.validateNew(body) : validator.validateModification(body);
    };
    switch (kind) {
    case Kind::Local:
        return run(tesk::rest::LocalUserDirectoryValidator());
    case Kind::Ldap:
        return run(tesk::rest::LdapUserDirectoryValidator());
    case Kind::Ad:
        return run(tesk::rest::AdUserDirectoryValidator());
    }
    // Reached only for a value outside the enumerators. The text equals none of the codes in the
    // table, so such a row would fail visibly.
    return QStringLiteral("unknown kind");
}

// A schema whose user part is the text given.
std::string schemaWithUser(const std::string& part)
{
    // The part is pasted in as raw JSON, so a text value must bring its own quotes, as
    // R"("inetOrgPerson")" does. The group part is complete, which leaves the user part as the
    // only possible cause of a refusal. Used in a new body, the result replaces the whole schema
    // of the base.
    return R"({"schema": {"user": )" + part
           + R"(, "group": {"object_classes": ["g"], "account_attributes": ["cn"], "display_name_attributes": ["cn"]}}})";
}

// A schema whose group part is the text given.
std::string schemaWithGroup(const std::string& part)
{
    // The mirror case: the user part is complete, so a refusal must come from the group part.
    // Passing "{}" gives a group without any of its lists.
    return R"({"schema": {"user": {"object_classes": ["u"], "account_attributes": ["uid"],
        "display_name_attributes": ["cn"]}, "group": )"
           + part + "}}";
}

// A user part with the object classes given.
std::string userPart(const std::string& objectClasses)
{
    // The argument is raw JSON and need not be a list: ["a", "b"] tests the size, [] the empty
    // list, and a quoted "a" a value of the wrong type.
    return R"({"object_classes": )" + objectClasses
           + R"(, "account_attributes": ["uid"], "display_name_attributes": ["cn"]})";
}

// A server list of the entries given.
std::string servers(const std::string& entries)
{
    // Entries are raw JSON separated by commas, so one call can hold several servers. The row
    // SecondServerFails passes a good entry followed by one with port "abc", which shows that
    // checking goes on past the first entry.
    return R"({"servers": [)" + entries + "]}";
}

// The FirstWrongFieldWins rows each break two fields whose codes differ, which is what makes the
// order visible. With name "a/b" and an empty servers array, name alone gives INVALID and servers
// alone gives EMPTY; expecting INVALID proves that name is checked first. A new row of this sort
// needs two different codes too, or it would pass in either order.
std::vector<BodyRow> bodyRows()
{
    // Some neighbouring rows differ on purpose. Ports 0 and 70000 are accepted while "abc" is
    // INVALID FORMAT, so the port is held to being a number, not to a range. An extra key gives
    // INTERNAL in a server entry or a schema but is accepted in a bind object. A server without a
    // port is MISSING in a new body and accepted in a modification, whereas a port of "abc" is
    // refused in both.
    return {
    {"LocalValid", Kind::Local, Check::New, "{}", "", ""},
    {"LocalWithoutLockoutAttempts", Kind::Local, Check::New, "{}", "lockout_attempts", "MISSING"},
    {"LocalWithoutLockoutTimeout", Kind::Local, Check::New, "{}", "lockout_timeout", "MISSING"},
    {"LocalLockoutTimeoutText", Kind::Local, Check::New, R"({"lockout_timeout": "ten"})", "", "INVALID FORMAT"},
    {"LocalLockoutAttemptsZero", Kind::Local, Check::New, R"({"lockout_attempts": 0})", "", ""},
    {"LocalTypeLdap", Kind::Local, Check::New, R"({"type": "LDAP"})", "", "INVALID"},
    {"LocalTypeLowerCase", Kind::Local, Check::New, R"({"type": "local"})", "", "INVALID"},
    {"LocalTypeWithBlank", Kind::Local, Check::New, R"({"type": "Local "})", "", "INVALID"},
    {"LocalTypeNumber", Kind::Local, Check::New, R"({"type": 1})", "", "INVALID"},
    {"LocalTypeEmpty", Kind::Local, Check::New, R"({"type": ""})", "", "EMPTY"},
    {"LocalWithoutType", Kind::Local, Check::New, "{}", "type", "MISSING"},
    {"LocalCarryingServers", Kind::Local, Check::New, R"({"servers": []})", "", "INTERNAL"},
    {"LocalChangeOfLockoutText", Kind::Local, Check::Modification, R"({"lockout_attempts": "x"})", "",
        "INVALID FORMAT"},
    {"LocalChangeOfTypeToLdap", Kind::Local, Check::Modification, R"({"type": "LDAP"})", "", "INVALID"},

    {"LdapValid", Kind::Ldap, Check::New, "{}", "", ""},
    {"LdapWithoutSchema", Kind::Ldap, Check::New, "{}", "schema", "MISSING"},
    {"LdapTypeLowerCase", Kind::Ldap, Check::New, R"({"type": "ldap"})", "", "INVALID"},
    {"LdapTypeActiveDirectory", Kind::Ldap, Check::New, R"({"type": "Active Directory"})", "", "INVALID"},
    {"LdapCarryingLockoutTimeout", Kind::Ldap, Check::New, R"({"lockout_timeout": 5})", "", "INTERNAL"},
    {"NameWithSlash", Kind::Ldap, Check::New, R"({"name": "corp/eu"})", "", "INVALID"},
    {"NameWithColon", Kind::Ldap, Check::New, R"({"name": "corp:eu"})", "", "INVALID"},
    {"NameEmpty", Kind::Ldap, Check::New, R"({"name": ""})", "", "EMPTY"},
    {"EnabledUpperCaseTrue", Kind::Ldap, Check::New, R"({"enabled": "TRUE"})", "", ""},
    {"EnabledJsonFalse", Kind::Ldap, Check::New, R"({"enabled": false})", "", ""},
    {"EnabledYes", Kind::Ldap, Check::New, R"({"enabled": "yes"})", "", "INVALID FORMAT"},
    {"ServersEmptyArray", Kind::Ldap, Check::New, R"({"servers": []})", "", "EMPTY"},
    {"ServersText", Kind::Ldap, Check::New, R"({"servers": "dc1.corp"})", "", "INVALID"},
    {"ServersObject", Kind::Ldap, Check::New, R"({"servers": {"host": "dc1.corp"}})", "", "INVALID"},
    {"ServerNotAnObject", Kind::Ldap, Check::New, servers(R"("dc1.corp")"), "", "MISSING"},
    {"ServerWithoutPort", Kind::Ldap, Check::New, servers(R"({"host": "dc1", "encryption": "SSL"})"), "", "MISSING"},
    {"ServerPortText", Kind::Ldap, Check::New, servers(R"({"host": "dc1", "port": "abc", "encryption": "SSL"})"), "",
        "INVALID FORMAT"},
    {"ServerPortZero", Kind::Ldap, Check::New, servers(R"({"host": "dc1", "port": 0, "encryption": "SSL"})"), "", ""},
    {"ServerPort70000", Kind::Ldap, Check::New, servers(R"({"host": "dc1", "port": 70000, "encryption": "SSL"})"),
        "", ""},
    {"ServerHostEmpty", Kind::Ldap, Check::New, servers(R"({"host": "", "port": 636, "encryption": "SSL"})"), "",
        "EMPTY"},
    {"ServerHostNumber", Kind::Ldap, Check::New, servers(R"({"host": 10, "port": 636, "encryption": "SSL"})"), "",
        "INVALID"},
    {"ServerHostNotAUrl", Kind::Ldap, Check::New,
        servers(R"({"host": "ldap://[::1", "port": 636, "encryption": "SSL"})"), "", "INVALID FORMAT"},
    {"ServerHostWithScheme", Kind::Ldap, Check::New,
        servers(R"({"host": "ldaps://dc1.corp", "port": 636, "encryption": "SSL"})"), "", ""},
    {"EncryptionStartTls", Kind::Ldap, Check::New,
        servers(R"({"host": "dc1", "port": 389, "encryption": "StartTLS"})"), "", ""},
    {"EncryptionLowerCase", Kind::Ldap, Check::New,
        servers(R"({"host": "dc1", "port": 389, "encryption": "starttls"})"), "", "INVALID"},
    {"EncryptionTls", Kind::Ldap, Check::New, servers(R"({"host": "dc1", "port": 389, "encryption": "TLS"})"), "",
        "INVALID"},
    {"EncryptionEmpty", Kind::Ldap, Check::New, servers(R"({"host": "dc1", "port": 389, "encryption": ""})"), "",
        "INVALID"},
    {"ServerWithExtraKey", Kind::Ldap, Check::New,
        servers(R"({"host": "dc1", "port": 389, "encryption": "None", "timeout": 5})"), "", "INTERNAL"},
    {"SecondServerFails", Kind::Ldap, Check::New,
        servers(R"({"host": "dc1", "port": 389, "encryption": "None"},
                  {"host": "dc2", "port": "abc", "encryption": "None"})"),
        "", "INVALID FORMAT"},
    {"BindEmptyObject", Kind::Ldap, Check::New, R"({"bind": {}})", "", "EMPTY"},
    {"BindText", Kind::Ldap, Check::New, R"({"bind": "cn=admin"})", "", "EMPTY"},
    {"BindAnonymousAlone", Kind::Ldap, Check::New, R"({"bind": {"anonymous": true}})", "", ""},
    {"BindAnonymousTextTrue", Kind::Ldap, Check::New, R"({"bind": {"anonymous": "TRUE"}})", "", ""},
    {"BindAnonymousWithUser", Kind::Ldap, Check::New, R"({"bind": {"anonymous": true, "user": "cn=a"}})", "",
        "INTERNAL"},
    {"BindAnonymousWithPassword", Kind::Ldap, Check::New, R"({"bind": {"anonymous": true, "password": "p"}})", "",
        "INTERNAL"},
    {"BindAnonymousYes", Kind::Ldap, Check::New, R"({"bind": {"anonymous": "yes"}})", "", "INVALID FORMAT"},
    {"BindNotAnonymousOnlyUser", Kind::Ldap, Check::New, R"({"bind": {"anonymous": false, "user": "cn=a"}})", "",
        "MISSING"},
    {"BindOnlyPassword", Kind::Ldap, Check::New, R"({"bind": {"password": "p"}})", "", "MISSING"},
    {"BindEmptyPassword", Kind::Ldap, Check::New, R"({"bind": {"user": "cn=a", "password": ""}})", "", "EMPTY"},
    {"BindEmptyUser", Kind::Ldap, Check::New, R"({"bind": {"user": "", "password": "p"}})", "", "EMPTY"},
    {"BindNumericPassword", Kind::Ldap, Check::New, R"({"bind": {"user": "cn=a", "password": 5}})", "", "INVALID"},
    {"BindExtraKeyAccepted", Kind::Ldap, Check::New,
        R"({"bind": {"anonymous": false, "user": "cn=a", "password": "p", "realm": "x"}})", "", ""},
    {"UserBaseDnEmpty", Kind::Ldap, Check::New, R"({"user_base_dn": ""})", "", "EMPTY"},
    {"WithoutGroupBaseDn", Kind::Ldap, Check::New, "{}", "group_base_dn", "MISSING"},
    {"SchemaText", Kind::Ldap, Check::New, R"({"schema": "inetOrgPerson"})", "", "INVALID"},
    {"SchemaList", Kind::Ldap, Check::New, R"({"schema": []})", "", "INVALID"},
    {"SchemaWithoutGroup", Kind::Ldap, Check::New, R"({"schema": {"user": )" + userPart(R"(["u"])") + "}}", "",
        "MISSING"},
    {"SchemaWithThirdKey", Kind::Ldap, Check::New,
        R"({"schema": {"user": {}, "group": {}, "other": {}}})", "", "INTERNAL"},
    {"SchemaPartText", Kind::Ldap, Check::New, schemaWithUser(R"("inetOrgPerson")"), "", "INVALID"},
    {"AttributeListOfTwo", Kind::Ldap, Check::New, schemaWithUser(userPart(R"(["a", "b"])")), "", "SIZE"},
    {"AttributeListEmpty", Kind::Ldap, Check::New, schemaWithUser(userPart("[]")), "", "EMPTY"},
    {"AttributeListText", Kind::Ldap, Check::New, schemaWithUser(userPart(R"("a")")), "", "INVALID"},
    {"AttributeListNumber", Kind::Ldap, Check::New, schemaWithUser(userPart("[1]")), "", "INVALID"},
    {"UserPartWithoutDisplayName", Kind::Ldap, Check::New,
        schemaWithUser(R"({"object_classes": ["u"], "account_attributes": ["uid"]})"), "", "MISSING"},
    {"UserPartWithEmail", Kind::Ldap, Check::New,
        schemaWithUser(R"({"object_classes": ["u"], "account_attributes": ["uid"],
                             "display_name_attributes": ["cn"], "email_attributes": ["mail"]})"),
        "", ""},
    {"UserPartWithTwoEmails", Kind::Ldap, Check::New,
        schemaWithUser(R"({"object_classes": ["u"], "account_attributes": ["uid"],
                             "display_name_attributes": ["cn"], "email_attributes": ["mail", "alias"]})"),
        "", "SIZE"},
    {"GroupPartWithEmail", Kind::Ldap, Check::New,
        schemaWithGroup(R"({"object_classes": ["g"], "account_attributes": ["cn"],
                              "display_name_attributes": ["cn"], "email_attributes": ["mail"]})"),
        "", "INTERNAL"},
    {"GroupPartListOfTwo", Kind::Ldap, Check::New,
        schemaWithGroup(R"({"object_classes": ["g"], "account_attributes": ["cn", "gid"],
                              "display_name_attributes": ["cn"]})"),
        "", "SIZE"},
    {"FirstWrongFieldWinsNameBeforeServers", Kind::Ldap, Check::New, R"({"name": "a/b", "servers": []})", "",
        "INVALID"},
    {"FirstWrongFieldWinsServersBeforeBind", Kind::Ldap, Check::New, R"({"servers": "x", "bind": {}})", "",
        "INVALID"},
    {"FirstWrongFieldWinsBindBeforeSchema", Kind::Ldap, Check::New, R"({"bind": {}, "schema": []})", "", "EMPTY"},
    {"FirstWrongFieldWinsNameBeforeType", Kind::Ldap, Check::New, R"({"name": "", "type": "ldap"})", "", "EMPTY"},

    {"LdapChangeOfEnabledOnly", Kind::Ldap, Check::Modification, R"({"enabled": false})", "", ""},
    {"LdapEmptyChange", Kind::Ldap, Check::Modification, "{}", "", ""},
    {"LdapChangeOfSchemaUserPartOnly", Kind::Ldap, Check::Modification,
        R"({"schema": {"user": )" + userPart(R"(["u"])") + "}}", "", ""},
    {"LdapChangeOfSchemaWithThirdKey", Kind::Ldap, Check::Modification,
        R"({"schema": {"user": {}, "other": {}}})", "", "INTERNAL"},
    {"LdapChangeOfSchemaListOfTwo", Kind::Ldap, Check::Modification,
        R"({"schema": {"user": )" + userPart(R"(["a", "b"])") + "}}", "", "SIZE"},
    {"LdapChangeOfBindOnlyUser", Kind::Ldap, Check::Modification,
        R"({"bind": {"anonymous": false, "user": "cn=a"}})", "", ""},
    {"LdapChangeOfServerWithoutPort", Kind::Ldap, Check::Modification,
        servers(R"({"host": "dc1", "encryption": "SSL"})"), "", ""},
    {"LdapChangeOfServerPortText", Kind::Ldap, Check::Modification,
        servers(R"({"host": "dc1", "port": "abc", "encryption": "SSL"})"), "", "INVALID FORMAT"},
    {"LdapChangeOfTypeLowerCase", Kind::Ldap, Check::Modification, R"({"type": "ldap"})", "", "INVALID"},
    {"LdapChangeCarryingUnknownKey", Kind::Ldap, Check::Modification, R"({"timeout": 5})", "", "INTERNAL"},

    {"AdValid", Kind::Ad, Check::New, "{}", "", ""},
    {"AdCarryingSchema", Kind::Ad, Check::New, R"({"schema": {}})", "", "INTERNAL"},
    {"AdTypeLdap", Kind::Ad, Check::New, R"({"type": "LDAP"})", "", "INVALID"},
    {"AdWithoutServers", Kind::Ad, Check::New, "{}", "servers", "MISSING"},
    {"AdBindAnonymousAlone", Kind::Ad, Check::New, R"({"bind": {"anonymous": true}})", "", ""},
    {"AdChangeCarryingSchema", Kind::Ad, Check::Modification, R"({"schema": {}})", "", "INTERNAL"},
    };
}

class UserDirectoryValidatorTest : public testing::TestWithParam<BodyRow>
{
};

} // namespace

// One failing row does not hide the others, as GoogleTest runs each row as a test of its own.
TEST_P(UserDirectoryValidatorTest, ReportsTheFirstFailingFieldWithItsCode)
{
    const BodyRow& row = GetParam();
    EXPECT_EQ(validate(row.kind, row.check, bodyOf(row)), QString::fromUtf8(row.expected));
}

// ValuesIn copies the rows, so the temporary vector may go away. GoogleTest requires the generated
// names to be unique within the suite and to consist of ASCII letters, digits and underscores; row
// names are written to fit that.
INSTANTIATE_TEST_SUITE_P(
    Bodies, UserDirectoryValidatorTest, testing::ValuesIn(bodyRows()), testsupport::rowName<BodyRow>);

namespace {

// Has no kind, because the test always uses the LDAP validator, the one whose schema brings in the
// deepest nesting.
struct LogRow
{
    const char* name;
    Check check;
    std::string body;
    // "<message id> <type> <key>" of each validation line, in order.
    std::vector<const char*> lines;
};

// Each validator on the path to the wrong field adds one line, the innermost first. For a user
// part with two object classes, LdapSchemaUserPart names object_classes, LdapSchema names user and
// LDAPDirectory names schema. A group of {} lacks three lists, yet only object_classes is logged,
// since a validator stops at its first wrong field. In a modification the outer line changes to
// 1302 while the nested one stays 1301.
std::vector<LogRow> logRows()
{
    return {
    {"ServerUnderItsOwnName", Check::New, servers(R"({"host": "dc1", "encryption": "SSL"})"),
        {"1301 LdapServer port", "1301 LDAPDirectory servers"}},
    {"UserPartUnderItsOwnName", Check::New, schemaWithUser(userPart(R"(["a", "b"])")),
        {"1301 LdapSchemaUserPart object_classes", "1301 LdapSchema user", "1301 LDAPDirectory schema"}},
    {"GroupPartUnderItsOwnName", Check::New, schemaWithGroup("{}"),
        {"1301 LdapSchemaGroupPart object_classes", "1301 LdapSchema group", "1301 LDAPDirectory schema"}},
    // The nested check is always that of a new object; the change drops its
    // "MISSING" and so logs nothing of its own.
    {"SkippedMissingOfAChange", Check::Modification, R"({"schema": {"user": )" + userPart(R"(["u"])") + "}}",
        {"1301 LdapSchema group"}},
    {"NestedRefusalOfAChange", Check::Modification, servers(R"({"host": "dc1", "port": "x", "encryption": "SSL"})"),
        {"1301 LdapServer port", "1302 LDAPDirectory servers"}},
    };
}

class NestedValidatorLogTest : public testing::TestWithParam<LogRow>
{
};

// "<message id> <type> <key>" of a validation line.
QString validationLine(const QString& line)
{
    // Static, so the expression is compiled once and reused for later lines. The message id must
    // stand at the very end of the line, which is why it is the third capture although it comes
    // first in the result. A line containing type='LdapServer', key='port' and ending in [msgid:
    // 1301] becomes "1301 LdapServer port".
    static const QRegularExpression pattern(
        QStringLiteral("type='([^']*)', key='([^']*)'.*\\[msgid: (\\d+)\\]$"));
    const QRegularExpressionMatch match = pattern.match(line);
    // A line of another shape is returned unchanged rather than dropped, so it turns up in the
    // comparison and makes the test fail with its full text.
    if (!match.hasMatch())
        return line;
    // The arg overload with several strings fills all places in one pass, so a percent sign
    // followed by a digit in a captured text is not taken for a placeholder.
    return QStringLiteral("%1 %2 %3").arg(match.captured(3), match.captured(1), match.captured(2));
}

} // namespace

TEST_P(NestedValidatorLogTest, EachValidatorLogsUnderItsOwnNameInnermostFirst)
{
    const LogRow& row = GetParam();
    // Has to exist before validate runs, because the lines of interest are written during that
    // call.
    testsupport::LogCapture capture;
    // Borrows a BodyRow only to reuse the merging in bodyOf. The expected code is never read here.
    const BodyRow body{row.name, Kind::Ldap, row.check, row.body, "", ""};
    // The returned code is ignored on purpose: this test looks at the log alone, and the codes are
    // covered by the table above.
    validate(Kind::Ldap, row.check, bodyOf(body));

    QStringList logged;
    for (const QString& line : capture.sync()) {
        // Keeps only the two message ids the rows speak of, so unrelated log output during
        // validation cannot disturb the comparison.
        if (line.endsWith(QLatin1String("[msgid: 1301]")) || line.endsWith(QLatin1String("[msgid: 1302]")))
            logged.append(validationLine(line));
    }
    QStringList expected;
    for (const char* line : row.lines)
        expected.append(QString::fromUtf8(line));
    // Comparing whole lists checks the number and order of lines as well as their content, so an
    // extra line from an outer validator fails too. That matters for SkippedMissingOfAChange,
    // where LdapSchema logs the absent group but LDAPDirectory must stay silent.
    EXPECT_EQ(logged, expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, NestedValidatorLogTest, testing::ValuesIn(logRows()), testsupport::rowName<LogRow>);

}  // namespace userdirectoryvalidator_test
