#pragma once

// Rule builders the single-sign-on directory validators share.

#include "rest/entityvalidator.h"

namespace tesk::rest::ssorule {

// Checks an object with a fresh V as a new object; a value that is no
// object is checked as an empty one.
template<typename V>
EntityValidator::Rule nested()
{
    return [](const QVariant& value, QString& error) {
        error = V().validateNew(value.toMap());
        return error.isEmpty();
    };
}

// Accepts exactly the text; otherwise "Unsupported version".
EntityValidator::Rule version(const QString& version);

// Accepts text that the pattern (default options) matches; otherwise the message.
EntityValidator::Rule matching(const QString& pattern, const QString& message);

// The messages of the URL patterns of both kinds of directory.
inline const QString ERROR_LOGIN_URL_FORMAT_NOT_MATCH = QStringLiteral("Login URL format does not match");
inline const QString ERROR_LOGOUT_URL_FORMAT_NOT_MATCH = QStringLiteral("Logout URL format does not match");

} // namespace tesk::rest::ssorule
