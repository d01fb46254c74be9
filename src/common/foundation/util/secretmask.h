#pragma once

#include <QtCore/QVariant>

namespace tesk {

// A copy of the value fit for a log line: in every map, at any depth, the
// values under "password", "private_password" and "pin_code" read "***".
QVariant maskSecrets(const QVariant& value);

} // namespace tesk
