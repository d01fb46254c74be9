// The rights test of the child and blocked-leaf queries, as their options
// hand the caller over.

#include "core/results/childqueries.h"

#include "childqueriestestsupport.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/workflowcontext.h"

#include <gtest/gtest.h>

namespace childqueries_test {

namespace {

using childquerytest::Caller;

// Declares the child-query options and asks whether the caller may see a
// request of the owner, as the two blocks do.
class FetchProbe : public tesk::workflow::BaseWorkflowBlock
{
public:
    FetchProbe(tesk::workflow::WorkflowContext& context, quint32 owner)
        : BaseWorkflowBlock(context)
        , m_owner(owner)
    {
        // The options are declared while the probe is built, so start() already knows them when it
        // is handed the values.
        tesk::core::declareChildQueryOptions(*this);
    }

    bool run() override
    {
        // The answer goes into a member because the return value of run() tells whether the block
        // itself succeeded. A refused caller is still a successful run here.
        allowed = tesk::core::fetchAllowedByOptions(*this, m_owner);
        return true;
    }

    bool allowed = false;

private:
    const quint32 m_owner;
};

TEST(ChildQueriesTest, TheFetchRightsDecideWhoSeesARequestAsTheResultRouteReadsThem)
{
    // An invalid variant makes Caller::options() leave the variable out of the context, so the
    // option that refers to it reads as absent. The empty list below is a valid value and is put
    // into the context, which lets the cases tell "no rights given" from "an empty list given".
    const QVariant noUser;
    const QVariant noRights;
    const QStringList none;
    const QStringList selfOnly{QStringLiteral("selfonly")};
    const QStringList read{QStringLiteral("read")};
    const QStringList anyone{QStringLiteral("anyone")};
    struct Case
    {
        const char* what;
        // Owner 0 marks a request that belongs to nobody.
        quint32 owner;
        // A variant lets a case pass no user, an int or a quint64. The widest case gives
        // 4294967303, which would turn into 7 if it were cut to 32 bits.
        QVariant user;
        QVariant rights;
        bool allowed;
    };
    // Without a user, a request of owner 0 is open whatever the rights, and a request of owner 7
    // stays closed even with "anyone". A user other than 0 needs a right: "selfonly" or "read"
    // opens a request of the same id, "anyone" opens the others too, and nobody's request counts
    // as another user's.
    const Case cases[] = {
        {"no rights, nobody's request, no user", 0, noUser, noRights, true},
        {"an empty list, nobody's request, no user", 0, noUser, none, true},
        {"no rights, nobody's request, user 0", 0, 0, none, true},
        {"no rights, nobody's request, a user", 0, 7, none, false},
        {"no rights, the owner", 7, 7, noRights, false},
        {"an empty list, the owner", 7, 7, none, false},
        {"no rights, no user", 7, noUser, noRights, false},
        {"selfonly, the owner", 7, 7, selfOnly, true},
        {"selfonly, the owner as a wider number", 7, quint64(7), selfOnly, true},
        {"selfonly, another user", 7, 8, selfOnly, false},
        {"selfonly, no user", 7, noUser, selfOnly, false},
        {"selfonly, nobody's request, no user", 0, noUser, selfOnly, true},
        {"selfonly, nobody's request, a user", 0, 8, selfOnly, false},
        {"read, the owner", 7, 7, read, true},
        {"read, another user", 7, 8, read, false},
        {"read, no user", 7, noUser, read, false},
        {"read, nobody's request, a user", 0, 8, read, false},
        {"selfonly beside read, another user", 7, 8, QStringList{"selfonly", "read"}, false},
        {"anyone, another user", 7, 8, anyone, true},
        {"anyone beside read, another user", 7, 8, QStringList{"read", "anyone"}, true},
        {"anyone, no user", 7, noUser, anyone, false},
        {"anyone, nobody's request, a user", 0, 8, anyone, true},
        {"anyone in another letter case, another user", 7, 8, QStringList{"Anyone"}, false},
        // A caller id beyond 32 bits is not the owner of its low 32 bits.
        {"selfonly, an id that only ends like the owner's", 7, (quint64(1) << 32) + 7, selfOnly, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The context is new for each case, because a user or right list left by an earlier case
        // would stand in for one that this case leaves out.
        tesk::workflow::WorkflowContext context;
        const Caller caller{c.user, c.rights};
        QVariantMap options = caller.options(context);
        options.insert(QStringLiteral("data_id"), QStringLiteral("&id"));
        options.insert(QStringLiteral("output"), QStringLiteral("out"));
        options.insert(QStringLiteral("error"), QStringLiteral("err"));
        context.insert(QStringLiteral("id"), QStringLiteral("0123456789abcdef0123456789abcdef"));
        FetchProbe probe(context, c.owner);
        // The start has to succeed before the answer is compared: a probe that did not run still
        // holds its initial false, which would match the cases that expect a refusal.
        ASSERT_TRUE(probe.start(options));
        EXPECT_EQ(probe.allowed, c.allowed);
    }
}

} // namespace

} // namespace childqueries_test
