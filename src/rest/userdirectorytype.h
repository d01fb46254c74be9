#pragma once

#include <QtCore/QtGlobal>

namespace tesk::rest {

// The kind of a user directory; 0 stands for an unknown kind.
enum class UserDirectoryType : quint32 {
    Local = 1,
    Ldap = 2,
    ActiveDirectory = 3,
    OpenIdConnect = 4,
    Saml = 5,
};

} // namespace tesk::rest
