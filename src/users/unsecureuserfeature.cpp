#include "users/unsecureuserfeature.h"

#include "common/foundation/exception.h"

namespace tesk::rest {

UnsecureUserFeature::UnsecureUserFeature(ServiceRegistry* registry, const QString& defaultEmail,
                                         const QString& userName, const QString& password)
    : UserFeature(registry, defaultEmail)
    , userName(userName)
    , password(password)
{
    if (userName.isEmpty() || password.isEmpty())
        throw Exception(QStringLiteral("Cannot create the default account: its name and password must not be empty"), 0);
}

UnsecureUserFeature::~UnsecureUserFeature() = default;

QString UnsecureUserFeature::defaultUserPassword() const
{
    return password;
}

QString UnsecureUserFeature::defaultUserName() const
{
    return userName;
}

} // namespace tesk::rest
