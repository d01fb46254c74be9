/*
 * Checks the outbound allow lists at two points: the validator, which judges a configuration map,
 * and the listener, which turns such a map into the lists of an OutboundPolicy. Both answer in
 * text, where an empty string means accepted or allowed.
 */
#include "core/outbound/outboundsettings.h"

#include "common/foundation/network/outboundpolicy.h"

#include <QtCore/QVariantList>

#include <gtest/gtest.h>

namespace {

using tesk::core::OUTBOUND_CONFIG_PATH;

TEST(OutboundSettingsTest, EachListMustHoldNetworksAddressesOrHostNames)
{
    struct Case
    {
        const char* name;
        QVariantMap value;
        const char* refusal;
    };
    // A refusal names the key at fault, not the entry. A wrong type and a malformed entry get the
    // same text, while an unknown key gets a different one.
    const Case cases[] = {
        {"nothing", {}, ""},
        {"all three", {{"downloads", QVariantList{"10.0.0.0/8"}}, {"webhooks", QVariantList{"hooks.example"}},
                       {"sources", QVariantList{"fd00::/8", "192.0.2.7"}}}, ""},
        {"empty lists", {{"downloads", QVariantList()}, {"webhooks", QVariantList()}}, ""},
        {"a text instead of a list", {{"downloads", "10.0.0.0/8"}}, "Invalid value: downloads"},
        {"a number in the list", {{"webhooks", QVariantList{5}}}, "Invalid value: webhooks"},
        {"an address with a path", {{"sources", QVariantList{"http://rules.example/"}}}, "Invalid value: sources"},
        {"a prefix too long", {{"downloads", QVariantList{"10.0.0.0/40"}}}, "Invalid value: downloads"},
        {"another key", {{"uploads", QVariantList()}}, "Missing validator for key: uploads"},
    };
    tesk::core::OutboundSettingsValidator validator;
    for (const Case& c : cases)
        EXPECT_EQ(validator.validate(c.value), QString::fromLatin1(c.refusal)) << c.name;
}

TEST(OutboundSettingsTest, AStoredChangeReplacesEveryListAndALeftOutOneEmpties)
{
    tesk::OutboundPolicy policy;
    tesk::core::OutboundSettingsListener listener(policy);
    EXPECT_EQ(listener.registerFor(), QList<QString>{OUTBOUND_CONFIG_PATH});
    const QHostAddress inside(QStringLiteral("10.1.2.3"));
    listener.notify(OUTBOUND_CONFIG_PATH, {{"downloads", QVariantList{"10.0.0.0/8"}}, {"sources", QVariantList{"10.1.2.3"}}});
    EXPECT_EQ(policy.refusalOf(inside, 80, tesk::OutboundUse::Download), QString());
    EXPECT_EQ(policy.refusalOf(inside, 80, tesk::OutboundUse::Source), QString());
    EXPECT_FALSE(policy.refusalOf(inside, 80, tesk::OutboundUse::Webhook).isEmpty());

    // A change under another configuration path must leave the policy alone; if its empty list
    // were taken over, the next check would fail.
    listener.notify(QStringLiteral("/admin/config/webhook"), {{"downloads", QVariantList()}});
    EXPECT_EQ(policy.refusalOf(inside, 80, tesk::OutboundUse::Download), QString());
    // Names only webhooks, so the download and source lists set earlier must become empty instead
    // of being kept.
    listener.notify(OUTBOUND_CONFIG_PATH, {{"webhooks", QVariantList{"10.0.0.0/8"}}});
    EXPECT_FALSE(policy.refusalOf(inside, 80, tesk::OutboundUse::Download).isEmpty());
    EXPECT_FALSE(policy.refusalOf(inside, 80, tesk::OutboundUse::Source).isEmpty());
    EXPECT_EQ(policy.refusalOf(inside, 80, tesk::OutboundUse::Webhook), QString());
}

} // namespace
