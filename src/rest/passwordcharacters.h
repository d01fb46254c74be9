#pragma once

#include <QtCore/QString>

namespace tesk::rest {

// The characters other than letters and digits that the password policy's
// complexity message lists, in its order; generated passwords draw from them.
inline const QString PASSWORD_SPECIAL_CHARACTERS = QStringLiteral("~!@#$%^&*_-+=`|(){}[]:;\"'<>,.?/");

} // namespace tesk::rest
