// "ValidateWebhook" as the registry creates it, on a core configuration whose
// REST port is fixed: which callback URLs it refuses and with which text.

#include "core/coreblockrun.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigloader.h"
#include "workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <memory>

namespace validatewebhookblock_test {

constexpr int REST_PORT = 48731;
const QString REST = QString::number(REST_PORT);
const QString OTHER = QString::number(REST_PORT + 1);
const QString ERROR_VARIABLE = QStringLiteral("hook.error");

// The URL of the host on the port, as text.
QVariant on(const char* host, const QString& port)
{
    return QString(QStringLiteral("http://") + QLatin1String(host) + QLatin1Char(':') + port + QLatin1Char('/'));
}

QVariantMap options(const QVariant& required)
{
    return {{"url", "&callback"},
            {"required", required},
            {"error", ERROR_VARIABLE},
            {"error_not_found", "Callback URL is required"},
            {"error_missing", "Callback URL is empty"},
            {"error_invalid", "Invalid callback URL"}};
}

class ValidateWebhookTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const QString ini = files.write(QStringLiteral("core.conf"),
                                        "[global]\nrestport=" + REST.toLatin1() + "\ninstance_name=hooks\n");
        loader = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
        ASSERT_EQ(loader->restPort(), REST_PORT);
        services.add(loader.get());
        context->m_services = &services;
    }

    // Runs the block with the URL in the context (invalid: none); the error
    // variable afterwards (invalid: not written).
    QVariant check(const QVariant& url, bool required)
    {
        if (url.isValid())
            context->insert(QStringLiteral("callback"), url);
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("ValidateWebhook"), options(required), *context));
        return context->m_variables.value(ERROR_VARIABLE);
    }

    testsupport::IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::ServiceRegistry services;
    std::unique_ptr<tesk::workflow::WorkflowContext> context = std::make_unique<tesk::workflow::WorkflowContext>();
};

TEST_F(ValidateWebhookTest, EachCallbackUrlGetsItsTextOrNone)
{
    struct Row
    {
        const char* name;
        QVariant url;
        bool required;
        QVariant expected;
    };
    const QVariant none;
    const QVariant invalid = QStringLiteral("Invalid callback URL");
    const Row rows[] = {
        {"no url, required", none, true, QStringLiteral("Callback URL is required")},
        {"no url, not required", none, false, none},
        {"empty, not required", QString(), false, QStringLiteral("Callback URL is empty")},
        {"empty, required", QString(), true, QStringLiteral("Callback URL is empty")},
        {"two-letter scheme", QStringLiteral("ab://x"), false, invalid},
        {"mail address", QStringLiteral("mailto:a@b"), false, invalid},
        {"a blank", QStringLiteral("http://a b"), false, invalid},
        {"IPv4 loopback on the REST port", on("127.0.0.1", REST), false, invalid},
        {"mapped loopback on the REST port", on("[::ffff:127.0.0.1]", REST), false, invalid},
        {"IPv6 loopback on the REST port", on("[::1]", REST), false, invalid},
        {"localhost on the REST port", on("localhost", REST), false, invalid},
        {"the unspecified address on the REST port", on("0.0.0.0", REST), false, invalid},
        {"the IPv6 unspecified address on the REST port", on("[::]", REST), false, invalid},
        {"a short loopback form on the REST port", on("127.1", REST), false, invalid},
        {"loopback without a port", QStringLiteral("http://127.0.0.1/"), true, none},
        {"loopback on another port", on("127.0.0.1", OTHER), true, none},
        {"unresolvable name on the REST port", on("no-such-host.invalid", REST), true, none},
        {"https elsewhere", QStringLiteral("https://hooks.example.org/cb?x=1"), true, none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        context = std::make_unique<tesk::workflow::WorkflowContext>();
        context->m_services = &services;
        EXPECT_EQ(check(row.url, row.required), row.expected);
    }
}

TEST_F(ValidateWebhookTest, AnAcceptedUrlLeavesAnEarlierErrorAsItWas)
{
    context->insert(ERROR_VARIABLE, QStringLiteral("earlier"));
    EXPECT_EQ(check(QStringLiteral("http://127.0.0.1/"), true), QStringLiteral("earlier"));
}

TEST_F(ValidateWebhookTest, WithoutTheCoreConfigurationAUrlIsRefused)
{
    tesk::ServiceRegistry empty;
    context->m_services = &empty;
    EXPECT_EQ(check(QStringLiteral("http://127.0.0.1/"), true), QStringLiteral("Invalid callback URL"));
}

TEST_F(ValidateWebhookTest, AMissingErrorOptionFailsTheBlock)
{
    QVariantMap given = options(true);
    given.remove(QStringLiteral("error"));
    context->insert(QStringLiteral("callback"), QStringLiteral("mailto:x"));
    EXPECT_FALSE(coretest::startBlock(QStringLiteral("ValidateWebhook"), given, *context));
}

} // namespace validatewebhookblock_test
