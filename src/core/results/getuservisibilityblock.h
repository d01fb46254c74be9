#pragma once

#include "rest/rule.h"
#include "workflow/blocks/basevalidaterequestblock.h"

#include <QtCore/QString>

#include <optional>

namespace tesk::core {

// Decides how much of a scan result the caller of a result query may see,
// ahead of the block that answers the query, and writes that level
// (rest::Visibility) under "output".
//
// The caller is the user of the request's session cookie (which needs the
// CSRF token header unless "skip_csrf_token"), else of "session_id", else of
// the "apikey" header. When one of those was presented, the caller's user id
// goes under the key "user_id" names and its "fetch" right list under the
// key "fetch_right" names; an unidentified caller has user id 0 and no
// roles.
//
// Mode "type" "Highest": the most any configured rule grants the caller's
// roles, 0 without rules; nothing is looked up. Any other mode looks up the
// item "input" names: a scan request of that data id, else the latest
// finished one of that hash (32, 40 or 64 characters) uploaded within
// "timerange" hours (written as TIME_LIMITER_VARIABLE) under the rule named
// "rule" (any rule when empty), else the quarantine record of that data id.
// "Owner": 4 when the caller owns the item or it has no owner, else 0. Rule
// mode (any other text): what the item's rule grants the caller's roles,
// raised to 1 for its owner (and for everyone when it has no owner); 1 for
// an item without a rule; a rule that no longer exists grants nothing.
// With "store_scanrequest" the item's scan-result document (a scan
// request's with the page the page options and "selfonly" give, its
// lookup type "type" read as one; a quarantine record's as stored) goes
// under CACHED_SCAN_REQUEST_VARIABLE with the item's owner.
//
// A caller, an item or a rule the database could not give while it was out
// of reach is tesk::RestException 503 naming it (see getUser()).
//
// Fails (false, no level written) with "TIME_RANGE_INVALID" under the key
// "error" names when a hash lookup is needed and "timerange" is not a whole
// number of hours from 0 to MAX_TIME_RANGE_HOURS, and when the scan
// database, the rule store or the quarantine it needs is missing. A page
// option that is no whole number of its range is RestException 400 before
// anything is written. Run's thread.
class GetUserVisibilityBlock : public workflow::BaseValidateRequestBlock
{
public:
    explicit GetUserVisibilityBlock(workflow::WorkflowContext& context);
    ~GetUserVisibilityBlock() override;
    static QString blockName() { return QStringLiteral("GetUserVisibility"); }
    bool run() override;

private:
    // The text of an optional option; empty when it is not given.
    QString optionText(const QString& name);
};

// How the block decides the level, by its "type" text (letter case counts).
enum class VisibilityMode { Highest, Owner, Rule };
VisibilityMode visibilityModeOf(const QString& type);

// A year.
inline constexpr int MAX_TIME_RANGE_HOURS = 8760;

// The earliest upload time, in milliseconds since the epoch, that a hash
// lookup made at nowMs may reach back to for the text of hours; 0 (no limit)
// for an empty text and for "0". nullopt when the text is not a base-10
// whole number from 0 to MAX_TIME_RANGE_HOURS. Pure.
std::optional<quint64> hashLookupTimeLimit(const QString& hours, qint64 nowMs);

} // namespace tesk::core
