#pragma once

#include <QtCore/QString>

namespace tesk::update {

// Deletes the package folder at path with everything in it; a link in its
// place is removed itself, never what it points to. A missing path counts as
// deleted. Any thread.
bool deletePackageFolder(const QString& path);

} // namespace tesk::update
