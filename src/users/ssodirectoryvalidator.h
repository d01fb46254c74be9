#pragma once

#include "rest/userdirectoryvalidator.h"

#include <QtCore/QSharedPointer>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::rest {

class SsoMatchValidator;

// Base of the single-sign-on directory validators. A body is checked in
// three stages, alike for a new directory and a change (which the store has
// already merged with the stored settings, so every required key must be
// there): the field rules as for a new directory; then each "support_" flag
// of "sp" that is true must have its setting; then the "auth" module's
// validation message (mid given by the subclass) vets "idp" and "sp", the
// settings whose flag is false left out. The module's refusal is its "error"
// text; a module that cannot be reached, or refuses without a text, gives
// "Extension invoke failed". Built for one request and used by one thread;
// the registry (not owned, may be null) gives the extension manager and the
// role store.
class SsoDirectoryValidator : public UserDirectoryValidator
{
public:
    SsoDirectoryValidator(const QString& typeName, ServiceRegistry* registry, int extensionMid);

    QString validateNew(const QVariantMap& body) const override;
    QString validateModification(const QVariantMap& body) const override;
    QString validateSsoData(const QVariantMap& body) const;

protected:
    // Appends the required "role" rule over the match validator and a new
    // default-role validator, both owned by the rule from then on.
    void addRoleRule(const QSharedPointer<SsoMatchValidator>& match);

    ServiceRegistry* const registry;

private:
    const int extensionMid;
};

} // namespace tesk::rest
