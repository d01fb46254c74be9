#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// The update settings' key that deletes imported packages.
inline const QString UPDATE_DELETE_AFTER_IMPORT_KEY = QStringLiteral("deleteafterimport");
// Where packages come from, and the source whose updates are started by hand.
inline const QString UPDATE_SOURCE_KEY = QStringLiteral("source");
inline const QString UPDATE_SOURCE_MANUAL = QStringLiteral("manual");
inline const QString UPDATE_SOURCE_INTERNET = QStringLiteral("internet");
inline const QString UPDATE_SOURCE_FOLDER = QStringLiteral("folder");
// The windows in which no package is tested.
inline const QString UPDATE_DISABLED_TIMES_KEY = QStringLiteral("disabledupdate");
// The update server's base address in "/admin/config/updateurl".
inline const QString UPDATE_URL_KEY = QStringLiteral("updateurl");
// The minutes between scheduled checks, the folder watched for packages,
// and "/admin/config/updateurl"'s update mode.
inline const QString UPDATE_PERIOD_KEY = QStringLiteral("autoupdateperiod");
inline const QString UPDATE_PICKUP_FOLDER_KEY = QStringLiteral("pickupfolder");
inline const QString UPDATE_MODE_KEY = QStringLiteral("updatemode");

// Checks "/admin/config/update", in this order, each key required but the
// last ("Missing key: <key>"; a value that fails is "Invalid value: <key>"):
// - "autoupdateperiod": a whole number of minutes from 1 to 10080 (a week);
// - "source": the text "internet", "folder" or "manual";
// - "pickupfolder": a text, empty for none, else an absolute path without
//   "." or ".." components naming a writable folder; the folders missing on
//   the way are created with mode 0700 (the folder receives packages to
//   install, so only the core's account may write into it);
// - "deleteafterimport": a bool (not a number or a text);
// - "disabledupdate": a list of objects, each with "days" one day from "1"
//   (Monday) to "7" or two joined by "-", and "from" and "to" whole minutes
//   of the day from 0 to 1439;
// - "skipenginedependency": when present, a bool.
// Keeps nothing and never throws. Any thread; two calls that create one
// pick-up folder at once both succeed.
class UpdateValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

// Checks "/admin/config/updateurl": "updateurl" present ("Missing update
// source info") and a text, either empty (the update address of the
// configuration file) or a scheme of 3 to 9 letters, "://" and no blank
// after it ("Invalid update source info"); "updatemode", when present,
// exactly "online" or "offline" ("Invalid update mode info"). Keeps nothing,
// never throws; any thread.
class UpdateUrlValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
