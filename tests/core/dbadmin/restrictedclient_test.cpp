// Which client addresses the restricted modes' routes answer without a
// session: this machine's and those of the networks the settings name.

#include "core/dbadmin/restrictedclientblocks.h"

#include "support/rowname.h"

#include <gtest/gtest.h>

namespace restrictedclient_test {

// One client address with the expected answer; the networks are the same for all rows.
struct AddressRow
{
    const char* name;
    QString address;
    bool answered;
};

// gtest uses this to print a failing parameter, so the report shows the row's name and not the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const AddressRow& row)
{
    return out << row.name;
}

// The networks as the settings' parser leaves them.
const QStringList NETWORKS{QStringLiteral("198.51.100.0/24"), QStringLiteral("2001:db8:7::/48")};

// Needs no state of its own; it exists to tie the parameter type to the test.
class RestrictedClientTest : public testing::TestWithParam<AddressRow>
{
};

TEST_P(RestrictedClientTest, LoopbackAndTheNamedNetworksAloneAreAnswered)
{
    EXPECT_EQ(tesk::core::isRestrictedModeClient(GetParam().address, NETWORKS), GetParam().answered);
}

const AddressRow ROWS[] = {
    {"IPv4 loopback", QStringLiteral("127.0.0.1"), true},
    {"elsewhere in 127/8", QStringLiteral("127.45.6.7"), true},
    {"IPv6 loopback", QStringLiteral("::1"), true},
    {"IPv4 loopback mapped into IPv6", QStringLiteral("::ffff:127.0.0.1"), true},
    {"in a named IPv4 network", QStringLiteral("198.51.100.20"), true},
    {"mapped into IPv6 in a named network", QStringLiteral("::ffff:198.51.100.20"), true},
    {"in a named IPv6 network", QStringLiteral("2001:db8:7:1::5"), true},
    {"next to a named IPv4 network", QStringLiteral("198.51.101.1"), false},
    {"next to a named IPv6 network", QStringLiteral("2001:db8:8::5"), false},
    {"a private address", QStringLiteral("10.0.0.1"), false},
    {"a public address", QStringLiteral("203.0.113.9"), false},
    {"the unspecified address", QStringLiteral("0.0.0.0"), false},
    {"a link-local IPv6 address", QStringLiteral("fe80::1"), false},
    {"no address", QStringLiteral("localhost"), false},
    {"nothing", QString(), false},
};

INSTANTIATE_TEST_SUITE_P(Rows, RestrictedClientTest, testing::ValuesIn(ROWS), testsupport::rowName<AddressRow>);

// Both addresses are answered when the networks are named, so the second result here comes from
// the empty list alone.
TEST(RestrictedClientNoNetworksTest, WithoutNamedNetworksOnlyLoopbackIsAnswered)
{
    EXPECT_TRUE(tesk::core::isRestrictedModeClient(QStringLiteral("127.0.0.1"), {}));
    EXPECT_FALSE(tesk::core::isRestrictedModeClient(QStringLiteral("198.51.100.20"), {}));
}

} // namespace restrictedclient_test
