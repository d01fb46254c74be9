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
