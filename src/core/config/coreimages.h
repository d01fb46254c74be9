#pragma once

#include <QtCore/QString>

namespace tesk::core {

// The logo a fresh installation puts on its exported PDF reports: the
// product's name on a plain ground. Readable once initCoreImages() has run.
inline const QString DEFAULT_LOGO_PDF_RESOURCE = QStringLiteral(":/resources/images/default_exported_logo_pdf.png");

// Makes the core's embedded images readable. Any thread, any number of times.
void initCoreImages();

} // namespace tesk::core
