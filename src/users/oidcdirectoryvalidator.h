#pragma once

#include "users/ssodirectoryvalidator.h"

namespace tesk::rest {

// The validator of OpenID Connect directories: "version" "1.0",
// "user_identified_by", the client settings "sp" (its "login_url" holding
// "/ssologin/oidc/" with text on both sides), the provider metadata "idp"
// and "role". A mapping rule of "role" must name a claim and a scope that
// the same body's "idp" declares. The module's validation message is 2014.
class OidcDirectoryValidator : public SsoDirectoryValidator
{
public:
    explicit OidcDirectoryValidator(ServiceRegistry* registry);
};

} // namespace tesk::rest
