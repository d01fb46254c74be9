/*
 * Checks two address helpers with tables of inputs and expected outcomes: one turns a client
 * address into the key that guesses are counted under, the other turns a comma-separated list into
 * networks in prefix notation. Rows share no state, and a failing row shows its input.
 */
#include "common/foundation/network/clientaddress.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

TEST(GuessCountingKeyTest, CountsIpv4AloneAndIpv6ByItsSlash64)
{
    struct Case
    {
        const char* address;
        const char* key;
    };
    // An IPv4-mapped IPv6 address must give the plain IPv4 key, so both spellings share one count.
    // Text that is no address comes back unchanged.
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {" 192.0.2.7 ", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tesk::guessCountingKey(QString::fromLatin1(c.address)), QString::fromLatin1(c.key)) << c.address;
}

TEST(TrustedProxiesTest, EntriesBecomeNetworksAndOneBadEntryRefusesTheList)
{
    struct Case
    {
        const char* text;
        bool accepted;
        QStringList networks;
        const char* refused;
    };
    // Host bits are cleared: /33 keeps one bit of the third group, so ffff becomes 8000.
    const Case cases[] = {
        {"", true, {}, ""},
        {" , ", true, {}, ""},
        {"192.0.2.1", true, {"192.0.2.1/32"}, ""},
        {" 192.0.2.1 , 2001:DB8::1 ", true, {"192.0.2.1/32", "2001:db8::1/128"}, ""},
        {"10.1.2.3/8,2001:db8:aa:bb:cc::1/48", true, {"10.0.0.0/8", "2001:db8:aa::/48"}, ""},
        {"2001:db8:ffff::/33", true, {"2001:db8:8000::/33"}, ""},
        {"0.0.0.0/0", true, {"0.0.0.0/0"}, ""},
        {"192.0.2.1, proxy.example", false, {"kept"}, "proxy.example"},
        {"192.0.2.1/33", false, {"kept"}, "192.0.2.1/33"},
        {"fe80::1%eth0", false, {"kept"}, "fe80::1%eth0"},
        {"192.0.2.1 192.0.2.2", false, {"kept"}, "192.0.2.1 192.0.2.2"},
    };
    for (const Case& c : cases) {
        // The sentinel shows that a refused list leaves the output alone, while an accepted one
        // replaces it, even with nothing.
        QStringList networks{"kept"};
        QString refused;
        EXPECT_EQ(tesk::parseTrustedProxies(QString::fromLatin1(c.text), networks, &refused), c.accepted) << c.text;
        EXPECT_EQ(networks, c.networks) << c.text;
        EXPECT_EQ(refused, QString::fromLatin1(c.refused)) << c.text;
    }
}
