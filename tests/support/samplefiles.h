#pragma once

#include <QtCore/QByteArray>

namespace testsupport {

// The anti-virus test file, put together at run time so that no file of the
// project holds it whole.
inline QByteArray eicar()
{
    return QByteArray("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-" + "ANTIVIRUS-TEST-FILE!$H+H*";
}

} // namespace testsupport
