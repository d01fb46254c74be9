#include "rest/entityvalidator.h"

#include "common/foundation/logtestsupport.h"
#include "rest/uservalidator.h"
#include "rest/entitytestsupport.h"

#include <vector>

namespace entityvalidator_test {

using tesk::rest::EntityValidator;
using testsupport::jsonMap;
using testsupport::jsonValue;

namespace {

using Rule = EntityValidator::Rule;

struct CheckRow
{
    const char* name;
    const Rule* rule;
    QVariant value;
    bool accepted;
    // Written on refusal; empty where the check writes nothing and the
    // validator reports "EMPTY".
    QString error;
};

const QString INVALID = QStringLiteral("INVALID");
const QString INVALID_FORMAT = QStringLiteral("INVALID FORMAT");
const QString EMPTY = QStringLiteral("EMPTY");
const QString NONE;
const QString ROLES_NOT_TEXTS = QStringLiteral("Please use a String Array to create/update the user's role");
const QString NO_ROLE = QStringLiteral("Please grant at least one role to this user.");

std::vector<CheckRow> checkRows()
{
    const QString hex36 = QStringLiteral("0123456789ABCDEF0123456789abcdef0123");
    return {
        {"STRING_text", &EntityValidator::STRING, jsonValue(R"("x")"), true, NONE},
        {"STRING_emptyText", &EntityValidator::STRING, jsonValue(R"("")"), true, NONE},
        {"STRING_number", &EntityValidator::STRING, jsonValue("12"), false, INVALID},
        {"STRING_bool", &EntityValidator::STRING, jsonValue("true"), false, INVALID},

        {"NON_EMPTY_STRING_blank", &EntityValidator::NON_EMPTY_STRING, jsonValue(R"(" ")"), true, NONE},
        {"NON_EMPTY_STRING_emptyText", &EntityValidator::NON_EMPTY_STRING, jsonValue(R"("")"), false, EMPTY},
        {"NON_EMPTY_STRING_number", &EntityValidator::NON_EMPTY_STRING, jsonValue("12"), false, INVALID},
        {"NON_EMPTY_STRING_null", &EntityValidator::NON_EMPTY_STRING, jsonValue("null"), false, INVALID},

        {"VALID_ENTITY_ID_text5", &EntityValidator::VALID_ENTITY_ID, jsonValue(R"("5")"), true, NONE},
        {"VALID_ENTITY_ID_number5", &EntityValidator::VALID_ENTITY_ID, jsonValue("5"), true, NONE},
        {"VALID_ENTITY_ID_largest", &EntityValidator::VALID_ENTITY_ID, jsonValue(R"("18446744073709551615")"), true,
            NONE},
        {"VALID_ENTITY_ID_text0", &EntityValidator::VALID_ENTITY_ID, jsonValue(R"("0")"), false, NONE},
        {"VALID_ENTITY_ID_minus1", &EntityValidator::VALID_ENTITY_ID, jsonValue(R"("-1")"), false, NONE},
        {"VALID_ENTITY_ID_letters", &EntityValidator::VALID_ENTITY_ID, jsonValue(R"("abc")"), false, NONE},
        {"VALID_ENTITY_ID_fraction", &EntityValidator::VALID_ENTITY_ID, jsonValue("5.5"), false, NONE},
        {"VALID_ENTITY_ID_tooLarge", &EntityValidator::VALID_ENTITY_ID, jsonValue(R"("18446744073709551616")"),
            false, NONE},

        {"STRING_LIST_texts", &EntityValidator::STRING_LIST, jsonValue(R"(["a", "b"])"), true, NONE},
        {"STRING_LIST_emptyList", &EntityValidator::STRING_LIST, jsonValue("[]"), true, NONE},
        {"STRING_LIST_stringList", &EntityValidator::STRING_LIST, QStringList{QStringLiteral("a")}, true, NONE},
        {"STRING_LIST_numberInside", &EntityValidator::STRING_LIST, jsonValue(R"(["a", 1])"), false, INVALID},
        {"STRING_LIST_singleText", &EntityValidator::STRING_LIST, jsonValue(R"("a")"), false, INVALID},

        {"NON_EMPTY_JSON_OBJECT_object", &EntityValidator::NON_EMPTY_JSON_OBJECT, jsonValue(R"({"a": 1})"), true,
            NONE},
        {"NON_EMPTY_JSON_OBJECT_emptyObject", &EntityValidator::NON_EMPTY_JSON_OBJECT, jsonValue("{}"), false, NONE},
        {"NON_EMPTY_JSON_OBJECT_text", &EntityValidator::NON_EMPTY_JSON_OBJECT, jsonValue(R"("{\"a\": 1}")"), false,
            NONE},

        {"JSON_OBJECT_emptyObject", &EntityValidator::JSON_OBJECT, jsonValue("{}"), true, NONE},
        {"JSON_OBJECT_text", &EntityValidator::JSON_OBJECT, jsonValue(R"("x")"), false, NONE},
        {"JSON_OBJECT_list", &EntityValidator::JSON_OBJECT, jsonValue("[]"), false, NONE},

        {"BOOL_upperTRUE", &EntityValidator::BOOL, jsonValue(R"("TRUE")"), true, NONE},
        {"BOOL_textFalse", &EntityValidator::BOOL, jsonValue(R"("False")"), true, NONE},
        {"BOOL_jsonFalse", &EntityValidator::BOOL, jsonValue("false"), true, NONE},
        {"BOOL_jsonTrue", &EntityValidator::BOOL, jsonValue("true"), true, NONE},
        {"BOOL_text1", &EntityValidator::BOOL, jsonValue(R"("1")"), false, INVALID_FORMAT},
        {"BOOL_textYes", &EntityValidator::BOOL, jsonValue(R"("yes")"), false, INVALID_FORMAT},
        {"BOOL_number0", &EntityValidator::BOOL, jsonValue("0"), false, INVALID_FORMAT},

        {"EMAIL_plain", &EntityValidator::EMAIL, jsonValue(R"("alice@example.com")"), true, NONE},
        {"EMAIL_upperCase", &EntityValidator::EMAIL, jsonValue(R"("ALICE@EXAMPLE")"), true, NONE},
        {"EMAIL_blank", &EntityValidator::EMAIL, jsonValue(R"("al ice@example.com")"), false, INVALID_FORMAT},
        {"EMAIL_twoAtSigns", &EntityValidator::EMAIL, jsonValue(R"("a@b@c")"), false, INVALID_FORMAT},
        {"EMAIL_nothingBefore", &EntityValidator::EMAIL, jsonValue(R"("@example.com")"), false, INVALID_FORMAT},
        {"EMAIL_nothingAfter", &EntityValidator::EMAIL, jsonValue(R"("alice@")"), false, INVALID_FORMAT},

        {"APIKEY_emptyText", &EntityValidator::APIKEY, jsonValue(R"("")"), true, NONE},
        {"APIKEY_36MixedCase", &EntityValidator::APIKEY, hex36, true, NONE},
        {"APIKEY_36UpperCase", &EntityValidator::APIKEY, hex36.toUpper(), true, NONE},
        {"APIKEY_35", &EntityValidator::APIKEY, hex36.left(35), false, INVALID_FORMAT},
        {"APIKEY_37", &EntityValidator::APIKEY, QString(hex36 + u'a'), false, INVALID_FORMAT},
        {"APIKEY_32", &EntityValidator::APIKEY, hex36.left(32), false, INVALID_FORMAT},
        {"APIKEY_letterG", &EntityValidator::APIKEY, QString(hex36.left(35) + u'g'), false, INVALID_FORMAT},

        {"UINT_text", &EntityValidator::UINT, jsonValue(R"("2")"), true, NONE},
        {"UINT_largest", &EntityValidator::UINT, jsonValue("4294967295"), true, NONE},
        {"UINT_negative", &EntityValidator::UINT, jsonValue(R"("-1")"), false, INVALID_FORMAT},
        {"UINT_letters", &EntityValidator::UINT, jsonValue(R"("x")"), false, INVALID_FORMAT},
        {"UINT_negativeNumber", &EntityValidator::UINT, jsonValue("-1"), false, INVALID_FORMAT},
        {"UINT_fraction", &EntityValidator::UINT, jsonValue("3.5"), false, INVALID_FORMAT},
        {"UINT_pastLargest", &EntityValidator::UINT, jsonValue("4294967296"), false, INVALID_FORMAT},
        {"UINT_textPastLargest", &EntityValidator::UINT, jsonValue(R"("4294967296")"), false, INVALID_FORMAT},

        {"LONGLONGINT_negative", &EntityValidator::LONGLONGINT, jsonValue(R"("-5")"), true, NONE},
        {"LONGLONGINT_largest", &EntityValidator::LONGLONGINT, jsonValue(R"("9223372036854775807")"), true, NONE},
        {"LONGLONGINT_tooLarge", &EntityValidator::LONGLONGINT, jsonValue(R"("9223372036854775808")"), false,
            INVALID_FORMAT},
        {"LONGLONGINT_letters", &EntityValidator::LONGLONGINT, jsonValue(R"("x")"), false, INVALID_FORMAT},

        {"TIMESTAMP_number", &EntityValidator::TIMESTAMP, jsonValue("1700000000000"), true, NONE},
        {"TIMESTAMP_negative", &EntityValidator::TIMESTAMP, jsonValue("-1"), true, NONE},
        {"TIMESTAMP_letters", &EntityValidator::TIMESTAMP, jsonValue(R"("soon")"), false, INVALID_FORMAT},

        {"URL_https", &EntityValidator::URL, jsonValue(R"("https://example.com:8443/a?b=c")"), true, NONE},
        {"URL_emptyText", &EntityValidator::URL, jsonValue(R"("")"), false, INVALID_FORMAT},
        {"URL_openBracket", &EntityValidator::URL, jsonValue(R"("http://[::1/")"), false, INVALID_FORMAT},
        {"URL_blankInHost", &EntityValidator::URL, jsonValue(R"("http://exa mple.com/")"), false, INVALID_FORMAT},

        {"IP_v4", &EntityValidator::IP, jsonValue(R"("127.0.0.1")"), true, NONE},
        {"IP_v6", &EntityValidator::IP, jsonValue(R"("::1")"), true, NONE},
        {"IP_outOfRange", &EntityValidator::IP, jsonValue(R"("300.1.1.1")"), false, INVALID_FORMAT},
        {"IP_hostName", &EntityValidator::IP, jsonValue(R"("localhost")"), false, INVALID_FORMAT},

        {"NO_INVALID_CHARACTERS_allowed", &EntityValidator::NO_INVALID_CHARACTERS,
            jsonValue(R"("Alice-1_b.c d")"), true, NONE},
        {"NO_INVALID_CHARACTERS_atSign", &EntityValidator::NO_INVALID_CHARACTERS, jsonValue(R"("a@b")"), false,
            INVALID},
        {"NO_INVALID_CHARACTERS_slash", &EntityValidator::NO_INVALID_CHARACTERS, jsonValue(R"("a/b")"), false,
            INVALID},

        {"NON_EMPTY_LIST_list", &EntityValidator::NON_EMPTY_LIST, jsonValue("[1]"), true, NONE},
        {"NON_EMPTY_LIST_stringList", &EntityValidator::NON_EMPTY_LIST, QStringList{QStringLiteral("a")}, true,
            NONE},
        {"NON_EMPTY_LIST_emptyList", &EntityValidator::NON_EMPTY_LIST, jsonValue("[]"), false, EMPTY},
        {"NON_EMPTY_LIST_emptyStringList", &EntityValidator::NON_EMPTY_LIST, QStringList(), false, EMPTY},
        {"NON_EMPTY_LIST_text", &EntityValidator::NON_EMPTY_LIST, jsonValue(R"("a")"), false, INVALID},
        {"NON_EMPTY_LIST_object", &EntityValidator::NON_EMPTY_LIST, jsonValue("{}"), false, INVALID},

        {"VALID_PASSWORD_good", &EntityValidator::VALID_PASSWORD, jsonValue(R"("Abcdefg1")"), true, NONE},
        {"VALID_PASSWORD_number", &EntityValidator::VALID_PASSWORD, jsonValue("12345678"), false, INVALID},
        {"VALID_PASSWORD_short", &EntityValidator::VALID_PASSWORD, jsonValue(R"("aB1")"), false,
            QStringLiteral("Password must have at least 8 characters.")},
        {"VALID_PASSWORD_noDigit", &EntityValidator::VALID_PASSWORD, jsonValue(R"("Abcdefgh")"), false,
            QStringLiteral("Password must contain at least one arabic number.")},
        {"VALID_PASSWORD_noUpper", &EntityValidator::VALID_PASSWORD, jsonValue(R"("abcdefg1")"), false,
            QStringLiteral("Password must contain at least one uppercase character.")},
        {"VALID_PASSWORD_onlyNonAsciiUpper", &EntityValidator::VALID_PASSWORD, QStringLiteral("Äbcdefg1"), false,
            QStringLiteral("Password must contain at least one uppercase character.")},
        {"VALID_PASSWORD_noLower", &EntityValidator::VALID_PASSWORD, jsonValue(R"("ABCDEFG1")"), false,
            QStringLiteral("Password must contain at least one lowercase character.")},

        {"ROLES_texts", &EntityValidator::ROLES, jsonValue(R"(["1", "2"])"), true, NONE},
        {"ROLES_stringList", &EntityValidator::ROLES, QStringList{QStringLiteral("3")}, true, NONE},
        {"ROLES_singleText", &EntityValidator::ROLES, jsonValue(R"("1")"), false, ROLES_NOT_TEXTS},
        {"ROLES_number", &EntityValidator::ROLES, jsonValue("[1]"), false, ROLES_NOT_TEXTS},
        {"ROLES_textAndNumber", &EntityValidator::ROLES, jsonValue(R"(["1", 2])"), false, ROLES_NOT_TEXTS},
        {"ROLES_emptyList", &EntityValidator::ROLES, jsonValue("[]"), false, NO_ROLE},
        {"ROLES_letters", &EntityValidator::ROLES, jsonValue(R"(["2", "x"])"), false,
            QStringLiteral("'x' is invalid integer.")},
        {"ROLES_negative", &EntityValidator::ROLES, jsonValue(R"(["-1"])"), false,
            QStringLiteral("'-1' is invalid integer.")},
    };
}

class NamedCheckTest : public testing::TestWithParam<CheckRow>
{
};

} // namespace

TEST_P(NamedCheckTest, AcceptsOrRefusesWithItsText)
{
    const CheckRow& row = GetParam();
    QString error;
    EXPECT_EQ((*row.rule)(row.value, error), row.accepted);
    EXPECT_EQ(error, row.error);
}

INSTANTIATE_TEST_SUITE_P(Checks, NamedCheckTest, testing::ValuesIn(checkRows()), testsupport::rowName<CheckRow>);

TEST(NoInvalidCharactersTest, EveryForbiddenCharacterIsRefusedAnywhereInTheText)
{
    for (const QChar character : QStringLiteral("/\\[]:|;=+*?<>\"@")) {
        QString error;
        EXPECT_FALSE(EntityValidator::NO_INVALID_CHARACTERS(QString(u"ab" + QString(character) + u"c"), error))
            << QString(character).toStdString();
        EXPECT_EQ(error, INVALID);
    }
}

namespace {

// Field "first" is required, "second" optional; their rules come from the
// test so that it can see which ran.
class TwoFieldValidator : public EntityValidator
{
public:
    TwoFieldValidator(const Rule& first, const Rule& second)
        : EntityValidator(QStringLiteral("TwoField"))
    {
        addRule(QStringLiteral("first"), true, first);
        addRule(QStringLiteral("second"), false, second);
    }
};

// A rule that counts its calls and answers as told.
struct ScriptedRule
{
    bool result = true;
    QString text;
    int calls = 0;

    Rule rule()
    {
        return [this](const QVariant&, QString& error) {
            ++calls;
            if (!text.isEmpty())
                error = text;
            return result;
        };
    }
};

class EntityValidatorTest : public testing::Test
{
protected:
    ScriptedRule first;
    ScriptedRule second;
    TwoFieldValidator validator{first.rule(), second.rule()};
};

} // namespace

TEST_F(EntityValidatorTest, AnUnknownKeyIsInternalBeforeAnyRuleRunsAndOnlyTheRefusedKeysAreLogged)
{
    testsupport::LogCapture capture;
    const QVariantMap body = jsonMap(R"({"first": 1, "second": 2, "zeta": 3, "alpha": 4})");

    EXPECT_EQ(validator.validateNew(body), QStringLiteral("INTERNAL"));
    EXPECT_EQ(validator.validateModification(body), QStringLiteral("INTERNAL"));
    EXPECT_EQ(first.calls + second.calls, 0);

    const QList<QString> lines = capture.linesWithId(1303);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.at(0).contains(QStringLiteral("Not allowed keys in request, type='TwoField', "
                                                    "input_keys='QList(\"alpha\", \"zeta\")'")))
        << lines.at(0).toStdString();
    EXPECT_EQ(capture.countId(1301) + capture.countId(1302), 0);
}

TEST_F(EntityValidatorTest, AbsentKeysAreMissingOnlyWhenRequiredAndNeverOnModification)
{
    EXPECT_EQ(validator.validateNew(jsonMap(R"({"second": 1})")), QStringLiteral("MISSING"));
    EXPECT_EQ(validator.validateNew(jsonMap(R"({"first": 1})")), QString());
    EXPECT_EQ(validator.validateModification(jsonMap(R"({"second": 1})")), QString());
    EXPECT_EQ(validator.validateModification({}), QString());
}

TEST_F(EntityValidatorTest, APresentNullValueRunsItsRule)
{
    first.result = false;
    EXPECT_EQ(validator.validateNew(jsonMap(R"({"first": null})")), QStringLiteral("EMPTY"));
    EXPECT_EQ(first.calls, 1);
}

TEST_F(EntityValidatorTest, TheFirstFailingFieldWinsAndTheLaterRuleNeverRuns)
{
    testsupport::LogCapture capture;
    first.result = false;
    first.text = QStringLiteral("first refused");
    second.result = false;
    second.text = QStringLiteral("second refused");
    const QVariantMap body = jsonMap(R"({"first": 1, "second": 2})");

    EXPECT_EQ(validator.validateNew(body), QStringLiteral("first refused"));
    EXPECT_EQ(validator.validateModification(body), QStringLiteral("first refused"));
    EXPECT_EQ(second.calls, 0);

    const QList<QString> lines = capture.sync();
    const QList<QString> created = testsupport::linesOf(lines, 1301);
    const QList<QString> changed = testsupport::linesOf(lines, 1302);
    ASSERT_EQ(created.size(), 1);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_TRUE(created.at(0).contains(QStringLiteral("Failed validation for new entry, type='TwoField', key='first'")))
        << created.at(0).toStdString();
    EXPECT_TRUE(
        changed.at(0).contains(QStringLiteral("Failed validation for modification, type='TwoField', key='first'")))
        << changed.at(0).toStdString();
    EXPECT_FALSE(lines.join(u'\n').contains(QStringLiteral("first refused")));
}

TEST_F(EntityValidatorTest, AModificationDropsARulesOwnMissingAndGoesOn)
{
    first.result = false;
    first.text = QStringLiteral("MISSING");
    second.result = false;
    const QVariantMap body = jsonMap(R"({"first": {}, "second": 2})");

    EXPECT_EQ(validator.validateNew(body), QStringLiteral("MISSING"));
    EXPECT_EQ(validator.validateModification(body), QStringLiteral("EMPTY"));
    EXPECT_EQ(second.calls, 1);
}

TEST_F(EntityValidatorTest, ATextWrittenWithAcceptanceStillFails)
{
    first.text = QStringLiteral("Accepted, but not quite");
    EXPECT_EQ(validator.validateNew(jsonMap(R"({"first": 1})")), QStringLiteral("Accepted, but not quite"));
}

TEST(EntityValidatorRuleTest, CombinedRulesRunInOrderAndStopAtTheFirstRefusal)
{
    QStringList ran;
    const auto step = [&ran](const char* name, bool result, const char* text) -> Rule {
        return [&ran, name, result, text](const QVariant&, QString& error) {
            ran.append(QString::fromLatin1(name));
            if (*text)
                error += QString::fromLatin1(text);
            return result;
        };
    };

    QString error;
    EXPECT_TRUE(((step("a", true, "") & step("b", true, "")) & step("c", true, ""))(1, error));
    EXPECT_EQ(ran, QStringList({"a", "b", "c"}));

    ran.clear();
    EXPECT_FALSE(((step("a", true, "") & step("b", false, "B")) & step("c", true, ""))(1, error));
    EXPECT_EQ(ran, QStringList({"a", "b"}));
    EXPECT_EQ(error, QStringLiteral("B"));

    // The second rule sees the text the first one wrote.
    ran.clear();
    error.clear();
    EXPECT_FALSE((step("a", true, "A") & step("b", false, "B"))(1, error));
    EXPECT_EQ(error, QStringLiteral("AB"));
}

TEST(EntityValidatorRuleTest, ARefusalWithoutTextIsEmptyAndTheLogNamesTheDerivedType)
{
    testsupport::LogCapture capture;
    const tesk::rest::LdapUserValidator validator;
    const QVariantMap body = jsonMap(R"({"name": "alice", "directory_id": "0", "display_name": "Alice",
                                         "roles": ["1"], "dn": "cn=alice", "group": false})");

    EXPECT_EQ(validator.validateNew(body), QStringLiteral("EMPTY"));
    const QList<QString> lines = capture.linesWithId(1301);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.at(0).contains(QStringLiteral("type='LdapUser', key='directory_id'"))) << lines.at(0).toStdString();
}

}  // namespace entityvalidator_test
