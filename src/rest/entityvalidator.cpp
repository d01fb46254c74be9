/*
 * Checks request bodies against a list of field rules and answers with the first error, or an
 * empty text when the body passes. Validation first turns away keys that have no rule, then walks
 * the entries in order; validateEntity runs each rule and settles what its return value and error
 * text mean together. The rules keep no state between calls, so validators can share them and join
 * them with operator&. Several call each other by name, but only when a value is checked, whereas
 * TIMESTAMP copies another rule while it is constructed.
 */
#include "rest/entityvalidator.h"

#include "common/extension/logcategory.h"
#include "common/foundation/log/logger.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <cmath>
#include <limits>

namespace tesk::rest {

namespace {

bool isList(const QVariant& value)
{
    return value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList;
}

// The result is false every time, so a rule can end in "condition || refuse(...)" and the text is
// written only when the condition failed.
bool refuse(QString& error, const QString& text)
{
    error = text;
    return false;
}

bool matchesText(const QVariant& value, const QRegularExpression& pattern, QString& error)
{
    return pattern.match(value.toString()).hasMatch() || refuse(error, entityerror::INVALID_FORMAT);
}

const QSet<QChar>& invalidCharacters()
{
    static const QSet<QChar> characters{u'/', u'\\', u'[', u']', u':', u'|', u';', u'=', u'+', u'*', u'?', u'<',
        u'>', u'"', u'@'};
    return characters;
}

} // namespace

const EntityValidator::Rule EntityValidator::STRING = [](const QVariant& value, QString& error) {
    return value.typeId() == QMetaType::QString || refuse(error, entityerror::INVALID);
};

const EntityValidator::Rule EntityValidator::NON_EMPTY_STRING = [](const QVariant& value, QString& error) {
    if (!STRING(value, error))
        return false;
    return !value.toString().isEmpty() || refuse(error, entityerror::EMPTY);
};

// Goes through text, so 7 and "7" both pass while "0", "abc" and an empty text fail. No error text
// is written; validateEntity then reports EMPTY.
const EntityValidator::Rule EntityValidator::VALID_ENTITY_ID = [](const QVariant& value, QString&) {
    bool ok = false;
    const quint64 id = value.toString().toULongLong(&ok, 10);
    return ok && id != 0;
};

// An empty list passes. A variant list is searched element by element, so ["a", 1] is refused at
// the 1.
const EntityValidator::Rule EntityValidator::STRING_LIST = [](const QVariant& value, QString& error) {
    if (value.typeId() == QMetaType::QStringList)
        return true;
    if (value.typeId() != QMetaType::QVariantList)
        return refuse(error, entityerror::INVALID);
    const QVariantList elements = value.toList();
    for (const QVariant& element : elements) {
        if (element.typeId() != QMetaType::QString)
            return refuse(error, entityerror::INVALID);
    }
    return true;
};

// Writes no error text, so a wrong type and an empty object both end up as EMPTY.
const EntityValidator::Rule EntityValidator::NON_EMPTY_JSON_OBJECT = [](const QVariant& value, QString&) {
    return value.typeId() == QMetaType::QVariantMap && !value.toMap().isEmpty();
};

const EntityValidator::Rule EntityValidator::JSON_OBJECT = [](const QVariant& value, QString&) {
    return value.typeId() == QMetaType::QVariantMap;
};

// A real boolean converts to "true" or "false" and passes like the text in any letter case; the
// number 1 becomes "1" and is refused.
const EntityValidator::Rule EntityValidator::BOOL = [](const QVariant& value, QString& error) {
    const QString text = value.toString().toLower();
    return text == QLatin1String("true") || text == QLatin1String("false")
           || refuse(error, entityerror::INVALID_FORMAT);
};

// Asks only for a single @ with text free of blanks on both sides: a@b passes, a@b@c does not.
const EntityValidator::Rule EntityValidator::EMAIL = [](const QVariant& value, QString& error) {
    static const QRegularExpression pattern(
        QStringLiteral("^[^\\s@]+@[^\\s@]+$"), QRegularExpression::CaseInsensitiveOption);
    return matchesText(value, pattern, error);
};

// The empty case is tested first because the pattern needs 36 hex digits and would refuse it.
const EntityValidator::Rule EntityValidator::APIKEY = [](const QVariant& value, QString& error) {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{36}$"), QRegularExpression::CaseInsensitiveOption);
    return value.toString().isEmpty() || matchesText(value, pattern, error);
};

const EntityValidator::Rule EntityValidator::UINT = [](const QVariant& value, QString& error) {
    // Qt converts a negative or fractional number to an unsigned one and
    // calls that a success, so numbers are checked by value.
    constexpr double Largest = std::numeric_limits<quint32>::max();
    bool ok = false;
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        // NaN fails the first comparison, and 2.5 fails because truncation gives 2.
        ok = number >= 0 && number <= Largest && std::trunc(number) == number;
        break;
    }
    case QMetaType::Int:
    case QMetaType::LongLong: {
        const qlonglong number = value.toLongLong();
        ok = number >= 0 && number <= qlonglong(Largest);
        break;
    }
    default: {
        // Other types are parsed as decimal text: "4294967295" passes, "4294967296" parses but
        // exceeds the limit, and a boolean does not parse.
        const qulonglong number = value.toString().toULongLong(&ok);
        ok = ok && number <= qulonglong(Largest);
    }
    }
    return ok || refuse(error, entityerror::INVALID_FORMAT);
};

// Must stay above TIMESTAMP, which copies this rule during static initialization; in the reverse
// order it would copy a rule not yet constructed. Numeric text passes as well as a number.
const EntityValidator::Rule EntityValidator::LONGLONGINT = [](const QVariant& value, QString& error) {
    bool ok = false;
    value.toLongLong(&ok);
    return ok || refuse(error, entityerror::INVALID_FORMAT);
};

const EntityValidator::Rule EntityValidator::URL = [](const QVariant& value, QString& error) {
    return QUrl(value.toString(), QUrl::StrictMode).isValid() || refuse(error, entityerror::INVALID_FORMAT);
};

const EntityValidator::Rule EntityValidator::IP = [](const QVariant& value, QString& error) {
    return QHostAddress().setAddress(value.toString()) || refuse(error, entityerror::INVALID_FORMAT);
};

// A time stamp is any signed 64-bit number; no range or unit is implied.
const EntityValidator::Rule EntityValidator::TIMESTAMP = EntityValidator::LONGLONGINT;

// An empty text passes, as the loop finds nothing; join this with NON_EMPTY_STRING where a value
// is needed.
const EntityValidator::Rule EntityValidator::NO_INVALID_CHARACTERS = [](const QVariant& value, QString& error) {
    const QString text = value.toString();
    for (const QChar character : text) {
        if (invalidCharacters().contains(character))
            return refuse(error, entityerror::INVALID);
    }
    return true;
};

const EntityValidator::Rule EntityValidator::NON_EMPTY_LIST = [](const QVariant& value, QString& error) {
    if (!isList(value))
        return refuse(error, entityerror::INVALID);
    return !value.toList().isEmpty() || refuse(error, entityerror::EMPTY);
};

// Stops at the first unmet requirement, so "abc" reports only its length. The character classes
// are ASCII: "Ä" does not count as uppercase.
const EntityValidator::Rule EntityValidator::VALID_PASSWORD = [](const QVariant& value, QString& error) {
    if (value.typeId() != QMetaType::QString)
        return refuse(error, entityerror::INVALID);
    static const QRegularExpression digit(QStringLiteral("[0-9]"));
    static const QRegularExpression upper(QStringLiteral("[A-Z]"));
    static const QRegularExpression lower(QStringLiteral("[a-z]"));
    const QString password = value.toString();
    if (password.size() < 8)
        return refuse(error, QStringLiteral("Password must have at least 8 characters."));
    if (!password.contains(digit))
        return refuse(error, QStringLiteral("Password must contain at least one arabic number."));
    if (!password.contains(upper))
        return refuse(error, QStringLiteral("Password must contain at least one uppercase character."));
    if (!password.contains(lower))
        return refuse(error, QStringLiteral("Password must contain at least one lowercase character."));
    return true;
};

// Inner codes go to a scratch string, and the caller gets a message for the user in their place.
// Roles must be numbers written as text: ["3", "x"] is refused with a message naming 'x'.
const EntityValidator::Rule EntityValidator::ROLES = [](const QVariant& value, QString& error) {
    QString ignored;
    if (!STRING_LIST(value, ignored))
        return refuse(error, QStringLiteral("Please use a String Array to create/update the user's role"));
    const QStringList roles = value.toStringList();
    if (roles.isEmpty())
        return refuse(error, QStringLiteral("Please grant at least one role to this user."));
    for (const QString& role : roles) {
        if (!UINT(role, ignored))
            return refuse(error, QStringLiteral("'%1' is invalid integer.").arg(role));
    }
    return true;
};

EntityValidator::EntityValidator(const QString& typeName)
    : typeName(typeName)
{
}

// A key added twice gets both checks; the second rule does not replace the first.
void EntityValidator::addRule(const QString& key, bool required, const Rule& rule)
{
    entries.append({key, required, rule});
}

QString EntityValidator::validateNew(const QVariantMap& body) const
{
    return validate(body, false);
}

QString EntityValidator::validateModification(const QVariantMap& body) const
{
    return validate(body, true);
}

// Shared by both public checks. The key check is virtual, so a derived override takes effect here
// for new data and changes alike.
QString EntityValidator::validate(const QVariantMap& body, bool modification) const
{
    if (!checkForNonAllowedKeys(body))
        return entityerror::INTERNAL;
    for (const EntityInfo& entry : entries) {
        const QString error = validateEntity(body, entry);
        // Nested validators answer "MISSING" for an absent inner key, which a
        // change may leave out as well.
        if (error.isEmpty() || (modification && error == entityerror::MISSING))
            continue;
        if (modification)
            TESK_LOG(Log::DEBUG, 1302, dbLogCategory(), QStringLiteral("Failed validation for modification"),
                Log::createLogParameter(QStringLiteral("type"), typeName),
                Log::createLogParameter(QStringLiteral("key"), entry.key));
        else
            TESK_LOG(Log::DEBUG, 1301, dbLogCategory(), QStringLiteral("Failed validation for new entry"),
                Log::createLogParameter(QStringLiteral("type"), typeName),
                Log::createLogParameter(QStringLiteral("key"), entry.key));
        return error;
    }
    return {};
}

// Starts from all keys of the body and strikes out those with a rule; what is left is refused.
// With rules for name and email, a body holding name and foo leaves foo.
bool EntityValidator::checkForNonAllowedKeys(const QVariantMap& body) const
{
    QStringList refused = body.keys();
    for (const EntityInfo& entry : entries)
        refused.removeAll(entry.key);
    refused.removeDuplicates();
    if (refused.isEmpty())
        return true;
    TESK_LOG(Log::DEBUG, 1303, dbLogCategory(), QStringLiteral("Not allowed keys in request"),
        Log::createLogParameter(QStringLiteral("type"), typeName),
        Log::createLogParameter(QStringLiteral("input_keys"), refused));
    return false;
}

QString EntityValidator::validateEntity(const QVariantMap& body, const EntityInfo& entry) const
{
    const auto found = body.constFind(entry.key);
    if (found == body.constEnd())
        return entry.required ? entityerror::MISSING : QString();
    QString error;
    const bool accepted = entry.rule(found.value(), error);
    // The text outranks the return value: a rule that returned true but wrote an error still
    // refuses. A bare false becomes EMPTY below.
    if (!error.isEmpty())
        return error;
    return accepted ? QString() : entityerror::EMPTY;
}

// Both rules are captured by copy, so the result may outlive its operands. Order matters: b can
// rely on what a has checked, and when a refuses, its error stays as written.
EntityValidator::Rule operator&(const EntityValidator::Rule& a, const EntityValidator::Rule& b)
{
    return [a, b](const QVariant& value, QString& error) { return a(value, error) && b(value, error); };
}

} // namespace tesk::rest
