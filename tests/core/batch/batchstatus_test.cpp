// Who may read a batch's report: the owner, the credential and the caller's
// "fetch" right, row by row.

#include "core/batch/storebatchstatusblock.h"

#include <gtest/gtest.h>

#include <optional>

namespace batchstatus_test {

namespace {

// Ids here are nonzero because 0 has its own meaning in the table: as an owner it marks a batch
// that belongs to nobody, as a caller a credential that matches no user.
constexpr quint32 OWNER = 7;
constexpr quint64 SOMEONE_ELSE = 8;

TEST(BatchStatusTest, TheCallerMayReadTheReportAsOwnerCredentialAndFetchRightDecide)
{
    const QStringList selfOnly{QStringLiteral("selfonly")};
    const QStringList read{QStringLiteral("read")};
    // Neither value is "anyone", so holding both must not open another user's batch.
    const QStringList selfOnlyAndRead{QStringLiteral("selfonly"), QStringLiteral("read")};
    const QStringList anyone{QStringLiteral("anyone")};
    struct Case
    {
        const char* what;
        quint32 owner;
        // False outranks the other columns for an owned batch: the rows expect APIKEY_MISSING even
        // with the owner's id or an "anyone" right.
        bool credential;
        quint64 caller;
        // The "fetch" right; absent when not given.
        std::optional<QStringList> fetch;
        // Empty means the report may be read. QString compares null and empty as equal, so either
        // form of an empty result passes.
        const char* refusal;
    };
    // For an owned batch without "anyone", a wrong caller gives APIKEY_INVALID, while the owner
    // lacking the right gives PERMISSION_DENIED. A batch with owner 0 is open without a
    // credential, yet once one is given it takes a known caller and "anyone": caller 8 with "read"
    // is denied, with "anyone" allowed.
    const Case cases[] = {
        {"owned, no credential", OWNER, false, 0, read, "APIKEY_MISSING"},
        {"owned, no credential, the owner's id", OWNER, false, OWNER, read, "APIKEY_MISSING"},
        {"owned, no credential, anyone's reader", OWNER, false, 0, anyone, "APIKEY_MISSING"},
        {"owned, the owner without fetch", OWNER, true, OWNER, std::nullopt, "PERMISSION_DENIED"},
        {"owned, another user without fetch", OWNER, true, SOMEONE_ELSE, std::nullopt, "APIKEY_INVALID"},
        {"owned, an unknown credential", OWNER, true, 0, std::nullopt, "APIKEY_INVALID"},
        {"owned, the owner with selfonly", OWNER, true, OWNER, selfOnly, ""},
        {"owned, another user with selfonly", OWNER, true, SOMEONE_ELSE, selfOnly, "APIKEY_INVALID"},
        {"owned, the owner with read", OWNER, true, OWNER, read, ""},
        {"owned, another user with read", OWNER, true, SOMEONE_ELSE, read, "APIKEY_INVALID"},
        {"owned, another user with selfonly and read", OWNER, true, SOMEONE_ELSE, selfOnlyAndRead, "APIKEY_INVALID"},
        {"owned, another user with anyone", OWNER, true, SOMEONE_ELSE, anyone, ""},
        {"owned, the owner with anyone", OWNER, true, OWNER, anyone, ""},
        {"owned, another user with anyone in capitals", OWNER, true, SOMEONE_ELSE, QStringList{"ANYONE"},
         "APIKEY_INVALID"},
        // An empty list is no right, as for the scan history.
        {"owned, the owner with an empty fetch", OWNER, true, OWNER, QStringList(), "PERMISSION_DENIED"},
        {"owned, another user with an empty fetch", OWNER, true, SOMEONE_ELSE, QStringList(), "APIKEY_INVALID"},
        {"nobody's, no credential", 0, false, 0, std::nullopt, ""},
        {"nobody's, without fetch", 0, true, SOMEONE_ELSE, std::nullopt, "PERMISSION_DENIED"},
        {"nobody's, with selfonly", 0, true, SOMEONE_ELSE, selfOnly, "PERMISSION_DENIED"},
        {"nobody's, with read", 0, true, SOMEONE_ELSE, read, "PERMISSION_DENIED"},
        {"nobody's, with anyone", 0, true, SOMEONE_ELSE, anyone, ""},
        {"nobody's, an unknown credential", 0, true, 0, std::nullopt, "PERMISSION_DENIED"},
        {"nobody's, an unknown credential with anyone", 0, true, 0, anyone, "PERMISSION_DENIED"},
        {"nobody's, with an empty fetch", 0, true, SOMEONE_ELSE, QStringList(), "PERMISSION_DENIED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The unrelated "users" right is in every row, so a "read" held under another name must
        // not count as "fetch".
        tesk::rest::Rights rights{{QStringLiteral("users"), read}};
        // An absent right leaves the key out, whereas an empty list inserts it without values; the
        // rows expect the same refusal for both.
        if (c.fetch)
            rights.insert(QStringLiteral("fetch"), *c.fetch);
        EXPECT_EQ(tesk::core::batchStatusRefusal(c.owner, c.credential, c.caller, rights),
                  QString::fromLatin1(c.refusal));
    }
}

} // namespace

} // namespace batchstatus_test
