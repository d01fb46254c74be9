#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Where the state of the start-up pages is stored, and its keys: whether
// they have been shown and whether they are skipped.
inline const QString FIRST_START_PAGE_CONFIG_PATH = QStringLiteral("/admin/firststartpage");
inline const QString FIRST_START_PAGE_FINISHED_KEY = QStringLiteral("finished");
inline const QString FIRST_START_PAGE_SKIP_KEY = QStringLiteral("skip_startup_pages");

// Checks "/admin/firststartpage": "finished" a boolean, else
// "INVALID_PARAMETERS"; then "version" present and a whole number, else
// "INVALID_PARAMETERS: version". Any thread.
class IntroPageValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
