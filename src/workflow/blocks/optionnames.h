#pragma once

#include <QtCore/QString>

namespace tesk::workflow {

// The option that names the variable a block writes its result to.
inline const QString OUTPUT_OPTION = QStringLiteral("output");

} // namespace tesk::workflow
