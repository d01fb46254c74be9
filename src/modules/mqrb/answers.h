#pragma once

#include "common/extension/mqrbwire.h"

#include <QtCore/QVariantMap>

// The answers the module's parts give.
namespace tesk::mqrb {

inline QVariantMap failure(qint16 code, const QString& error)
{
    return {{key::rc(), int(code)}, {key::error(), error}};
}

inline QVariantMap success()
{
    return {{key::rc(), int(rc::Ok)}, {key::output(), QVariantMap()}};
}

} // namespace tesk::mqrb
