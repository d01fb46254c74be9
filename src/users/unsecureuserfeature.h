#pragma once

#include "users/userfeature.h"

namespace tesk::rest {

// The user store whose first-start account has a name and password the
// deployment chooses, instead of the wizard's account without password.
class UnsecureUserFeature : public UserFeature
{
    Q_OBJECT

public:
    // Throws tesk::Exception when the name or the password is empty. The
    // registry is not owned and may be null.
    UnsecureUserFeature(ServiceRegistry* registry, const QString& defaultEmail, const QString& userName,
                        const QString& password);
    ~UnsecureUserFeature() override;

    QString defaultUserPassword() const override;
    QString defaultUserName() const override;

private:
    const QString userName;
    const QString password;
};

} // namespace tesk::rest
