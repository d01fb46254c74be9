#pragma once

#include <QtCore/QString>

#include <string>

namespace tesk {

// The product version shown in start logs, version replies and update queries.
QString getVersion();
// The four-letter product identifier sent with update queries.
std::string getProductId();

} // namespace tesk
