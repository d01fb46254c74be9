/*
 * Validates the "role" settings of a directory from the outside in. The role functor builds a
 * validator for the whole object, which picks the default-role check or the list of mapping rules
 * by the option; each mapping rule then checks its match values, and these check their role ids
 * against the role store. An error text travels back up through the same calls, and an empty one
 * means acceptance. Nothing is cached between checks, so a role that was added or removed counts
 * from the next check on.
 */
#include "users/ssorolevalidator.h"

#include "common/foundation/serviceregistry.h"
#include "rest/configdb.h"
#include "users/rolefeature.h"
#include "users/ssosettingkeys.h"

#include <QtCore/QSet>

namespace tesk::rest {

namespace {

const QString SSO_MATCH_TYPE_REGEX = QStringLiteral("regex");
const QString SSO_MATCH_TYPE_PROGRAMMING = QStringLiteral("program");
const QString ERROR_INVALID_MATCH_TYPE = QStringLiteral("Invalid matching type");
const QString ERROR_NOT_EXISTED_ROLE = QStringLiteral("User role doesn't exist");
const QString ERROR_INVALID_FORMAT = QStringLiteral("Invalid format");
const QString ERROR_INVALID_ROLE_OPTION = QStringLiteral("Invalid role option");
const QString ERROR_INVALID_ROLE_DETAILS = QStringLiteral("Invalid role details");

// Sets the text and returns false, so that a rule can refuse in a single expression.
bool refuseRole(QString& error, const QString& text)
{
    error = text;
    return false;
}

// The ids of the roles that exist now; empty when there is no role store.
QSet<quint64> existingRoleIds(ServiceRegistry* registry)
{
    // Any missing link in this chain leads to the empty set, and then no id is accepted.
    const ConfigDb* configDb = registry ? registry->get<ConfigDb>() : nullptr;
    auto* roles = configDb ? qobject_cast<RoleFeature*>(configDb->selectConfigFeature(ROLE)) : nullptr;
    QSet<quint64> ids;
    if (!roles)
        return ids;
    for (const Role& role : roles->getRoles(false))
        ids.insert(role.id());
    return ids;
}

// A role id is read as a signed 32-bit number, as the login's matching reads it.
bool namesRole(const QSet<quint64>& ids, const QVariant& value)
{
    // Widened through the signed type: -1 becomes 18446744073709551615 instead of some small
    // number that could be a role's id.
    return ids.contains(quint64(qint64(value.toInt())));
}

class SsoMatchValueValidator : public EntityValidator
{
public:
    explicit SsoMatchValueValidator(ServiceRegistry* registry)
        : EntityValidator(QStringLiteral("MatchValue"))
    {
        addRule(ssokey::TYPE, true, NON_EMPTY_STRING & SSO_VALID_MATCH_TYPE);
        addRule(ssokey::CONDITION, true, NON_EMPTY_STRING);
        addRule(ssokey::ROLE_IDS, true, NON_EMPTY_LIST & Rule([registry](const QVariant& value, QString& error) {
                    const QVariantList list = value.toList();
                    // Read once for the whole list, so all its ids are compared with the same set.
                    // With roles 1 and 2 existing, [2, 9] passes the first id and is refused at 9
                    // with "User role doesn't exist".
                    const QSet<quint64> ids = existingRoleIds(registry);
                    for (const QVariant& element : list) {
                        if (!UINT(element, error))
                            return false;
                        if (!namesRole(ids, element))
                            return refuseRole(error, ERROR_NOT_EXISTED_ROLE);
                    }
                    return true;
                }));
    }
};

// Built for one check of a "role" object; its details rule reads the option
// that its option rule recorded just before.
class SharedRoleValidator : public EntityValidator
{
public:
    SharedRoleValidator(const QSharedPointer<SsoMatchValidator>& match,
                        const QSharedPointer<SsoDefaultRoleValidator>& defaultRole)
        : EntityValidator(QStringLiteral("Role"))
    {
        // Shared by the two rules below, which outlive this constructor. The option rule must be
        // added before the details rule, or the latter would find an empty text and refuse.
        const auto option = QSharedPointer<QString>::create();
        // Takes any non-empty text; an unknown option is refused by the details rule, which has to
        // tell the options apart anyway.
        addRule(ssokey::OPTION, true, NON_EMPTY_STRING & Rule([option](const QVariant& value, QString&) {
                    *option = value.toString();
                    return true;
                }));
        addRule(ssokey::DETAILS, true, [option, match, defaultRole](const QVariant& value, QString& error) {
            // Receives the general text of the shape checks, which is dropped in favour of
            // "Invalid role details".
            QString scratch;
            if (*option == ssokey::DEFAULT_ROLE) {
                if (!NON_EMPTY_JSON_OBJECT(value, scratch))
                    return refuseRole(error, ERROR_INVALID_ROLE_DETAILS);
                error = defaultRole->validateNew(value.toMap());
                return error.isEmpty();
            }
            if (*option == ssokey::ROLE_MAPPING) {
                if (!NON_EMPTY_LIST(value, scratch))
                    return refuseRole(error, ERROR_INVALID_ROLE_DETAILS);
                // Hands over the error of the first mapping rule that fails, unchanged.
                return SSoNewMatchFunctor(match)(value, error);
            }
            return refuseRole(error, ERROR_INVALID_ROLE_OPTION);
        });
    }
};

} // namespace

// The comparison is exact, so "Regex" is refused.
const EntityValidator::Rule SSO_VALID_MATCH_TYPE = [](const QVariant& value, QString& error) {
    const QString text = value.toString();
    return text == SSO_MATCH_TYPE_REGEX || text == SSO_MATCH_TYPE_PROGRAMMING
           || refuseRole(error, ERROR_INVALID_MATCH_TYPE);
};

SsoMatchValidator::SsoMatchValidator(ServiceRegistry* registry)
    : EntityValidator(QStringLiteral("Match"))
{
    addRule(ssokey::KEY, true, NON_EMPTY_STRING);
    addRule(ssokey::VALUES, true, NON_EMPTY_LIST & Rule([registry](const QVariant& value, QString& error) {
                // One validator serves all elements of the list, yet its "role_ids" rule reads the
                // role store anew for each of them.
                const SsoMatchValueValidator values(registry);
                const QVariantList list = value.toList();
                for (const QVariant& element : list) {
                    // Tested before the conversion, because toMap() turns a value of another type
                    // into an empty map, and the error would then be about a missing key instead
                    // of the format.
                    if (element.typeId() != QMetaType::QVariantMap)
                        return refuseRole(error, ERROR_INVALID_FORMAT);
                    error = values.validateNew(element.toMap());
                    if (!error.isEmpty())
                        return false;
                }
                return true;
            }));
}

SsoMatchValidator::~SsoMatchValidator() = default;

SsoDefaultRoleValidator::SsoDefaultRoleValidator(ServiceRegistry* registry)
    : EntityValidator(QStringLiteral("Default role"))
{
    // UINT is needed beside the lookup: toInt() reads a text such as "abc" as 0, which would then
    // be looked up as role 0.
    addRule(ssokey::DEFAULT, true, UINT & Rule([registry](const QVariant& value, QString& error) {
                return namesRole(existingRoleIds(registry), value) || refuseRole(error, ERROR_NOT_EXISTED_ROLE);
            }));
}

SsoDefaultRoleValidator::~SsoDefaultRoleValidator() = default;

SSoNewMatchFunctor::SSoNewMatchFunctor(QSharedPointer<SsoMatchValidator> match)
    : m_match(std::move(match))
{
}

bool SSoNewMatchFunctor::operator()(const QVariant& value, QString& error) const
{
    const QVariantList rules = value.toList();
    // An empty list is accepted here; the details rule has already refused it by then.
    for (const QVariant& rule : rules) {
        if (rule.typeId() != QMetaType::QVariantMap)
            return refuseRole(error, ERROR_INVALID_FORMAT);
        error = m_match->validateNew(rule.toMap());
        if (!error.isEmpty())
            return false;
    }
    return true;
}

SsoNewRoleFunctor::SsoNewRoleFunctor(QSharedPointer<SsoMatchValidator> match,
                                     QSharedPointer<SsoDefaultRoleValidator> defaultRole)
    : m_match(std::move(match))
    , m_defaultRole(std::move(defaultRole))
{
}

bool SsoNewRoleFunctor::operator()(const QVariant& value, QString& error) const
{
    // A new validator for each call, because it records the option while it runs. Keeping one as a
    // member would let two checks on different threads overwrite each other's option. The two
    // validators passed in hold no such state and are shared.
    error = SharedRoleValidator(m_match, m_defaultRole).validateNew(value.toMap());
    return error.isEmpty();
}

} // namespace tesk::rest
