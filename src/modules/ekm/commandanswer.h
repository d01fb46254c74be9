#pragma once

#include "common/extension/ekmwire.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::ekm {

// The answer of a command that succeeded: {"rc": 0, "output"}.
inline QVariantMap commandSuccess(const QVariantMap& output = {})
{
    return {{key::rc(), int(rc::Ok)}, {key::output(), output}};
}

// The answer of a command that failed: the code, and the text both at the
// top and in "output", where the core's client reads it.
inline QVariantMap commandFailure(qint16 code, const QString& text)
{
    return {{key::rc(), int(code)}, {key::error(), text}, {key::output(), QVariantMap{{key::error(), text}}}};
}

} // namespace tesk::ekm
