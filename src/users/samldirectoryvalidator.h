#pragma once

#include "users/ssodirectoryvalidator.h"

namespace tesk::rest {

// The validator of SAML directories: "version" "2.0", the provider "idp"
// with its log-in and optional log-out bindings, the client settings "sp"
// (its "login_url" holding "/ssologin/saml/" with text on both sides),
// "user_identified_by" and "role". Certificates and keys are tested for
// their type only here; the module's validation message (1015) reads them.
class SamlDirectoryValidator : public SsoDirectoryValidator
{
public:
    explicit SamlDirectoryValidator(ServiceRegistry* registry);
};

} // namespace tesk::rest
