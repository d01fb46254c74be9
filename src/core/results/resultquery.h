#pragma once

#include "rest/right.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

namespace tesk::rest {
class RuleFeature;
}

namespace tesk::core {

// What the result-query blocks of one run hand each other through the
// context, and the page options they read alike. No state; run's thread.

// The earliest upload time, in milliseconds since the epoch, that a hash
// lookup may reach; 0 for no limit. Written by the visibility block.
inline const QString TIME_LIMITER_VARIABLE = QStringLiteral("timeLimiter");
// The document of the item the visibility block found, for the query block
// to take out of the context instead of looking the item up again; it
// carries the item's owner (unsigned 32-bit user id) under CACHED_OWNER_KEY.
inline const QString CACHED_SCAN_REQUEST_VARIABLE = QStringLiteral("_cached_scan_request");
inline const QString CACHED_OWNER_KEY = QStringLiteral("userId");

// Names the variable that receives the refusal code.
inline const QString RESULT_ERROR_OPTION = QStringLiteral("error");
// The caller's user id and "fetch" right list, as the visibility block
// writes them.
inline const QString RESULT_USER_ID_OPTION = QStringLiteral("user_id");
inline const QString RESULT_FETCH_RIGHT_OPTION = QStringLiteral("fetch_right");
inline const QString FIRST_INDEX_OPTION = QStringLiteral("first_index");
inline const QString PAGE_SIZE_OPTION = QStringLiteral("page_size");
inline const QString SELFONLY_OPTION = QStringLiteral("selfonly");

// Children on a page when the request names no size.
inline constexpr quint64 DEFAULT_RESULT_PAGE_SIZE = 50;

// The page of a document's extracted or batched children, and whether the
// document leaves out the members that describe its parent.
struct ResultPage
{
    quint64 firstIndex = 0;
    quint64 pageSize = DEFAULT_RESULT_PAGE_SIZE;
    bool selfOnly = false;
};

// Declares FIRST_INDEX_OPTION and PAGE_SIZE_OPTION: optional context
// references, numbers or texts, as query parameters arrive.
void declarePageOptions(workflow::BaseWorkflowBlock& block);
// declarePageOptions() and SELFONLY_OPTION (an optional text, written in
// the definition or a context reference).
void declareResultPageOptions(workflow::BaseWorkflowBlock& block);

// FIRST_INDEX_OPTION as a whole number, 0 when absent; a value that is no
// whole number from 0 on throws tesk::RestException 400 "Invalid value type
// for option 'first_index'".
quint64 readFirstIndex(workflow::BaseWorkflowBlock& block);

// PAGE_SIZE_OPTION of a listing as a whole number, DEFAULT_RESULT_PAGE_SIZE
// when absent or 0, at most workflow::MAX_PAGE_SIZE; anything else (a
// negative number or one above the most too) throws
// tesk::RestException 400 "Invalid value type for option 'page_size'".
quint64 readPageSize(workflow::BaseWorkflowBlock& block);

// Reads the options declareResultPageOptions() declares: the first index
// (0 when absent), the page size (absent or 0: DEFAULT_RESULT_PAGE_SIZE; at
// most workflow::MAX_PAGE_SIZE) and the self-only flag (isSelfOnly()). A
// page value that is no whole number of its range throws
// tesk::RestException 400 "Invalid value type for option '<name>'".
ResultPage readResultPage(workflow::BaseWorkflowBlock& block);

// True for the text "true" in any letter case and for exactly "1".
bool isSelfOnly(const QVariant& value);

// The rule id a hash lookup under the rule of that name is bounded to: -1
// (any rule) for an empty name, 0 (which no request has) for a name no rule
// has.
qint32 hashLookupRuleId(rest::RuleFeature& rules, const QString& name);

// How far a caller's "fetch" operations reach: None for no operation (an
// absent or empty list), Anyone when one is rest::ANYONE_SCOPE (letter case
// counts), Own, the caller's own items, for any other list. Pure.
enum class FetchScope { None, Own, Anyone };
FetchScope fetchScopeOf(const QStringList& fetch);

// Whether the caller (id 0: no session) may read an item of owner (0:
// nobody's), by the caller's "fetch" operations: its own in any scope,
// nobody's when it has no session either, any other only in the scope
// Anyone. The one reading of the right for results, child listings,
// blocked leaves, batch reports and certificates. Pure.
bool callerMayFetch(quint32 owner, quint64 callerId, const QStringList& fetch);
// The same of the caller's rights map.
bool callerMayFetch(quint32 owner, quint64 callerId, const rest::Rights& rights);

} // namespace tesk::core
