#pragma once

#include <QtCore/QString>

namespace authtest {

// The key the test's browser holds in its attempt cookie.
inline const QString BrowserKey = QStringLiteral("0123456789abcdef0123456789abcdef");

} // namespace authtest
