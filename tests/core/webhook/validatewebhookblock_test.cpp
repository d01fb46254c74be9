// "ValidateWebhook" as the registry creates it, on an outbound policy whose
// front-end port is fixed: which callback URLs it refuses and with which text.

#include "core/coreblockrun.h"

#include "common/foundation/network/outboundpolicy.h"
#include "common/foundation/serviceregistry.h"
#include "support/outboundtestsupport.h"
#include "workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <memory>

namespace validatewebhookblock_test {

// SetUp hands this to the policy as the server's own port. The expected texts spell it out as
// 48731, so a new value has to be changed there too.
constexpr int REST_PORT = 48731;
const QString REST = QString::number(REST_PORT);
// Any port but the server's own will do: on it a loopback address is refused for being loopback,
// not for being this server.
const QString OTHER = QString::number(REST_PORT + 1);
const QString ERROR_VARIABLE = QStringLiteral("hook.error");

// The URL of the host on the port, as text.
QVariant on(const char* host, const QString& port)
{
    return QString(QStringLiteral("http://") + QLatin1String(host) + QLatin1Char(':') + port + QLatin1Char('/'));
}

// The three texts differ, so the result alone tells which check spoke. "url" refers to the
// variable check() fills, while "error" is the plain name of the variable to write.
QVariantMap options(const QVariant& required)
{
    return {{"url", "&callback"},
            {"required", required},
            {"error", ERROR_VARIABLE},
            {"error_not_found", "Callback URL is required"},
            {"error_missing", "Callback URL is empty"},
            {"error_invalid", "Invalid callback URL"}};
}

// Gives the block a registry that holds nothing but an outbound policy, and that policy a scripted
// resolver, so host names get the same answers on every machine.
class ValidateWebhookTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Has to happen before a URL is checked: the answers for localhost, public.test and
        // no-such-host.invalid come from this resolver.
        resolver.install(policy);
        policy.setOwnPorts({REST_PORT});
        services.add(&policy);
        context->m_services = &services;
    }

    // Runs the block with the URL in the context (invalid: none); the error
    // variable afterwards (invalid: not written).
    QVariant check(const QVariant& url, bool required)
    {
        // Without a valid URL the variable is not created at all. The block tells that apart from
        // a variable holding an empty string.
        if (url.isValid())
            context->insert(QStringLiteral("callback"), url);
        // Expected to be true for refused URLs as well, since the refusal is reported through the
        // error variable.
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("ValidateWebhook"), options(required), *context));
        return context->m_variables.value(ERROR_VARIABLE);
    }

    // The registry points to the policy and the context to the registry. Members are destroyed in
    // reverse order, so the context goes before what it points to.
    tesk::OutboundPolicy policy;
    testsupport::ScriptedResolver resolver;
    tesk::ServiceRegistry services;
    std::unique_ptr<tesk::workflow::WorkflowContext> context = std::make_unique<tesk::workflow::WorkflowContext>();
};

// "required" matters only when the variable is absent: an empty string is refused either way. The
// policy's reason follows the text after a colon, while a malformed URL or a wrong scheme gets the
// bare text.
TEST_F(ValidateWebhookTest, EachCallbackUrlGetsItsTextOrNone)
{
    struct Row
    {
        const char* name;
        QVariant url;
        bool required;
        QVariant expected;
    };
    // Serves in both columns: as a URL it means no variable, as an expected value it means no
    // error written.
    const QVariant none;
    const QVariant invalid = QStringLiteral("Invalid callback URL");
    const auto refused = [](const char* host, const char* reason) {
        return QVariant(QStringLiteral("Invalid callback URL: Cannot connect to host \"%1\": %2")
                            .arg(QLatin1String(host), QLatin1String(reason)));
    };
    const Row rows[] = {
        {"no url, required", none, true, QStringLiteral("Callback URL is required")},
        {"no url, not required", none, false, none},
        {"empty, not required", QString(), false, QStringLiteral("Callback URL is empty")},
        {"empty, required", QString(), true, QStringLiteral("Callback URL is empty")},
        {"two-letter scheme", QStringLiteral("ab://x"), false, invalid},
        {"mail address", QStringLiteral("mailto:a@b"), false, invalid},
        {"a blank", QStringLiteral("http://a b"), false, invalid},
        {"IPv4 loopback on the REST port", on("127.0.0.1", REST), false,
         refused("127.0.0.1", "address 127.0.0.1 on port 48731 is this server itself")},
        {"mapped loopback on the REST port", on("[::ffff:127.0.0.1]", REST), false,
         refused("::ffff:127.0.0.1", "address ::ffff:127.0.0.1 on port 48731 is this server itself")},
        {"IPv6 loopback on the REST port", on("[::1]", REST), false, refused("::1", "address ::1 on port 48731 is this server itself")},
        {"localhost on the REST port", on("localhost", REST), false,
         refused("localhost", "address 127.0.0.1 on port 48731 is this server itself")},
        {"the IPv6 unspecified address on the REST port", on("[::]", REST), false,
         refused("::", "address :: on port 48731 is this server itself")},
        {"the unspecified address on the REST port", on("0.0.0.0", REST), false,
         refused("0.0.0.0", "address 0.0.0.0 on port 48731 is this server itself")},
        {"a short loopback form on the REST port", on("127.1", REST), false,
         refused("127.0.0.1", "address 127.0.0.1 on port 48731 is this server itself")},
        {"loopback without a port", QStringLiteral("http://127.0.0.1/"), true,
         refused("127.0.0.1", "address 127.0.0.1 is a loopback address")},
        {"another loopback address on another port", on("127.0.0.2", OTHER), true,
         refused("127.0.0.2", "address 127.0.0.2 is a loopback address")},
        {"a private address", QStringLiteral("https://10.0.0.5/cb"), true,
         refused("10.0.0.5", "address 10.0.0.5 is a private address")},
        {"unresolvable name", on("no-such-host.invalid", REST), true,
         QStringLiteral("Invalid callback URL: Could not resolve host \"no-such-host.invalid\"")},
        {"https elsewhere", QStringLiteral("https://public.test/cb?x=1"), true, none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A kept context would carry the callback and the error of the row before into this one,
        // and rows that expect no error would then see the old text.
        context = std::make_unique<tesk::workflow::WorkflowContext>();
        context->m_services = &services;
        EXPECT_EQ(check(row.url, row.required), row.expected);
    }
}

// The block writes the variable only to refuse. It does not clear it on success, so a workflow
// that reuses the name still sees the earlier text.
TEST_F(ValidateWebhookTest, AnAcceptedUrlLeavesAnEarlierErrorAsItWas)
{
    context->insert(ERROR_VARIABLE, QStringLiteral("earlier"));
    EXPECT_EQ(check(QStringLiteral("http://public.test/"), true), QStringLiteral("earlier"));
}

TEST_F(ValidateWebhookTest, TheWebhookAllowListOpensLoopbackButNotTheFrontEnd)
{
    policy.setAllowList(tesk::OutboundUse::Webhook, {QStringLiteral("127.0.0.0/8")});
    EXPECT_EQ(check(on("127.0.0.1", OTHER), true), QVariant());
    // Starts afresh, so the second answer cannot be left over from the first check.
    context = std::make_unique<tesk::workflow::WorkflowContext>();
    context->m_services = &services;
    EXPECT_TRUE(check(on("localhost", REST), true).toString().endsWith(QLatin1String("is this server itself")));
}

TEST_F(ValidateWebhookTest, WithoutTheOutboundPolicyAUrlIsRefused)
{
    // Without a policy in the registry the URL cannot be checked, and the block then refuses a URL
    // that it accepts in the other tests. The text carries no reason.
    tesk::ServiceRegistry empty;
    context->m_services = &empty;
    EXPECT_EQ(check(QStringLiteral("http://public.test/"), true), QStringLiteral("Invalid callback URL"));
}

TEST_F(ValidateWebhookTest, AMissingErrorOptionFailsTheBlock)
{
    QVariantMap given = options(true);
    given.remove(QStringLiteral("error"));
    // A URL that is bound to be refused: the block has something to report but no variable to put
    // it in, and so returns false.
    context->insert(QStringLiteral("callback"), QStringLiteral("mailto:x"));
    EXPECT_FALSE(coretest::startBlock(QStringLiteral("ValidateWebhook"), given, *context));
}

} // namespace validatewebhookblock_test
