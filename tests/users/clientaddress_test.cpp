// The client rule of both session stores and the download ids: which request
// address counts as the client that opened a session or registered an id.

#include "users/clientaddress.h"

#include "sessiontestaccess.h"
#include "support/rowname.h"

#include <gtest/gtest.h>

namespace {

using namespace testsupport::clients;

// One question to the rule, asked in one direction. A row does not imply its mirror image, so the
// two loopback addresses appear in both orders.
struct SameClientRow
{
    const char* name;
    // The address kept from when the session was opened or the id registered. A null QString
    // stands for no address, which must not match a loopback client.
    QString stored;
    QString given;
    bool same;
};

// Addresses as the front end reports them; only the two loopback texts share
// a client, every other address is compared as the exact text.
const SameClientRow SAME_CLIENT_ROWS[] = {
    {"the same IPv4 address", HOST, HOST, true},
    {"another IPv4 address", HOST, OTHER_HOST, false},
    {"IPv4 loopback asked from IPv6 loopback", LOOPBACK4, LOOPBACK6, true},
    {"IPv6 loopback asked from IPv4 loopback", LOOPBACK6, LOOPBACK4, true},
    {"IPv4 loopback asked from itself", LOOPBACK4, LOOPBACK4, true},
    {"IPv6 loopback asked from itself", LOOPBACK6, LOOPBACK6, true},
    {"IPv4 loopback asked from another address", LOOPBACK4, HOST, false},
    {"IPv6 loopback asked from another address", LOOPBACK6, OTHER_HOST, false},
    {"another address asked from IPv4 loopback", HOST, LOOPBACK4, false},
    {"another address asked from IPv6 loopback", HOST, LOOPBACK6, false},
    {"IPv4 loopback asked from the rest of its network", LOOPBACK4, QStringLiteral("127.0.0.2"), false},
    {"IPv4 loopback asked from its IPv4 mapped form", LOOPBACK4, QStringLiteral("::ffff:127.0.0.1"), false},
    {"the IPv4 mapped loopback asked from IPv6 loopback", QStringLiteral("::ffff:127.0.0.1"), LOOPBACK6, false},
    {"an IPv4 address asked from its IPv4 mapped form", HOST, QStringLiteral("::ffff:10.1.2.3"), false},
    {"IPv6 loopback asked from its uncompressed form", LOOPBACK6, QStringLiteral("0:0:0:0:0:0:0:1"), false},
    {"IPv4 loopback asked from the name localhost", LOOPBACK4, QStringLiteral("localhost"), false},
    {"the same IPv6 address", QStringLiteral("2001:db8:1:2::1"), QStringLiteral("2001:db8:1:2::1"), true},
    {"an IPv6 neighbour in the same 64 bit network", QStringLiteral("2001:db8:1:2::1"),
     QStringLiteral("2001:db8:1:2::2"), false},
    {"an IPv6 address in another 64 bit network", QStringLiteral("2001:db8:1:2::1"),
     QStringLiteral("2001:db8:1:3::1"), false},
    {"no stored address asked from IPv4 loopback", QString(), LOOPBACK4, false},
    {"IPv4 loopback asked from no address", LOOPBACK4, QString(), false},
};

class SameClientTest : public testing::TestWithParam<SameClientRow>
{
};

// Calls isSameClient once per row, with the stored address first and that of the request second.
// Equal texts match, and so does either loopback text with the other. Being the same address by
// value is not enough: 0:0:0:0:0:0:0:1 is the IPv6 loopback too, yet it is refused because its
// text differs.
TEST_P(SameClientTest, OnlyTheSameTextOrTwoLoopbackAddressesAreOneClient)
{
    const SameClientRow& row = GetParam();
    EXPECT_EQ(tesk::rest::isSameClient(row.stored, row.given), row.same);
}

// A row added to the table becomes a test of its own. gtest needs unique names without spaces, so
// rowName has to turn the spaced row names into such names, and two rows must not share one.
INSTANTIATE_TEST_SUITE_P(Rows, SameClientTest, testing::ValuesIn(SAME_CLIENT_ROWS),
                         testsupport::rowName<SameClientRow>);

} // namespace
