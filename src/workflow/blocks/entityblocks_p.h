#pragma once

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <utility>

namespace tesk::workflow::entityblock {

// The status and body of a deletion the feature refused with the error text
// (not empty): the features' error object {"error_code": 400 to 599,
// "error": message} gives that status and {"err": message}; any other text
// (a message holding a double quote breaks the object the features build)
// still refuses, with 400 and {"err": the whole text}. Pure.
std::pair<int, QVariantMap> deleteRefusal(const QString& error);

} // namespace tesk::workflow::entityblock
